/*
 * Gets the shape of a track for upload, either from a native map source or from the driven line of
 * a lap. keep_best_map_lap is offered laps one after another and retains the raw samples of the
 * one that covers the track best. Those samples can later go to load_ac_native_map_for_upload,
 * which asks the sources for a map, and to lap_samples_outline, which averages them into 360
 * smoothed points. Scoring and outline both go through prepare_outline_samples, so a lap is judged
 * by the same points that would be drawn.
 */
#include "pacefold/uploader/map_outline.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <support/log.hpp>

#include "pacefold/uploader/cloud_request.hpp"

namespace pacefold {

using activity_store::Simulator;
using activity_store::TelemetrySample;

namespace {

// bin_of repeats this number as the literals 360.0, 359.0 and 359, so they have to change
// together; a larger result there would index past the arrays.
constexpr std::size_t kBins = 360;
constexpr std::size_t kMinSamples = 24;
// At least 64 of the 360 bins need samples of their own; the others are interpolated.
constexpr std::size_t kMinFilledBins = 64;

Outline convert(const std::vector<TrackPoint>& points) {
  Outline out;
  out.reserve(points.size());
  for (const auto& p : points) out.push_back({static_cast<double>(p.x), static_cast<double>(p.y)});
  return out;
}

std::size_t count(const std::optional<Outline>& o) { return o ? o->size() : 0; }

// Names the same simulators as track_map_strategy in the submission code. Keep the two in step: a
// simulator known only there would never have a lap kept for it.
bool has_map_strategy(Simulator sim) {
  return sim == Simulator::LeMansUltimate || sim == Simulator::AssettoCorsa ||
         sim == Simulator::RFactor2;
}

// Maps a lap fraction to a bin: 0.5 gives 180. The end of the lap, 1.0, gives 360 and is pulled
// back to 359; NaN and negative fractions go to bin 0, since converting them to an unsigned type
// would be undefined.
std::size_t bin_of(double fraction) {
  const double b = std::floor(fraction * 360.0);
  if (std::isnan(b) || b < 0.0) return 0;
  if (b > 359.0) return 359;
  return static_cast<std::size_t>(b);
}

// Log lines name the source by its variant name.
std::string_view variant_name(TrackMapSource source) {
  switch (source) {
    case TrackMapSource::MapPng:
      return "MapPng";
    case TrackMapSource::AiSpline:
      return "AiSpline";
    case TrackMapSource::TelemetryWidth:
      return "TelemetryWidth";
    case TrackMapSource::None:
      break;
  }
  return "None";
}

}  // namespace

TrackMapUpload map_upload_from_track_map(const TrackMap& map) {
  TrackMapUpload up;
  up.centerLine = convert(map.centerLine);
  // An empty edge stays unset, so a set edge in this result has at least one point.
  if (!map.leftEdge.empty()) up.leftEdge = convert(map.leftEdge);
  if (!map.rightEdge.empty()) up.rightEdge = convert(map.rightEdge);
  return up;
}

TrackMapUpload load_ac_native_map_for_upload(const activity_store::RaceSession& session,
                                             std::span<const TelemetrySample> samples,
                                             const NativeMapSources& sources) {
  if (session.sim == Simulator::AssettoCorsa) {
    const auto config = debug_option(session.trackConfig);
    uploader_log()->info(
        "[track-map] Loading AC native map (world coords) for cloud upload: {} / {}",
        session.trackName, config);
    // Without a finder, the empty TrackMap takes the same path as a map that was not found: a
    // warning and an empty result.
    TrackMap map = sources.find_ac_track_map
                       ? sources.find_ac_track_map(session.trackName, session.trackInternalId,
                                                   session.trackConfig)
                       : TrackMap{};
    if (map.centerLine.empty()) {
      uploader_log()->warn(
          "[track-map] AC map loaded but center_line was empty (source={}) for {} / {}",
          variant_name(map.source), session.trackName, config);
      return {};
    }
    auto up = map_upload_from_track_map(map);
    uploader_log()->info(
        "[track-map] AC native map loaded for upload: center={}pts, left_edge={}pts, "
        "right_edge={}pts, source={}",
        up.centerLine.size(), count(up.leftEdge), count(up.rightEdge), variant_name(map.source));
    return up;
  }
  if (session.sim == Simulator::LeMansUltimate || session.sim == Simulator::RFactor2) {
    const float length = static_cast<float>(session.trackLength.value_or(0.0));
    // Written as a negated >= so that a NaN length is refused too. A missing track length counts
    // as 0 and is refused as well.
    if (!(length >= 100.0f) || !sources.build_track_map_from_width) return {};
    if (auto map = sources.build_track_map_from_width(samples, length)) {
      return map_upload_from_track_map(*map);
    }
  }
  return {};
}

// Returns the usable samples ordered by lap fraction, with trackPct rescaled so that the lap runs
// from 0 to 1. The result is either empty or has at least 24 entries; empty means too few samples
// or too little of the lap.
std::vector<TelemetrySample> prepare_outline_samples(std::span<const TelemetrySample> samples) {
  std::vector<TelemetrySample> kept;
  kept.reserve(samples.size());
  for (const auto& s : samples) {
    // A position of exactly (0, 0) is treated as no position; one zero coordinate is fine.
    if (std::isfinite(s.trackPct) && std::isfinite(s.worldX) && std::isfinite(s.worldY) &&
        std::isfinite(s.sessionTime) && (s.worldX != 0.0f || s.worldY != 0.0f)) {
      kept.push_back(s);
    }
  }
  if (kept.size() < kMinSamples) return {};

  // Start at the line: the first backward jump of more than half a lap.
  for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
    // For 0.97, 0.99, 0.01 ... 0.95 the rotation gives 0.01 ... 0.95, 0.97, 0.99, which rises
    // throughout. Small steps back, as from 0.50 to 0.49, are no crossing.
    if (static_cast<double>(kept[i].trackPct) - static_cast<double>(kept[i + 1].trackPct) > 0.5) {
      std::rotate(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(i + 1), kept.end());
      break;
    }
  }

  struct Point {
    double fraction;
    std::size_t index;
  };
  std::vector<Point> points;
  points.reserve(kept.size());
  double offset = 0.0;
  double previous = kept.front().trackPct;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const double p = kept[i].trackPct;
    // Unwraps a crossing that is left after the rotation: with 0.98 before it, 0.02 lies below
    // 0.48, so a whole lap is added and it counts as 1.02.
    if (offset + p < previous - 0.5) offset += 1.0;
    previous = offset + p;
    points.push_back({previous, i});
  }
  const double first = points.front().fraction;
  const double span = points.back().fraction - first;
  // A lap from 0.10 to 0.90 spans 0.80 and is refused; one from 0.05 to 0.95 passes, and its 0.50
  // becomes (0.50 - 0.05) / 0.90 = 0.5. The check also keeps the division below away from zero and
  // negative spans.
  if (span < 0.85) return {};
  for (auto& p : points) p.fraction = (p.fraction - first) / span;
  std::ranges::stable_sort(points, {}, &Point::fraction);

  std::vector<Point> merged;
  merged.reserve(points.size());
  // A close sample replaces the last entry, but closeness is measured from where that entry was
  // first kept: measured from the replaced entry, a run of samples closer than the step (any lap
  // at 60 Hz) would walk it along and fold into one point.
  double kept_at = 0.0;
  for (const auto& p : points) {
    // With 0.1000, 0.1003 and 0.1006, the second replaces the first, and the third, 0.0006 away
    // from 0.1000, starts a new entry.
    if (!merged.empty() && std::fabs(kept_at - p.fraction) < 0.0005) {
      merged.back() = p;
    } else {
      merged.push_back(p);
      kept_at = p.fraction;
    }
  }
  if (merged.size() < kMinSamples) return {};
  std::vector<TelemetrySample> out;
  out.reserve(merged.size());
  for (const auto& p : merged) {
    out.push_back(kept[p.index]);
    out.back().trackPct = static_cast<float>(p.fraction);
  }
  return out;
}

// Gives either no points or exactly 360, one for each bin in track order.
Outline lap_samples_outline(std::span<const TelemetrySample> samples) {
  const auto prepared = prepare_outline_samples(samples);
  if (prepared.size() < kMinSamples) return {};
  struct Bin {
    double x = 0.0, y = 0.0;
    std::uint64_t n = 0;
  };
  std::array<Bin, kBins> bins{};
  for (const auto& s : prepared) {
    Bin& b = bins[bin_of(s.trackPct)];
    b.x += s.worldX;
    b.y += s.worldY;
    ++b.n;
  }
  const auto filled_count = std::ranges::count_if(bins, [](const Bin& b) { return b.n > 0; });
  if (static_cast<std::size_t>(filled_count) < kMinFilledBins) return {};

  std::array<MapPoint, kBins> values{};
  std::array<bool, kBins> filled{};
  for (std::size_t c = 0; c < kBins; ++c) {
    if (bins[c].n == 0) continue;
    values[c] = {bins[c].x / static_cast<double>(bins[c].n),
                 bins[c].y / static_cast<double>(bins[c].n)};
    filled[c] = true;
  }
  for (std::size_t c = 0; c < kBins; ++c) {
    // Fills gaps in place. Between filled bins 10 and 14, bin 11 lies 1/4 of the way; bin 12 then
    // starts from the new bin 11 and goes 1/3 of what is left, which is the same straight line.
    if (filled[c]) continue;
    std::optional<std::size_t> prev, next;
    for (std::size_t d = 1; d < kBins && !prev; ++d) {
      // Adding kBins before subtracting keeps the unsigned index from wrapping below zero, and the
      // modulo lets a gap across the start line find neighbours on both sides.
      const std::size_t k = (c + kBins - d) % kBins;
      if (filled[k]) prev = k;
    }
    for (std::size_t d = 1; d < kBins && !next; ++d) {
      const std::size_t k = (c + d) % kBins;
      if (filled[k]) next = k;
    }
    if (!prev || !next) continue;
    const double t = static_cast<double>((c + kBins - *prev) % kBins) /
                     static_cast<double>(std::max<std::size_t>((*next + kBins - *prev) % kBins, 1));
    const MapPoint& p = values[*prev];
    const MapPoint& n = values[*next];
    values[c] = {p.x + t * (n.x - p.x), p.y + t * (n.y - p.y)};
    filled[c] = true;
  }

  Outline out(kBins);
  for (std::size_t k = 0; k < kBins; ++k) {
    double x = 0.0, y = 0.0;
    for (std::size_t d = 0; d < 5; ++d) {
      // Averages two bins to either side around the closed loop: bin 0 uses 358, 359, 0, 1 and 2.
      const MapPoint& v = values[(k + kBins + d - 2) % kBins];
      x += v.x;
      y += v.y;
    }
    out[k] = {x / 5.0, y / 5.0};
  }
  return out;
}

void keep_best_map_lap(Simulator sim, std::span<const TelemetrySample> samples,
                       std::optional<std::vector<TelemetrySample>>& best_samples,
                       std::int32_t& best_score) {
  if (!has_map_strategy(sim) || samples.empty()) return;
  const auto prepared = prepare_outline_samples(samples);
  std::int32_t score = -1;
  if (!prepared.empty()) {
    std::array<bool, kBins> seen{};
    std::int32_t distinct = 0;
    for (const auto& s : prepared) {
      auto& b = seen[bin_of(s.trackPct)];
      if (!b) {
        b = true;
        ++distinct;
      }
    }
    // Coverage weighs most: one more bin counts as much as 1000 more points. 300 bins with 900
    // points score 300900. A lap that can't be prepared stays at -1.
    score = distinct * 1000 + static_cast<std::int32_t>(prepared.size());
  }
  // On a tie the earlier lap stays. The raw samples are stored, not the prepared ones, because
  // lap_samples_outline prepares them again.
  if (score > best_score) {
    best_score = score;
    best_samples.emplace(samples.begin(), samples.end());
  }
}

}  // namespace pacefold
