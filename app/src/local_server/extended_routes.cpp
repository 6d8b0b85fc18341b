// GET /api/sessions/{id}/extended and /api/sessions/{id}/extended/summary: the slow channel of
// "extended.bin" in display units, sample by sample or summarised per lap. Typed replies, so
// keys come in record order.
#include <activity_store/telemetry_file/extended_file.hpp>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <support/json.hpp>

#include "request_target.hpp"
#include "routes.hpp"

namespace pacefold::local_api {

namespace {

using activity_store::ExtendedSample;
using support::json::Writer;

// The shared steps of both routes: the session's folder, then its extended file.
std::expected<std::vector<ExtendedSample>, ApiResponse> read_extended(const ApiState& state,
                                                                      std::string_view id) {
  auto root = session_files_root(state, id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto samples = activity_store::read_extended_file(*root, id);
  if (!samples) {
    return std::unexpected(file_error_response(*root, samples.error()));
  }
  return std::move(*samples);
}

std::optional<float> brake_bias(std::uint8_t stored) {
  if (stored == 255) return std::nullopt;
  return static_cast<float>(stored) * 0.5f;
}

void write_view(Writer& w, const ExtendedSample& s) {
  std::array<std::uint16_t, 4> brakes{};
  for (std::size_t i = 0; i < 4; ++i) brakes[i] = static_cast<std::uint16_t>(s.brakeTemps[i] * 4);
  w.begin_object();
  w.field("sessionTime", s.sessionTime);
  w.field("lap", s.lap);
  w.field("tireTemps", s.tireTemps);
  w.field("tireTempsInner", s.tireTempsInner);
  w.field("tireTempsMiddle", s.tireTempsMiddle);
  w.field("tireTempsOuter", s.tireTempsOuter);
  w.field("tirePressures", s.tirePressures);
  w.field("tireWear", s.tireWear);
  w.field("brakeTemps", brakes);
  w.field("suspensionTravel", s.suspensionTravel);
  w.field("rideHeightFront", s.rideHeightFront);
  w.field("rideHeightRear", s.rideHeightRear);
  w.field("fuelDl", s.fuelDl);
  w.field("fuelUsedCl", s.fuelUsedCl);
  w.field("fuelLapsRemaining", static_cast<float>(s.fuelLapsRemaining) / 10.0f);
  w.field("waterTemp", s.waterTemp);
  w.field("oilTemp", s.oilTemp);
  w.field("oilPressureKpa", static_cast<std::uint16_t>(s.oilPressure * 10));
  w.field("brakeBias", brake_bias(s.brakeBias));
  w.field("absLevel", s.absLevel);
  w.field("tcLevel", s.tcLevel);
  w.field("energyMode", s.energyMode);
  w.field("incidents", s.incidents);
  w.field("incidentLimit", s.incidentLimit);
  w.field("trackTemp", s.trackTemp);
  w.field("airTemp", static_cast<float>(s.airTemp) - 20.0f);
  w.field("humidity", s.humidity);
  w.field("windSpeed", s.windSpeed);
  w.field("windDir", static_cast<float>(s.windDir) * 2.0f);
  w.field("damageFlags", s.damageFlags);
  w.field("position", s.position);
  w.field("carsInSession", s.carsInSession);
  w.end_object();
}

std::expected<std::optional<std::uint16_t>, std::string> parse_extended_query(
    std::string_view raw) {
  std::optional<std::uint16_t> lap;
  for (const auto& [key, value] : parse_form(raw)) {
    if (key != "lap") continue;
    if (lap) return std::unexpected(duplicate_field(key));
    auto v = parse_u16(value);
    if (!v) return std::unexpected(v.error());
    lap = *v;
  }
  return lap;
}

// Mean (a 32-bit sum from negative zero, in series order), smallest and largest; NaN is passed
// over; an empty series gives zeros.
struct SeriesStats {
  float avg = 0.0f;
  float min = 0.0f;
  float max = 0.0f;
};

SeriesStats series_stats(const std::vector<float>& values) {
  if (values.empty()) return {};
  float sum = -0.0f;
  float lo = std::nanf("");
  float hi = lo;
  for (float v : values) {
    sum += v;
    if (std::isnan(v)) continue;
    if (std::isnan(lo) || v < lo) lo = v;
    if (std::isnan(hi) || v > hi) hi = v;
  }
  return {sum / static_cast<float>(values.size()), lo, hi};
}

using Wheels = std::array<std::vector<float>, 4>;

void write_stats(Writer& w, const SeriesStats& s) {
  w.begin_object().field("avg", s.avg).field("min", s.min).field("max", s.max).end_object();
}

void write_wheels(Writer& w, const Wheels& series) {
  w.begin_array();
  for (const auto& s : series) write_stats(w, series_stats(s));
  w.end_array();
}

bool all_empty(const Wheels& series) {
  for (const auto& s : series) {
    if (!s.empty()) return false;
  }
  return true;
}

void write_wheels_or_null(Writer& w, const Wheels& series) {
  if (all_empty(series)) {
    w.null_value();
  } else {
    write_wheels(w, series);
  }
}

void write_lap_summary(Writer& w, std::uint16_t lap,
                       const std::vector<std::reference_wrapper<const ExtendedSample>>& samples) {
  Wheels temps, inner, middle, outer, pressures, brakes, travel;
  std::vector<float> front, rear, water, oil;
  for (const ExtendedSample& s : samples) {
    for (std::size_t i = 0; i < 4; ++i) {
      temps[i].push_back(static_cast<float>(s.tireTemps[i]));
      if (s.tireTempsInner[i] != 0) inner[i].push_back(static_cast<float>(s.tireTempsInner[i]));
      if (s.tireTempsMiddle[i] != 0) middle[i].push_back(static_cast<float>(s.tireTempsMiddle[i]));
      if (s.tireTempsOuter[i] != 0) outer[i].push_back(static_cast<float>(s.tireTempsOuter[i]));
      if (s.tirePressures[i] != 0) {
        pressures[i].push_back(static_cast<float>(s.tirePressures[i]) / 10.0f);
      }
      brakes[i].push_back(static_cast<float>(s.brakeTemps[i]) * 4.0f);
      if (s.suspensionTravel[i] != 0) {
        travel[i].push_back(static_cast<float>(s.suspensionTravel[i]) / 10.0f);
      }
    }
    if (s.rideHeightFront != 0) front.push_back(static_cast<float>(s.rideHeightFront) / 10.0f);
    if (s.rideHeightRear != 0) rear.push_back(static_cast<float>(s.rideHeightRear) / 10.0f);
    water.push_back(static_cast<float>(s.waterTemp));
    oil.push_back(static_cast<float>(s.oilTemp));
  }
  const ExtendedSample& first = samples.front();
  const ExtendedSample& last = samples.back();

  w.begin_object();
  w.field("lap", lap);
  w.field("sampleCount", static_cast<std::uint64_t>(samples.size()));
  w.key("tireTemps");
  write_wheels(w, temps);
  // The three layers stand or fall with the inner one: a simulator without layer data reports
  // zeros there.
  const bool layers = !all_empty(inner);
  for (auto [key, series] :
       {std::pair{"tireTempsInner", &inner}, std::pair{"tireTempsMiddle", &middle},
        std::pair{"tireTempsOuter", &outer}}) {
    w.key(key);
    if (layers) {
      write_wheels(w, *series);
    } else {
      w.null_value();
    }
  }
  w.key("tirePressures");
  write_wheels_or_null(w, pressures);
  w.field("tireWearStart", first.tireWear);
  w.field("tireWearEnd", last.tireWear);
  w.key("brakeTemps");
  write_wheels(w, brakes);
  w.key("suspensionTravel");
  write_wheels_or_null(w, travel);
  for (auto [key, series] :
       {std::pair{"rideHeightFront", &front}, std::pair{"rideHeightRear", &rear}}) {
    w.key(key);
    if (series->empty()) {
      w.null_value();
    } else {
      write_stats(w, series_stats(*series));
    }
  }
  w.field("fuelStartDl", first.fuelDl);
  w.field("fuelEndDl", last.fuelDl);
  w.field("fuelUsedCl", last.fuelUsedCl);
  w.key("waterTemp");
  write_stats(w, series_stats(water));
  w.key("oilTemp");
  write_stats(w, series_stats(oil));
  w.field("brakeBias", brake_bias(last.brakeBias));
  w.field("absLevel", last.absLevel);
  w.field("tcLevel", last.tcLevel);
  w.field("energyMode", last.energyMode);
  w.field("incidentsStart", first.incidents);
  w.field("incidentsEnd", last.incidents);
  w.field("airTemp", static_cast<float>(last.airTemp) - 20.0f);
  w.field("trackTemp", last.trackTemp);
  w.field("position", last.position);
  w.end_object();
}

}  // namespace

ApiResponse api_get_extended(const ApiState& state, std::string_view id,
                             std::string_view raw_query) {
  auto lap = parse_extended_query(raw_query);
  if (!lap) return bad_request(query_rejection(lap.error()));
  auto samples = read_extended(state, id);
  if (!samples) return std::move(samples.error());

  std::vector<std::reference_wrapper<const ExtendedSample>> kept;
  kept.reserve(samples->size());
  for (const auto& s : *samples) {
    if (!*lap || s.lap == **lap) kept.emplace_back(s);
  }
  std::string out;
  out.reserve(64 + kept.size() * 640);
  Writer w(out);
  w.begin_object();
  w.field("sessionId", id);
  w.field("sampleCount", static_cast<std::uint64_t>(kept.size()));
  w.key("samples").begin_array();
  for (const ExtendedSample& s : kept) write_view(w, s);
  w.end_array().end_object();
  return json_response(std::move(out));
}

ApiResponse api_get_extended_summary(const ApiState& state, std::string_view id) {
  auto samples = read_extended(state, id);
  if (!samples) return std::move(samples.error());

  std::map<std::uint16_t, std::vector<std::reference_wrapper<const ExtendedSample>>> laps;
  for (const auto& s : *samples) laps[s.lap].emplace_back(s);

  std::string out;
  Writer w(out);
  w.begin_object();
  w.field("sessionId", id);
  w.field("lapCount", static_cast<std::uint64_t>(laps.size()));
  w.key("laps").begin_array();
  for (const auto& [lap, list] : laps) write_lap_summary(w, lap, list);
  w.end_array().end_object();
  return json_response(std::move(out));
}

}  // namespace pacefold::local_api
