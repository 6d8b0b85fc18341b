// A track's AI driving line, "fast_lane.ai" (format version 7): points of the line with their
// distance along it and, when the file has its detail records, the distances to both track edges.
// Used by the track map to draw a track outline.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace sim_bridge::ac {

struct AiSplinePoint {
  float x = 0;  // ground plane
  float z = 0;  // ground plane
  float y = 0;  // height
  float distance = 0;
  float left_width = 0;   // 0 without usable detail records
  float right_width = 0;  // 0 without usable detail records
  bool operator==(const AiSplinePoint&) const = default;
};

struct AiSpline {
  std::vector<AiSplinePoint> points;
  float length = 0;  // distance of the last point
  std::int32_t version = 7;
};

enum class AiSplineErrorKind { io, unexpected_eof, invalid_data };
struct AiSplineError {
  AiSplineErrorKind kind = AiSplineErrorKind::io;
  std::error_code io;   // the system's error, for `io`
  std::string message;  // "failed to fill whole buffer", "Invalid point count: 0", ...
};

inline constexpr std::int32_t kAiSplineVersion = 7;
inline constexpr std::int32_t kAiSplineMaxPoints = 100000;

std::expected<AiSpline, AiSplineError> read_ai_spline(const std::filesystem::path& path);
// The same rules over bytes already read.
std::expected<AiSpline, AiSplineError> parse_ai_spline(std::string_view bytes);

// The first "fast_lane.ai" of a track: the layout's, the track's own, then that of the first
// sub-folder (in listing order) that has one. Nothing when the names are not plain components.
std::optional<std::filesystem::path> ac_track_content_paths(
    const std::filesystem::path& install_dir, std::string_view track,
    std::optional<std::string_view> layout);

}  // namespace sim_bridge::ac
