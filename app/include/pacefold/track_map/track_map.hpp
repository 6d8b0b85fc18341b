// A track outline seen from above: centre line, both edges, the lap length and where the outline
// came from. Its compact JSON form is what the front-end reads; key names and order are fixed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pacefold {

struct TrackPoint {
  float x = 0;  // horizontal world coordinates, metres
  float y = 0;
  bool operator==(const TrackPoint&) const = default;
};

enum class TrackMapSource { MapPng, AiSpline, TelemetryWidth, None };

std::string_view track_map_source_name(TrackMapSource source);

struct TrackMap {
  std::vector<TrackPoint> centerLine;
  std::vector<TrackPoint> leftEdge;   // one point per centre point
  std::vector<TrackPoint> rightEdge;  // one point per centre point
  float trackLength = 0;
  std::optional<std::string> mapImageHref;
  std::optional<std::string> mapImageViewBox;
  std::optional<float> mapXOffset;
  std::optional<float> mapZOffset;
  std::optional<float> mapScaleFactor;
  TrackMapSource source = TrackMapSource::None;
};

// The empty map, carrying the given length.
TrackMap empty_track_map(float track_length = 0);

// Compact JSON, every key present in field order; non-finite numbers and absent values as null.
std::string track_map_json(const TrackMap& map);

}  // namespace pacefold
