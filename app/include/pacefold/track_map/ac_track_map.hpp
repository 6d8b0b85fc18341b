// The native outline of an Assetto Corsa track: its AI driving line ("fast_lane.ai") as the
// centre line, the edges offset sideways by the widths the file stores.
#pragma once

#include <filesystem>
#include <optional>
#include <pacefold/track_map/track_map.hpp>
#include <sim_bridge/adapters/assetto_corsa/ac_ai_spline.hpp>
#include <span>
#include <string_view>
#include <vector>

namespace pacefold {

// True for one plain path component: not empty, not "." or "..", no separator, no NUL.
bool is_plain_track_folder_name(std::string_view name);

// folder + "ai" + "fast_lane.ai" is a file.
bool has_fast_lane_ai(const std::filesystem::path& folder);

enum class TrackEdgeSide { Left, Right };
// One edge point per line point (the line is closed); empty for fewer than two points.
std::vector<TrackPoint> offset_edge(std::span<const sim_bridge::ac::AiSplinePoint> points,
                                    TrackEdgeSide side);

// The folder whose "ai/fast_lane.ai" describes the track, searched under install/content/tracks;
// names that are not plain components are never used as folders.
std::optional<std::filesystem::path> find_ac_track_folder(
    const std::filesystem::path& install_dir, std::string_view track_name,
    std::optional<std::string_view> track_internal_id,
    std::optional<std::string_view> track_config);

// The map of an AI line already read.
TrackMap track_map_from_ai_spline(const sim_bridge::ac::AiSpline& spline);

// Never fails: anything missing or unreadable gives the empty map.
TrackMap find_ac_track_map_in(const std::filesystem::path& install_dir, std::string_view track_name,
                              std::optional<std::string_view> track_internal_id,
                              std::optional<std::string_view> track_config);
// The same under the detected Assetto Corsa folder.
TrackMap find_ac_track_map(std::string_view track_name,
                           std::optional<std::string_view> track_internal_id,
                           std::optional<std::string_view> track_config);

}  // namespace pacefold
