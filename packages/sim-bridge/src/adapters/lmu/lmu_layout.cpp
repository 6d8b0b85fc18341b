/*
 * Bounds the snapshot's vehicle arrays and finds cars in them. Scoring and telemetry are separate
 * arrays joined by vehicle id, not by index, so find_player takes the flagged scoring slot and
 * searches telemetry for its id.
 */
#include "sim_bridge/adapters/lmu/lmu_layout.hpp"

#include <algorithm>

namespace sim_bridge::lmu {

std::size_t vehicle_count(const LmuData& data) {
  const std::int32_t n = data.scoring_info.vehicles;
  // A negative count must stop here, since the unsigned cast would make it huge and the clamp
  // would then return kMaxVehicles.
  if (n <= 0) return 0;
  return std::min<std::size_t>(static_cast<std::size_t>(n), kMaxVehicles);
}

std::size_t telemetry_count(const LmuData& data) {
  return std::min<std::size_t>(data.telemetry_count, kMaxVehicles);
}

const LmuTelemetryEntry* find_telemetry(const LmuData& data, std::int32_t id) {
  const std::size_t m = telemetry_count(data);
  for (std::size_t k = 0; k < m; ++k) {
    if (data.telemetry[k].id == id) return &data.telemetry[k];
  }
  return nullptr;
}

std::optional<std::size_t> find_flagged_slot(const LmuData& data) {
  const std::size_t n = vehicle_count(data);
  for (std::size_t i = 0; i < n; ++i) {
    if (data.scoring[i].is_player != 0) return i;
  }
  return std::nullopt;
}

// Needs both entries or returns nullopt. The pointers refer into data, which must outlive the
// result.
std::optional<LmuPlayer> find_player(const LmuData& data) {
  const auto slot = find_flagged_slot(data);
  if (!slot) return std::nullopt;
  const LmuScoringEntry& scoring = data.scoring[*slot];
  const LmuTelemetryEntry* telemetry = find_telemetry(data, scoring.id);
  if (telemetry == nullptr) return std::nullopt;
  return LmuPlayer{*slot, &scoring, telemetry};
}

}  // namespace sim_bridge::lmu
