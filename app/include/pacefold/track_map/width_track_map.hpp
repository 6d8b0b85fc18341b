// The outline of a track rebuilt from recorded positions, their lateral offset from the centre
// path and the track's half-width.
#pragma once

#include <activity_store/store/telemetry_sample.hpp>
#include <optional>
#include <pacefold/track_map/track_map.hpp>
#include <span>

namespace pacefold {

// Absent when the samples cannot make a map (no width known, too few usable samples).
std::optional<TrackMap> build_track_map_from_width(
    std::span<const activity_store::TelemetrySample> samples, float track_length);

}  // namespace pacefold
