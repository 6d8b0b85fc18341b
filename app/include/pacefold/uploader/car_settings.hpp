// The condensed forms of a session's extended telemetry that the cloud receives: the car settings
// of the session and one summary object per lap.
#pragma once

#include <activity_store/telemetry_file/extended_file.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <support/json.hpp>

namespace pacefold {

// Settings and incident counts from the first and last sample; nothing when the list is empty or
// nothing is written.
std::optional<support::json::Value> lap_car_settings_json(
    std::span<const activity_store::ExtendedSample> samples);

// One summary per distinct lap value, ascending.
std::map<std::uint16_t, support::json::Value> lap_extended_summary_json(
    std::span<const activity_store::ExtendedSample> samples);

}  // namespace pacefold
