/*
 * Writes a TrackMap as JSON text and supplies the empty map used when nothing was found.
 * track_map_json emits the point lists, the length, the image fields and the source name in a
 * fixed order through one Writer, which appends to a single string. Optional fields that are unset
 * are written as null, so the set of keys does not depend on the map.
 */
#include "pacefold/track_map/track_map.hpp"

#include <support/json.hpp>

namespace pacefold {

namespace {

void write_track_points(support::json::Writer& w, std::string_view key,
                        const std::vector<TrackPoint>& points) {
  w.key(key);
  w.begin_array();
  for (const auto& p : points) {
    w.begin_object();
    w.key("x");
    w.value(p.x);
    w.key("y");
    w.value(p.y);
    w.end_object();
  }
  w.end_array();
}

void write_optional_track_float(support::json::Writer& w, std::string_view key,
                                const std::optional<float>& v) {
  w.key(key);
  if (v) {
    w.value(*v);
  } else {
    w.null_value();
  }
}

void write_optional_track_text(support::json::Writer& w, std::string_view key,
                               const std::optional<std::string>& v) {
  w.key(key);
  if (v) {
    w.value(std::string_view(*v));
  } else {
    w.null_value();
  }
}

}  // namespace

// Without a default label a compiler can warn about an enumerator that is not handled; None and
// values outside the enum end in "none".
std::string_view track_map_source_name(TrackMapSource source) {
  switch (source) {
    case TrackMapSource::MapPng:
      return "mapPng";
    case TrackMapSource::AiSpline:
      return "aiSpline";
    case TrackMapSource::TelemetryWidth:
      return "telemetryWidth";
    case TrackMapSource::None:
      break;
  }
  return "none";
}

// Fields other than the length keep the defaults of TrackMap.
TrackMap empty_track_map(float track_length) {
  TrackMap map;
  map.trackLength = track_length;
  return map;
}

std::string track_map_json(const TrackMap& map) {
  std::string out;
  // A size estimate: 32 bytes per point for three lists as long as the centre line. A wrong guess
  // costs a reallocation, not correctness.
  out.reserve(64 + 3 * 32 * map.centerLine.size());
  support::json::Writer w(out);
  w.begin_object();
  write_track_points(w, "centerLine", map.centerLine);
  write_track_points(w, "leftEdge", map.leftEdge);
  write_track_points(w, "rightEdge", map.rightEdge);
  w.key("trackLength");
  w.value(map.trackLength);
  write_optional_track_text(w, "mapImageHref", map.mapImageHref);
  write_optional_track_text(w, "mapImageViewBox", map.mapImageViewBox);
  write_optional_track_float(w, "mapXOffset", map.mapXOffset);
  write_optional_track_float(w, "mapZOffset", map.mapZOffset);
  write_optional_track_float(w, "mapScaleFactor", map.mapScaleFactor);
  w.key("source");
  w.value(track_map_source_name(map.source));
  w.end_object();
  return out;
}

}  // namespace pacefold
