/*
 * Turns telemetry samples into two kinds of JSON: the car settings of one lap and a statistical
 * summary for each lap. The settings mostly come from the first sample, while the summary groups
 * samples by lap number, collects readings into series and reduces each to average, maximum and
 * minimum. Both rely on the samples being in time order, because the first and last stand for the
 * start and end.
 */
#include "pacefold/uploader/car_settings.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace pacefold {

using activity_store::ExtendedSample;
using support::json::Value;

namespace {

Value f32(float v) { return Value(static_cast<double>(v)); }

// {"avg", "max", "min"}; the average accumulates in single precision.
Value series_stats(const std::vector<float>& values) {
  // An empty series gives zeros rather than leaving members out, which also avoids dividing by
  // zero and reading through the end iterator of max_element.
  Value o = Value::object();
  if (values.empty()) {
    o.set("avg", Value(0.0));
    o.set("max", Value(0.0));
    o.set("min", Value(0.0));
    return o;
  }
  float sum = 0.0f;
  for (float v : values) sum += v;
  o.set("avg", f32(sum / static_cast<float>(values.size())));
  o.set("max", f32(*std::ranges::max_element(values)));
  o.set("min", f32(*std::ranges::min_element(values)));
  return o;
}

using Wheels = std::array<std::vector<float>, 4>;

Value wheel_stats(const Wheels& wheels) {
  Value a = Value::array();
  for (const auto& w : wheels) a.push(series_stats(w));
  return a;
}

bool any(const Wheels& wheels) {
  return std::ranges::any_of(wheels, [](const auto& w) { return !w.empty(); });
}

template <class T>
Value four(const std::array<T, 4>& values) {
  Value a = Value::array();
  for (T v : values) a.push(Value(v));
  return a;
}

// The group must hold at least one sample, because front() and back() are read below;
// lap_extended_summary_json creates a group only when it adds a sample.
Value lap_summary(std::uint16_t lap, const std::vector<const ExtendedSample*>& group) {
  Wheels temps, inner, middle, outer, pressures, brakes, suspension;
  std::vector<float> ride_front, ride_rear, water, oil;
  for (const ExtendedSample* s : group) {
    for (std::size_t w = 0; w < 4; ++w) {
      temps[w].push_back(s->tireTemps[w]);
      // A zero here counts as no reading and would drag down the average and minimum, so it is
      // skipped; temps, brakes, water and oil keep their zeros.
      if (s->tireTempsInner[w] != 0) inner[w].push_back(s->tireTempsInner[w]);
      if (s->tireTempsMiddle[w] != 0) middle[w].push_back(s->tireTempsMiddle[w]);
      if (s->tireTempsOuter[w] != 0) outer[w].push_back(s->tireTempsOuter[w]);
      // The raw pressure is divided by ten, so 1725 becomes 172.5, while a raw brake value is
      // multiplied by four, so 120 becomes 480.
      if (s->tirePressures[w] != 0) pressures[w].push_back(s->tirePressures[w] / 10.0f);
      brakes[w].push_back(static_cast<float>(s->brakeTemps[w]) * 4.0f);
      if (s->suspensionTravel[w] != 0) suspension[w].push_back(s->suspensionTravel[w] / 10.0f);
    }
    if (s->rideHeightFront != 0) ride_front.push_back(s->rideHeightFront / 10.0f);
    if (s->rideHeightRear != 0) ride_rear.push_back(s->rideHeightRear / 10.0f);
    water.push_back(s->waterTemp);
    oil.push_back(s->oilTemp);
  }
  const ExtendedSample& first = *group.front();
  const ExtendedSample& last = *group.back();
  Value o = Value::object();
  o.set("absLevel", Value(last.absLevel));
  o.set("airTemp", Value(static_cast<double>(last.airTemp) - 20.0));
  // A bias of 255 is treated as absent and left out; otherwise the raw value counts half steps, so
  // 110 gives 55.
  if (last.brakeBias != 255) o.set("brakeBias", Value(last.brakeBias * 0.5));
  o.set("brakeTemps", wheel_stats(brakes));
  o.set("energyMode", Value(last.energyMode));
  o.set("fuelEndDl", Value(last.fuelDl));
  o.set("fuelStartDl", Value(first.fuelDl));
  o.set("fuelUsedCl", Value(last.fuelUsedCl));
  o.set("incidentsEnd", Value(last.incidents));
  o.set("incidentsStart", Value(first.incidents));
  o.set("lap", Value(lap));
  o.set("oilTemp", series_stats(oil));
  o.set("position", Value(last.position));
  if (!ride_front.empty()) o.set("rideHeightFront", series_stats(ride_front));
  if (!ride_rear.empty()) o.set("rideHeightRear", series_stats(ride_rear));
  o.set("sampleCount", Value(group.size()));
  if (any(suspension)) o.set("suspensionTravel", wheel_stats(suspension));
  o.set("tcLevel", Value(last.tcLevel));
  if (any(pressures)) o.set("tirePressures", wheel_stats(pressures));
  o.set("tireTemps", wheel_stats(temps));
  // The inner readings decide whether the three layer members are written.
  if (any(inner)) {
    o.set("tireTempsInner", wheel_stats(inner));
    o.set("tireTempsMiddle", wheel_stats(middle));
    o.set("tireTempsOuter", wheel_stats(outer));
  }
  o.set("tireWearEnd", four(last.tireWear));
  o.set("tireWearStart", four(first.tireWear));
  o.set("trackTemp", Value(last.trackTemp));
  o.set("waterTemp", series_stats(water));
  return o;
}

}  // namespace

std::optional<Value> lap_car_settings_json(std::span<const ExtendedSample> samples) {
  if (samples.empty()) return std::nullopt;
  const ExtendedSample& first = samples.front();
  const ExtendedSample& last = samples.back();
  Value o = Value::object();
  if (first.absLevel != 0) o.set("absLevel", Value(first.absLevel));
  if (first.brakeBias != 255) o.set("brakeBias", Value(first.brakeBias * 0.5));
  if (first.energyMode != 0) o.set("energyMode", Value(first.energyMode));
  if (first.incidentLimit != 0) o.set("incidentLimit", Value(first.incidentLimit));
  // With a limit set, a count of zero is written as well; without one, only a non-zero count is.
  // The last sample supplies it, so it shows the count at the end of the samples.
  if (last.incidents != 0 || first.incidentLimit != 0) {
    o.set("incidents", Value(last.incidents));
  }
  if (first.tcLevel != 0) o.set("tcLevel", Value(first.tcLevel));
  if (std::ranges::any_of(first.tirePressures, [](std::uint16_t p) { return p != 0; })) {
    Value a = Value::array();
    // One non-zero wheel is enough for all four to be written. Dividing in double gives 0.1 for a
    // raw 1; the summary divides in single precision, and widening that gives about 0.1000000015.
    for (std::uint16_t p : first.tirePressures) a.push(Value(p / 10.0));
    o.set("tirePressuresKpa", std::move(a));
  }
  if (o.size() == 0) return std::nullopt;
  return o;
}

std::map<std::uint16_t, Value> lap_extended_summary_json(std::span<const ExtendedSample> samples) {
  std::map<std::uint16_t, std::vector<const ExtendedSample*>> groups;
  // The groups hold pointers into samples, so they are good only while its storage lives. Laps may
  // interleave, and each group keeps the input order.
  for (const auto& s : samples) groups[s.lap].push_back(&s);
  std::map<std::uint16_t, Value> out;
  for (const auto& [lap, group] : groups) out.emplace(lap, lap_summary(lap, group));
  return out;
}

}  // namespace pacefold
