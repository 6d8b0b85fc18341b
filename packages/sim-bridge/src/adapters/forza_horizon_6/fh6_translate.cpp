/*
 * Builds the bridge's frame, extended, session, driver, standings and extras values from one
 * decoded sample. The builders work from their arguments alone and keep no state, so they can be
 * called in whatever order is needed. The split between event and free drive comes from
 * fh6_is_event: in free drive the lap number and current lap time are 0, best and last lap are
 * empty, and standings are an error. The extended form wraps the plain frame, the standings reuse
 * the player driver, and the extras write their floats through fh6_float_text.
 */
#include "sim_bridge/adapters/forza_horizon_6/fh6_translate.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace sim_bridge::fh6 {
namespace {

// Divides accelerations in m/s² to give g: 19.6133 becomes 2.0.
constexpr float kGravity = 9.80665f;

std::optional<double> positive_seconds(bool event, float seconds) {
  // The comparison is negated so that NaN also ends up as no time. A 0 is how Fh6LapTimes::apply
  // marks a missing time, and it must not reach readers as a lap of zero seconds.
  if (!event || !(seconds > 0.0f)) return std::nullopt;
  return static_cast<double>(seconds);
}

TrackInfo track_for(bool event) {
  TrackInfo t;
  t.name = event ? "Forza Horizon 6 Event" : "Forza Horizon 6 Free Drive";
  t.displayName = t.name;
  return t;
}

}  // namespace

TelemetryFrame fh6_build_frame(const Fh6Sample& s) {
  const bool event = fh6_is_event(s);
  TelemetryFrame f;
  f.timestampMs = s.timestamp_ms;
  f.sessionTime = static_cast<double>(s.race_time);
  f.speedMps = s.speed;
  f.speedKph = s.speed * 3.6f;
  f.speedMph = s.speed * 2.236936f;
  f.rpm = s.engine_rpm;
  f.rpmMax = s.engine_max_rpm;
  f.gear = s.gear;
  f.throttle = s.throttle;
  f.brake = s.brake;
  f.clutch = s.clutch;
  f.steering = s.steering;
  f.lap = event ? static_cast<std::int32_t>(s.lap) : 0;
  f.lapTime = event ? static_cast<double>(s.current_lap) : 0.0;
  f.bestLapTime = positive_seconds(event, s.best_lap);
  f.lastLapTime = positive_seconds(event, s.last_lap);
  f.worldX = s.position[0];
  // The second and third axes change places here: index 2 of the sample becomes worldY and index 1
  // becomes worldZ. The accelerations follow the same order, with index 2 as the longitudinal one.
  f.worldY = s.position[2];
  f.worldZ = s.position[1];
  f.latG = s.accel[0] / kGravity;
  f.lonG = s.accel[2] / kGravity;
  f.onPitRoad = false;
  f.inPits = false;
  f.yawNorth = s.yaw;
  return f;
}

ExtendedTelemetry fh6_build_extended(const Fh6Sample& s) {
  ExtendedTelemetry e;
  e.base = fh6_build_frame(s);
  // Data Out gives tyre temperatures in °F; the short form has none and keeps 0.
  auto corner = [long_form = s.long_form](float fahrenheit) {
    TireCorner c;
    // 212 °F gives 100 °C. The short form has to skip the formula, since its 0 would otherwise
    // come out as about -17.8 °C.
    const float celsius = long_form ? (fahrenheit - 32.0f) * 5.0f / 9.0f : 0.0f;
    // The sample holds one temperature per tyre, so the inner, middle and outer values are all
    // that same number.
    c.tempAvg = c.tempInner = c.tempMiddle = c.tempOuter = celsius;
    return c;
  };
  e.tires.frontLeft = corner(s.tire_temp[0]);
  e.tires.frontRight = corner(s.tire_temp[1]);
  e.tires.rearLeft = corner(s.tire_temp[2]);
  e.tires.rearRight = corner(s.tire_temp[3]);
  for (std::size_t i = 0; i < 4; ++i) e.suspensionTravel[i] = s.suspension_travel[i] * 1000.0f;
  e.gForces = {s.accel[0] / kGravity, s.accel[2] / kGravity, s.accel[1] / kGravity};
  return e;
}

SessionInfo fh6_build_session(const Fh6Sample& s) {
  const bool event = fh6_is_event(s);
  SessionInfo info;
  info.sessionType = event ? SessionType::Race : SessionType::LonePractice;
  info.sessionState = SessionState::Racing;
  info.track = track_for(event);
  // The lap number is the lap being driven, so on lap 3 two are completed.
  info.lapsCompleted = event ? static_cast<std::int32_t>(s.lap - 1) : 0;
  info.flag = FlagState::None;
  info.carCount = 1;
  info.isActive = true;
  return info;
}

// The id "player" and car index 0 are repeated in fh6_build_standings, which links its row to this
// driver by them; change them together.
Driver fh6_player_driver(const Fh6Sample& s) {
  Driver d;
  d.id = "player";
  d.name = "Player";
  d.carIdx = 0;
  d.car.id = std::to_string(s.car_ordinal);
  d.car.name = fmt::format("Forza car #{}", s.car_ordinal);
  d.car.carClass = fmt::format("Class {} / PI {}", s.car_class, s.performance_index);
  d.isPlayer = true;
  return d;
}

std::expected<Standings, BridgeError> fh6_build_standings(const Fh6Sample& s,
                                                          std::uint64_t now_ms) {
  if (!fh6_is_event(s)) {
    return std::unexpected(
        BridgeError::feature_unavailable("Standings are unavailable during FH6 Free Drive"));
  }
  Standings out;
  out.drivers.push_back(fh6_player_driver(s));
  DriverStanding st;
  st.driverId = "player";
  st.carIdx = 0;
  st.position = static_cast<std::int32_t>(s.race_position);
  st.lap = static_cast<std::int32_t>(s.lap);
  st.lapsCompleted = static_cast<std::int32_t>(s.lap - 1);
  st.lastLapTime = positive_seconds(true, s.last_lap);
  st.bestLapTime = positive_seconds(true, s.best_lap);
  out.standings.push_back(std::move(st));
  // The sample describes the player's car alone, so the leader can be named only when the player
  // is first; otherwise leaderIdx keeps its default.
  if (s.race_position == 1) out.leaderIdx = 0;
  out.playerIdx = 0;
  out.updatedAt = now_ms;
  return out;
}

SimExtras fh6_build_extras(const Fh6Sample& s) {
  GenericExtras g;
  g.data["fuelFraction"] = fh6_float_text(s.fuel);
  g.data["drivetrain"] = std::to_string(s.drivetrain);
  g.data["cylinders"] = std::to_string(s.cylinders);
  g.data["freeDrive"] = fh6_is_event(s) ? "false" : "true";
  g.data["isRaceOn"] = s.race_on ? "true" : "false";
  g.data["handbrake"] = fh6_float_text(s.handbrake);
  std::string slips;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) slips += ',';
    slips += fh6_float_text(s.tire_slip_ratio[i]);
  }
  g.data["tireSlipRatio"] = std::move(slips);
  g.data["distanceTraveledMeters"] = fh6_float_text(s.distance);
  return SimExtras{std::move(g)};
}

std::string fh6_float_text(float v) {
  // NaN and infinity must leave before the parsing below, because to_chars writes them without the
  // exponent it splits at.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Shortest round-trip digits from the scientific form, then placed without an exponent.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Negative zero keeps its sign and gives "-0".
  if (digits == "0") return out + "0";
  // 0.00125 is "1.25e-03": digits 125, point -2, so two zeros follow "0.". 12.5 has digits 125 and
  // point 2, which splits them as "12" and "5". 1500 has digits 15 and point 4, so two zeros are
  // appended.
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace sim_bridge::fh6
