// The track-map commands of the application's command table.
#pragma once

#include <activity_store/store/lap_time.hpp>
#include <optional>
#include <pacefold/lib/commands.hpp>
#include <pacefold/track_map/track_map.hpp>
#include <span>
#include <string_view>
#include <vector>

namespace pacefold {

// "sim" must name Assetto Corsa exactly; any other simulator has no native outline.
TrackMap get_native_track_map(std::string_view sim, std::string_view track_name,
                              std::optional<std::string_view> track_internal_id,
                              std::optional<std::string_view> track_config);

// The laps whose telemetry shapes the outline: the middle three of the best non-empty class.
std::vector<std::int32_t> track_map_lap_choice(std::span<const activity_store::LapTime> laps);

std::expected<TrackMap, std::string> get_track_map_from_telemetry(const StoreProvider& store,
                                                                  std::string_view session_id,
                                                                  float track_length);

// The bodies of the track-map commands over the given store (null: the activity-store plug-in's).
FeatureHandler track_map_feature_handler(StoreProvider store);

}  // namespace pacefold
