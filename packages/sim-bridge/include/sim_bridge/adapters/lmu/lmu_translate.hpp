// Le Mans Ultimate's raw region translated into the bridge's simulator-neutral records. Pure
// functions of one snapshot; they never fail, whatever the game wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim_bridge/adapters/lmu/lmu_layout.hpp"
#include "sim_bridge/adapters/lmu/lmu_text.hpp"
#include "sim_bridge/types/driver.hpp"
#include "sim_bridge/types/extended.hpp"
#include "sim_bridge/types/extras.hpp"
#include "sim_bridge/types/session.hpp"
#include "sim_bridge/types/standings.hpp"
#include "sim_bridge/types/telemetry.hpp"

namespace sim_bridge::lmu {

SessionType lmu_session_type(std::int32_t session);
SessionState lmu_session_state(std::uint8_t game_phase);
// "Clear" … "Overcast with storm"; "Unknown" from 11 up.
std::string_view lmu_cloud_cover_name(std::uint8_t clouds);

// The player's frame; a frame of session values only when there is no player.
TelemetryFrame lmu_build_frame(const LmuData& data);

SessionInfo lmu_build_session(const LmuData& data);

// One car: scoring slot `scoring` and its telemetry (may be null).
Driver lmu_build_driver(const LmuData& data, VehicleLookup& lookup, const LmuScoringEntry& scoring,
                        const LmuTelemetryEntry* telemetry);
// The empty Driver of an unknown car id.
Driver lmu_empty_driver();
// The first valid slot with this vehicle id; the empty Driver when none has it.
Driver lmu_build_driver_by_id(const LmuData& data, VehicleLookup& lookup, std::int32_t id);

Standings lmu_build_standings(const LmuData& data, VehicleLookup& lookup,
                              std::uint64_t updated_at_ms);

struct LmuSetupName {
  std::string name;
  std::string path;  // lossy text of the full path
};

SimExtras lmu_build_extras(const LmuData& data, const std::optional<LmuSetupName>& setup);

ExtendedTelemetry lmu_build_extended(const LmuData& data, std::optional<std::string> setup_name);

}  // namespace sim_bridge::lmu
