/*
 * Turns the bytes of a fast_lane.ai file into a list of points with left and right values, and
 * finds that file under a game folder. The parser checks the version, then the count, then the
 * size, before it reads any point. Points come from a required block of 20-byte records; the side
 * values come from an optional block after it and stay 0 when that block is absent or does not
 * fit. Failures come back as values with a kind, a system error and a message.
 */
#include "sim_bridge/adapters/assetto_corsa/ac_ai_spline.hpp"

#include <cmath>
#include <cstring>

#include "ac_files.hpp"
#include "sim_bridge/adapters/assetto_corsa/ac_content.hpp"
#include "sim_bridge/adapters/assetto_corsa/ac_pages.hpp"

namespace sim_bridge::ac {
namespace fs = std::filesystem;
namespace {

AiSplineError invalid(std::string message) {
  return {AiSplineErrorKind::invalid_data, {}, std::move(message)};
}
AiSplineError eof() {
  return {AiSplineErrorKind::unexpected_eof, {}, "failed to fill whole buffer"};
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::expected<AiSpline, AiSplineError> parse_ai_spline(std::string_view text) {
  const auto bytes = std::as_bytes(std::span(text.data(), text.size()));
  const std::size_t size = bytes.size();
  if (size < 4) return std::unexpected(eof());
  const std::int32_t version = ac_read_i32(bytes, 0);
  if (version != kAiSplineVersion) {
    return std::unexpected(
        invalid("Unsupported AI spline version: " + std::to_string(version) + " (expected 7)"));
  }
  if (size < 16) return std::unexpected(eof());
  const std::int32_t count = ac_read_i32(bytes, 4);
  // The upper bound limits the size sums and allocations below, and the lower one lets back() be
  // used at the end.
  if (count < 1 || count > kAiSplineMaxPoints) {
    return std::unexpected(invalid("Invalid point count: " + std::to_string(count)));
  }
  const std::size_t n = static_cast<std::size_t>(count);
  if (size < 16 + 20 * n) {
    return std::unexpected(invalid("File too small for " + std::to_string(count) +
                                   " points: " + std::to_string(size) + " bytes"));
  }
  std::vector<float> left(n, 0.0f), right(n, 0.0f);
  const std::size_t detail = 16 + 20 * n;
  // With 3 points this block starts at 16 + 60 = 76: a count there, then 72-byte records from 80,
  // so 3 records need 296 bytes.
  if (size >= detail + 4) {
    const std::int32_t m = ac_read_i32(bytes, detail);
    if (m >= 0 && m <= kAiSplineMaxPoints &&
        size >= detail + 4 + 72 * static_cast<std::size_t>(m)) {
      // The two counts may differ: surplus records are ignored, and points without a record keep
      // 0.
      const std::size_t used = std::min(n, static_cast<std::size_t>(m));
      for (std::size_t k = 0; k < used; ++k) {
        left[k] = std::fabs(ac_read_f32(bytes, detail + 4 + 72 * k + 20));
        right[k] = std::fabs(ac_read_f32(bytes, detail + 4 + 72 * k + 24));
      }
    }
  }
  AiSpline spline;
  spline.points.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = 16 + 20 * i;
    spline.points.push_back({ac_read_f32(bytes, at), ac_read_f32(bytes, at + 8),
                             ac_read_f32(bytes, at + 4), ac_read_f32(bytes, at + 12), left[i],
                             right[i]});
  }
  spline.length = spline.points.back().distance;
  spline.version = kAiSplineVersion;
  return spline;
}

std::expected<AiSpline, AiSplineError> read_ai_spline(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes)
    return std::unexpected(
        AiSplineError{AiSplineErrorKind::io, bytes.error(), bytes.error().message()});
  return parse_ai_spline(*bytes);
}

std::optional<fs::path> ac_track_content_paths(const fs::path& install_dir, std::string_view track,
                                               std::optional<std::string_view> layout) {
  if (!is_plain_component(track)) return std::nullopt;
  const bool with_layout = layout && !layout->empty();
  if (with_layout && !is_plain_component(*layout)) return std::nullopt;
  const fs::path base = install_dir / "content" / "tracks" / std::string(track);
  if (with_layout) {
    if (auto p = base / std::string(*layout) / "ai" / "fast_lane.ai"; is_file(p)) return p;
  }
  // A layout without its own file falls back to the track's, then to the first subfolder that has
  // one, in whatever order the directory lists them.
  if (auto p = base / "ai" / "fast_lane.ai"; is_file(p)) return p;
  std::error_code ec;
  fs::directory_iterator it(base, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // A separate error code, so that one unreadable entry is skipped without ending the scan.
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec) || entry_ec) continue;
    if (auto p = it->path() / "ai" / "fast_lane.ai"; is_file(p)) return p;
  }
  return std::nullopt;
}

}  // namespace sim_bridge::ac
