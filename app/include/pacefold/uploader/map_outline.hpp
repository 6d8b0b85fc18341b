// Track outlines for the cloud's maps: the native map of a session's track (through the track-map
// services) and the outline reconstructed from one lap's recorded positions, and the choice of the
// session's best lap for it.
#pragma once

#include <activity_store/store/session.hpp>
#include <activity_store/store/telemetry_sample.hpp>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pacefold/track_map/track_map.hpp"

namespace pacefold {

struct MapPoint {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const MapPoint&) const = default;
};
using Outline = std::vector<MapPoint>;

// The map handed to the cloud calls. The image fields are carried when present; nothing here
// fills them.
struct TrackMapUpload {
  Outline centerLine;
  std::optional<Outline> leftEdge;  // absent rather than empty
  std::optional<Outline> rightEdge;
  std::optional<std::string> mapImageBase64;
  std::optional<std::string> mapImageViewBox;
  std::optional<float> mapXOffset;
  std::optional<float> mapZOffset;
  std::optional<float> mapScaleFactor;
};

// The track-map services the native map comes from; an empty function finds nothing.
struct NativeMapSources {
  // Assetto Corsa: the map from the track's AI line (display name, internal id, configuration).
  std::function<TrackMap(const std::string&, const std::optional<std::string>&,
                         const std::optional<std::string>&)>
      find_ac_track_map;
  // Le Mans Ultimate and rFactor 2: a map from one lap's positions and track-width fields.
  std::function<std::optional<TrackMap>(std::span<const activity_store::TelemetrySample>, float)>
      build_track_map_from_width;
};

TrackMapUpload map_upload_from_track_map(const TrackMap& map);

// The session's native map for upload; the empty record when there is none.
TrackMapUpload load_ac_native_map_for_upload(
    const activity_store::RaceSession& session,
    std::span<const activity_store::TelemetrySample> samples, const NativeMapSources& sources = {});

// One lap's samples with trackPct replaced by the normalised lap fraction, sorted and merged;
// empty when the lap is unusable.
std::vector<activity_store::TelemetrySample> prepare_outline_samples(
    std::span<const activity_store::TelemetrySample> samples);

// 360 smoothed points from the start/finish line round the lap, or empty.
Outline lap_samples_outline(std::span<const activity_store::TelemetrySample> samples);

// Keeps in best_samples/best_score the lap with the strictly highest score seen so far (only for
// Le Mans Ultimate, Assetto Corsa and rFactor 2).
void keep_best_map_lap(activity_store::Simulator sim,
                       std::span<const activity_store::TelemetrySample> samples,
                       std::optional<std::vector<activity_store::TelemetrySample>>& best_samples,
                       std::int32_t& best_score);

}  // namespace pacefold
