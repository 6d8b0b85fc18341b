/*
 * Derives a centre line and two track edges from telemetry samples that carry a lateral offset and
 * a track width. Samples are filtered, ordered by track position, thinned to a minimum spacing and
 * cleared of isolated jumps; each survivor is then shifted sideways along the local normal to give
 * three points. The resulting coordinate series are smoothed and reduced before they go into the
 * map. Too few points after a filtering stage, or no width data at all, gives an empty result. The
 * order matters, since thinning, gap measurement and normals rely on neighbours in track order.
 */
#include "pacefold/track_map/width_track_map.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <support/log.hpp>
#include <vector>

namespace pacefold {

namespace {

using activity_store::TelemetrySample;

std::shared_ptr<spdlog::logger> track_map_logger() {
  return support::log::get("pacefold_lib::track_map");
}

constexpr std::size_t kWidthMapMinPoints = 100;
// For positions running from 0 to 1 this spacing leaves about 2000 samples, which is what the
// reservation for the thinned list allows for.
constexpr float kWidthMapPctStep = 0.0005f;
constexpr std::size_t kWidthMapSmoothRadius = 3;
constexpr std::size_t kWidthMapMaxOutput = 1000;

float width_map_distance(const TelemetrySample& a, const TelemetrySample& b) {
  const float dx = a.worldX - b.worldX;
  const float dy = a.worldY - b.worldY;
  return std::sqrt(dx * dx + dy * dy);
}

// Mean over a window of seven values (fewer near the ends), from a running sum.
void smooth_width_series(std::vector<float>& values, std::vector<float>& scratch) {
  // Averages are written to scratch, so each window reads values that this pass has not yet
  // changed; the swap then hands them back. At index 0 the window covers indices 0 to 3 and the
  // sum is divided by 4, not 7.
  const std::size_t k = values.size();
  scratch.resize(k);
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t lo = i >= kWidthMapSmoothRadius ? i - kWidthMapSmoothRadius : 0;
    const std::size_t hi = std::min(k - 1, i + kWidthMapSmoothRadius);
    float sum = 0;
    for (std::size_t j = lo; j <= hi; ++j) sum += values[j];
    scratch[i] = sum / static_cast<float>(hi - lo + 1);
  }
  values.swap(scratch);
}

}  // namespace

std::optional<TrackMap> build_track_map_from_width(std::span<const TelemetrySample> samples,
                                                   float track_length) {
  // These pointers refer to the caller's samples, which must stay alive during the call; the
  // finished map holds copied coordinates.
  std::vector<const TelemetrySample*> usable;
  usable.reserve(samples.size());
  bool has_width = false;
  for (const auto& s : samples) {
    if ((s.flags & activity_store::kFlagInPits) != 0 || s.speedKmh == 0) continue;
    const float lateral = static_cast<float>(s.pathLateral) / 100.0f;
    const float edge = static_cast<float>(s.trackEdge) / 100.0f;
    // Offsets and widths are stored in hundredths. A trackEdge of 600 gives 6.0, so a lateral
    // offset beyond 8.0 on either side drops the sample. A zero trackEdge means no width, so this
    // test is skipped and the sample stays usable.
    if (s.trackEdge != 0 && std::fabs(lateral) > edge + 2.0f) continue;
    usable.push_back(&s);
    has_width = has_width || s.trackEdge != 0;
  }
  track_map_logger()->debug(
      "build_track_map_from_width: {} total, {} usable (no pit/stall), has_width={}",
      samples.size(), usable.size(), has_width);
  if (!has_width || usable.size() < kWidthMapMinPoints) return std::nullopt;

  // NaN positions compare as equal to everything, as an unordered pair does.
  std::stable_sort(
      usable.begin(), usable.end(),
      [](const TelemetrySample* a, const TelemetrySample* b) { return a->trackPct < b->trackPct; });

  std::vector<const TelemetrySample*> thinned;
  thinned.reserve(std::min<std::size_t>(usable.size(), 2 * kWidthMapMaxOutput + 8));
  // Starting at -1 lets a first sample at position 0 pass. After that, 0.1000 is kept, 0.1003 is
  // dropped as too close, and 0.1006 is kept because distance is measured from the last kept
  // sample.
  float reference = -1.0f;
  for (const auto* s : usable) {
    if (std::fabs(s->trackPct - reference) >= kWidthMapPctStep) {
      thinned.push_back(s);
      reference = s->trackPct;
    }
  }
  const std::size_t m = thinned.size();
  if (m < kWidthMapMinPoints) return std::nullopt;

  // The check above guarantees at least 100 points, so m - 1 cannot wrap. Entry i is the distance
  // from point i to point i + 1.
  std::vector<float> gaps(m - 1);
  for (std::size_t i = 0; i + 1 < m; ++i)
    gaps[i] = width_map_distance(*thinned[i], *thinned[i + 1]);
  // Selecting the median reorders its input, so it works on a copy; the outlier loop needs gaps in
  // track order.
  std::vector<float> sorted_gaps = gaps;
  const std::size_t mid = (m - 1) / 2;
  std::nth_element(sorted_gaps.begin(), sorted_gaps.begin() + static_cast<std::ptrdiff_t>(mid),
                   sorted_gaps.end(), [](float a, float b) {
                     // NaN gaps (positions not known) order last, keeping the order strict.
                     return a < b || (!std::isnan(a) && std::isnan(b));
                   });
  const float median = sorted_gaps[mid];
  // A median gap of 3 gives 15, which is raised to 20, while a median of 6 gives 30. If the median
  // is NaN the threshold is NaN too, the comparisons below fail, and just the two end points
  // remain, so the result is empty.
  const float threshold = std::max(5.0f * median, 20.0f);

  std::vector<const TelemetrySample*> kept;
  kept.reserve(m);
  for (std::size_t i = 0; i < m; ++i) {
    const bool end = i == 0 || i + 1 == m;
    // A point goes only when neither gap beside it is within the threshold. With gaps 3, 150, 150,
    // 3 the point between the two long ones is dropped and its neighbours stay. Testing the ends
    // first also keeps both gap indices in range.
    if (end || gaps[i - 1] <= threshold || gaps[i] <= threshold) kept.push_back(thinned[i]);
  }
  const std::size_t k = kept.size();
  track_map_logger()->debug(
      "build_track_map_from_width: outlier removal kept {}/{} (median_seg={:.1f}m thresh={:.1f}m)",
      k, m, median, threshold);
  if (k < kWidthMapMinPoints) return std::nullopt;

  std::array<std::vector<float>, 6> series;  // centre x, y, left x, y, right x, y
  for (auto& s : series) s.resize(k);
  for (std::size_t i = 0; i < k; ++i) {
    // The direction comes from the points on both sides; at the two ends the point itself stands
    // in for the missing neighbour.
    const auto& prev = *kept[i == 0 ? 0 : i - 1];
    const auto& next = *kept[i + 1 == k ? k - 1 : i + 1];
    const auto& p = *kept[i];
    const float dx = next.worldX - prev.worldX;
    const float dy = next.worldY - prev.worldY;
    const float len = std::sqrt(dx * dx + dy * dy);
    float nx = 0;
    float ny = 0;
    // When the neighbours coincide there is no direction, so the normal stays zero and the centre
    // and both edges fall on the sample's own position. The test also avoids dividing by zero.
    if (len > 1e-6f) {
      nx = -dy / len;
      ny = dx / len;
    }
    const float lateral = static_cast<float>(p.pathLateral) / 100.0f;
    // Samples without a width, or with a very narrow one, get a half width of 2.0.
    const float half = std::max(static_cast<float>(p.trackEdge) / 100.0f, 2.0f);
    // Moving along +x gives the normal (0, 1). A sample at (10, 5) with lateral 1.5 and half width
    // 6 then has its centre at (10, 6.5), left edge at (10, 0.5) and right edge at (10, 12.5).
    const float cx = p.worldX + lateral * nx;
    const float cy = p.worldY + lateral * ny;
    series[0][i] = cx;
    series[1][i] = cy;
    series[2][i] = cx - half * nx;
    series[3][i] = cy - half * ny;
    series[4][i] = cx + half * nx;
    series[5][i] = cy + half * ny;
  }
  std::vector<float> scratch;
  // Two passes let values up to six places away influence a point. Each series is smoothed alike,
  // so index i still means the same place in all six.
  for (auto& s : series) {
    smooth_width_series(s, scratch);
    smooth_width_series(s, scratch);
  }

  // The division drops the remainder: 2500 points give a step of 2 and 1250 outputs, while 1500
  // points keep a step of 1. The output count below rounds up because index 0 is included.
  const std::size_t step = k <= kWidthMapMaxOutput ? 1 : k / kWidthMapMaxOutput;
  TrackMap map;
  const std::size_t out = (k + step - 1) / step;
  map.centerLine.reserve(out);
  map.leftEdge.reserve(out);
  map.rightEdge.reserve(out);
  for (std::size_t i = 0; i < k; i += step) {
    map.centerLine.push_back({series[0][i], series[1][i]});
    map.leftEdge.push_back({series[2][i], series[3][i]});
    map.rightEdge.push_back({series[4][i], series[5][i]});
  }
  map.trackLength = track_length;
  map.source = TrackMapSource::TelemetryWidth;
  return map;
}

}  // namespace pacefold
