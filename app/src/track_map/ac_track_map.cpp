/*
 * Turns the AI line file of an installed Assetto Corsa track into a TrackMap. find_ac_track_map
 * finds the install folder and hands it to find_ac_track_map_in, which resolves the track or
 * layout folder, reads ai/fast_lane.ai below it and converts the points. A step that finds nothing
 * ends in an empty map instead of an error. Names given by the caller must pass
 * is_plain_track_folder_name before they are joined to a path.
 */
#include "pacefold/track_map/ac_track_map.hpp"

#include <cmath>
#include <pacefold/lib/services.hpp>
#include <string>
#include <system_error>

namespace pacefold {

namespace fs = std::filesystem;

// Accepts a single path component, so that joining it to a folder gives a direct child of that
// folder: "spa" passes, while "", "..", "a/b" and "a\b" fail.
bool is_plain_track_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  // A drive or stream prefix ("C:") would leave the content folder on Windows.
  return name.find(':') == std::string_view::npos;
}

bool has_fast_lane_ai(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / "ai" / "fast_lane.ai", ec);
}

// Shifts points sideways by their own width, at right angles to the line from the previous to the
// next point. The points are taken as a closed loop, so first and last are neighbours. Map y is
// the spline's z. Heading along +x (dx=2, dy=0, len=2) with left_width 5 and right_width 4, the
// left edge lies at z-5 and the right edge at z+4.
std::vector<TrackPoint> offset_edge(std::span<const sim_bridge::ac::AiSplinePoint> points,
                                    TrackEdgeSide side) {
  std::vector<TrackPoint> edge;
  const std::size_t n = points.size();
  if (n < 2) return edge;
  edge.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& prev = points[i == 0 ? n - 1 : i - 1];
    const auto& next = points[i + 1 == n ? 0 : i + 1];
    const auto& p = points[i];
    const float dx = next.x - prev.x;
    const float dy = next.z - prev.z;
    const float len = std::sqrt(dx * dx + dy * dy);
    // Coinciding neighbours give no direction to divide by. The centre point is stored instead, so
    // the edge keeps one entry per spline point. With two points this holds for both, since prev
    // and next are then the same point.
    if (len < 1e-6f) {
      edge.push_back({p.x, p.z});
      continue;
    }
    if (side == TrackEdgeSide::Left) {
      edge.push_back({p.x + p.left_width * dy / len, p.z + p.left_width * -dx / len});
    } else {
      edge.push_back({p.x + p.right_width * -dy / len, p.z + p.right_width * dx / len});
    }
  }
  return edge;
}

namespace {

bool is_track_directory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The first layout sub-folder (listing order, real directories only) that has an AI line.
std::optional<fs::path> first_layout_with_ai(const fs::path& track_folder) {
  std::error_code ec;
  fs::directory_iterator it(track_folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code entry_ec;
    if (it->is_symlink(entry_ec) || entry_ec) continue;
    if (!it->is_directory(entry_ec) || entry_ec) continue;
    if (has_fast_lane_ai(it->path())) return it->path();
  }
  return std::nullopt;
}

}  // namespace

// The internal id is tried before the display name, and the first candidate that yields a folder
// wins. Within a candidate the order is: the named layout, the track folder if it has an AI line,
// then a layout sub-folder that has one.
std::optional<fs::path> find_ac_track_folder(const fs::path& install_dir,
                                             std::string_view track_name,
                                             std::optional<std::string_view> track_internal_id,
                                             std::optional<std::string_view> track_config) {
  std::vector<std::string_view> candidates;
  if (track_internal_id && !track_internal_id->empty()) candidates.push_back(*track_internal_id);
  if (!track_name.empty() && (candidates.empty() || candidates.front() != track_name)) {
    candidates.push_back(track_name);
  }
  const bool layout_usable = track_config && is_plain_track_folder_name(*track_config);
  const fs::path tracks = install_dir / "content" / "tracks";
  for (auto candidate : candidates) {
    if (!is_plain_track_folder_name(candidate)) continue;
    const fs::path folder = tracks / fs::path(std::string(candidate));
    if (!is_track_directory(folder)) continue;
    if (layout_usable) {
      fs::path layout = folder / fs::path(std::string(*track_config));
      // The named layout is returned on existence alone, without a look for its AI line, so a
      // caller has to test for the file itself.
      if (is_track_directory(layout)) return layout;
    }
    if (has_fast_lane_ai(folder)) return folder;
    if (auto layout = first_layout_with_ai(folder)) return layout;
  }
  return std::nullopt;
}

TrackMap track_map_from_ai_spline(const sim_bridge::ac::AiSpline& spline) {
  TrackMap map;
  map.centerLine.reserve(spline.points.size());
  for (const auto& p : spline.points) map.centerLine.push_back({p.x, p.z});
  map.leftEdge = offset_edge(spline.points, TrackEdgeSide::Left);
  map.rightEdge = offset_edge(spline.points, TrackEdgeSide::Right);
  map.trackLength = spline.points.empty() ? 0.0f : spline.length;
  map.source = TrackMapSource::AiSpline;
  return map;
}

TrackMap find_ac_track_map_in(const fs::path& install_dir, std::string_view track_name,
                              std::optional<std::string_view> track_internal_id,
                              std::optional<std::string_view> track_config) {
  auto folder = find_ac_track_folder(install_dir, track_name, track_internal_id, track_config);
  if (!folder) return empty_track_map();
  const fs::path file = *folder / "ai" / "fast_lane.ai";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return empty_track_map();
  auto spline = sim_bridge::ac::read_ai_spline(file);
  if (!spline) return empty_track_map();
  return track_map_from_ai_spline(*spline);
}

TrackMap find_ac_track_map(std::string_view track_name,
                           std::optional<std::string_view> track_internal_id,
                           std::optional<std::string_view> track_config) {
  auto install = find_ac_install_dir();
  if (!install) return empty_track_map();
  return find_ac_track_map_in(*install, track_name, track_internal_id, track_config);
}

}  // namespace pacefold
