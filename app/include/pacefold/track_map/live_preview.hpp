// The live track-map debug view's data: the outline rebuilt from the recorder's in-memory sample
// buffer (optionally only chosen laps, completed from their stored lap files), the car's path,
// one row of numbers per drawn sample and a one-line diagnosis.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <pacefold/recorder/recorder_store.hpp>
#include <string>
#include <vector>

namespace pacefold {

// What the recorder's status said when the call began (copied, its lock already released).
struct LivePreviewRecorder {
  std::optional<std::string> sessionId;
  std::optional<std::string> trackName;
};

inline constexpr std::size_t kLivePreviewBufferLimit = 18000;

// The compact JSON text of the reply. `recorder` absent: no recorder is registered. Fails only
// when the live buffer cannot be read ("Failed to get live telemetry: ...").
std::expected<std::string, std::string> live_track_map_preview(
    const StoreProvider& store, const std::optional<LivePreviewRecorder>& recorder,
    const std::optional<std::vector<std::uint16_t>>& lap_filter);

}  // namespace pacefold
