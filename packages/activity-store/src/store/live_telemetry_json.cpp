/*
 * Moves live telemetry samples, with their optional extended block, between structs and JSON.
 * There are two output forms, text through a writer and a value tree through to_value, and two
 * input forms, a parsed value and a streaming reader. Both input forms share one key table per
 * struct, so they accept the same members. A key is thus spelled in three places, the reader
 * table, write_json and to_value, and these must be changed together.
 */
#include <cmath>

#include "activity_store/store/live_telemetry.hpp"

namespace activity_store {

namespace json = support::json;

namespace {

// Built once on first use and then shared by both extended read_json overloads. All eight members
// are required, so a block is either complete or rejected.
const json::StructReader<LiveExtendedTelemetry>& extended_reader() {
  static const auto reader = [] {
    json::StructReader<LiveExtendedTelemetry> r("LiveExtendedTelemetry");
    r.required("tireTempsC", &LiveExtendedTelemetry::tireTempsC)
        .required("tireWear", &LiveExtendedTelemetry::tireWear)
        .required("brakeTempsC", &LiveExtendedTelemetry::brakeTempsC)
        .required("waterTempC", &LiveExtendedTelemetry::waterTempC)
        .required("oilTempC", &LiveExtendedTelemetry::oilTempC)
        .required("oilPressure", &LiveExtendedTelemetry::oilPressure)
        .required("trackTempC", &LiveExtendedTelemetry::trackTempC)
        .required("airTempC", &LiveExtendedTelemetry::airTempC);
    return r;
  }();
  return reader;
}

// Of the sample's members, extended alone is optional, so a source without tyre, brake and fluid
// readings can still supply a valid sample. The other members must be present even when their
// value is zero or false.
const json::StructReader<LiveTelemetrySample>& sample_reader() {
  static const auto reader = [] {
    using S = LiveTelemetrySample;
    json::StructReader<S> r("LiveTelemetrySample");
    r.required("sessionTime", &S::sessionTime)
        .required("lapTime", &S::lapTime)
        .required("trackPct", &S::trackPct)
        .required("lapDist", &S::lapDist)
        .required("lap", &S::lap)
        .required("speedKph", &S::speedKph)
        .required("throttle", &S::throttle)
        .required("brake", &S::brake)
        .required("clutch", &S::clutch)
        .required("steering", &S::steering)
        .required("gear", &S::gear)
        .required("rpm", &S::rpm)
        .required("fuelLiters", &S::fuelLiters)
        .required("worldX", &S::worldX)
        .required("worldY", &S::worldY)
        .required("latG", &S::latG)
        .required("lonG", &S::lonG)
        .required("inPits", &S::inPits)
        .required("onPitRoad", &S::onPitRoad)
        .required("lapInvalid", &S::lapInvalid)
        .optional("extended", &S::extended);
    return r;
  }();
  return reader;
}

// A number for the tree form: non-finite values become null, as the text form writes them.
json::Value number(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(); }

// Keeps the four positions fixed: a non-finite reading becomes null in its own slot instead of
// being dropped. Values of 80, NaN, 82, 81 give [80, null, 82, 81], so a later reading never
// shifts to another index.
json::Value four(const std::array<double, 4>& values) {
  json::Value arr = json::Value::array();
  for (double v : values) arr.push(number(v));
  return arr;
}

}  // namespace

void write_json(json::Writer& w, const LiveExtendedTelemetry& e) {
  w.begin_object()
      .field("tireTempsC", e.tireTempsC)
      .field("tireWear", e.tireWear)
      .field("brakeTempsC", e.brakeTempsC)
      .field("waterTempC", e.waterTempC)
      .field("oilTempC", e.oilTempC)
      .field("oilPressure", e.oilPressure)
      .field("trackTempC", e.trackTempC)
      .field("airTempC", e.airTempC)
      .end_object();
}

// Fields are emitted in call order, which matches the order in sample_reader and in to_value.
// Keeping the three lists aligned makes a missing key easy to spot.
void write_json(json::Writer& w, const LiveTelemetrySample& s) {
  w.begin_object()
      .field("sessionTime", s.sessionTime)
      .field("lapTime", s.lapTime)
      .field("trackPct", s.trackPct)
      .field("lapDist", s.lapDist)
      .field("lap", s.lap)
      .field("speedKph", s.speedKph)
      .field("throttle", s.throttle)
      .field("brake", s.brake)
      .field("clutch", s.clutch)
      .field("steering", s.steering)
      .field("gear", s.gear)
      .field("rpm", s.rpm)
      .field("fuelLiters", s.fuelLiters)
      .field("worldX", s.worldX)
      .field("worldY", s.worldY)
      .field("latG", s.latG)
      .field("lonG", s.lonG)
      .field("inPits", s.inPits)
      .field("onPitRoad", s.onPitRoad)
      .field("lapInvalid", s.lapInvalid)
      .field("extended", s.extended)
      .end_object();
}

// Tree counterpart of write_json for the same struct. The arrays go through four and the single
// readings through number, so NaN and infinities become null throughout the block.
json::Value to_value(const LiveExtendedTelemetry& e) {
  json::Value o = json::Value::object();
  o.set("tireTempsC", four(e.tireTempsC));
  o.set("tireWear", four(e.tireWear));
  o.set("brakeTempsC", four(e.brakeTempsC));
  o.set("waterTempC", number(e.waterTempC));
  o.set("oilTempC", number(e.oilTempC));
  o.set("oilPressure", number(e.oilPressure));
  o.set("trackTempC", number(e.trackTempC));
  o.set("airTempC", number(e.airTempC));
  return o;
}

// Builds the tree for a whole sample, for callers that need a value to work on instead of finished
// text. A new floating-point member should go through number like its neighbours, or a NaN would
// bypass the conversion to null.
json::Value to_value(const LiveTelemetrySample& s) {
  json::Value o = json::Value::object();
  o.set("sessionTime", number(s.sessionTime));
  o.set("lapTime", number(s.lapTime));
  o.set("trackPct", number(s.trackPct));
  o.set("lapDist", number(s.lapDist));
  // The lap number, gear and the three flags are wrapped directly, without the finite check that
  // the measurements get.
  o.set("lap", json::Value(s.lap));
  o.set("speedKph", number(s.speedKph));
  o.set("throttle", number(s.throttle));
  o.set("brake", number(s.brake));
  o.set("clutch", number(s.clutch));
  o.set("steering", number(s.steering));
  o.set("gear", json::Value(s.gear));
  o.set("rpm", number(s.rpm));
  o.set("fuelLiters", number(s.fuelLiters));
  o.set("worldX", number(s.worldX));
  o.set("worldY", number(s.worldY));
  o.set("latG", number(s.latG));
  o.set("lonG", number(s.lonG));
  o.set("inPits", json::Value(s.inPits));
  o.set("onPitRoad", json::Value(s.onPitRoad));
  o.set("lapInvalid", json::Value(s.lapInvalid));
  // The key is set even without an extended block, with null as its value, so the tree has the
  // same set of keys for each sample. The dereference is reached only when the block exists.
  o.set("extended", s.extended ? to_value(*s.extended) : json::Value());
  return o;
}

// The reset gives members that the reader does not fill their defaults instead of values from a
// previous read. It happens before any checking, so out is already cleared when an error is
// returned.
std::expected<void, json::Error> read_json(const json::Value& v, LiveExtendedTelemetry& out) {
  out = LiveExtendedTelemetry{};
  return extended_reader().read(v, out);
}

std::expected<void, json::Error> read_json(const json::Value& v, LiveTelemetrySample& out) {
  out = LiveTelemetrySample{};
  return sample_reader().read(v, out);
}

// Streaming version: takes its input straight from a reader, without a value tree being passed in,
// and uses the same key table and reset as the tree version.
std::expected<void, json::Error> read_json(json::Reader& r, LiveExtendedTelemetry& out) {
  out = LiveExtendedTelemetry{};
  return extended_reader().read(r, out);
}

// Callers that reuse one sample object across reads rely on this reset; otherwise an old extended
// block could remain when the next sample has none.
std::expected<void, json::Error> read_json(json::Reader& r, LiveTelemetrySample& out) {
  out = LiveTelemetrySample{};
  return sample_reader().read(r, out);
}

}  // namespace activity_store
