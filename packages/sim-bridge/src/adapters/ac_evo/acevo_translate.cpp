/*
 * Turns one decoded AcEvoSample into the bridge's own types: frames, session, driver and
 * standings. The functions keep no state and read no clock; the time is passed in, so they can be
 * called in any order and the same input gives the same result. The extended telemetry contains
 * the plain frame, and the standings contain the player's driver entry, so a change to either
 * inner builder shows in the outer one. The sample describes the player's car only, hence a single
 * driver and a single row.
 */
#include "sim_bridge/adapters/ac_evo/acevo_translate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sim_bridge::acevo {
namespace {

// Zero or less counts as no time yet: 83456 gives 83.456 seconds, 0 gives nothing.
std::optional<double> seconds_when_set(std::int32_t ms) {
  if (ms <= 0) return std::nullopt;
  return ms / 1000.0;
}

// Undoes the step from completed laps to current lap made in decoding, so lap 1 gives 0. The
// smallest value is kept because subtracting from it would overflow.
std::int32_t laps_completed(std::int32_t lap) {
  return lap == std::numeric_limits<std::int32_t>::min() ? lap : lap - 1;
}

std::optional<std::string> unless_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

SessionType session_type(std::int32_t code) {
  switch (code) {
    case 0:
      return SessionType::TimeTrial;
    case 1:
      return SessionType::Race;
    case 2:
      return SessionType::Practice;
    case 3:
      return SessionType::LonePractice;
    default:
      return SessionType::Unknown;
  }
}

FlagState flag(std::int32_t code) {
  switch (code) {
    case 1:
      return FlagState::White;
    case 2:
      return FlagState::Green;
    case 3:
      return FlagState::Red;
    case 4:
      return FlagState::Blue;
    case 5:
      return FlagState::Yellow;
    case 6:
      return FlagState::Black;
    case 8:
      return FlagState::Checkered;
    // Code 7 has no case and ends here, together with 0 and unknown codes.
    default:
      return FlagState::None;
  }
}

TireCorner corner(const AcEvoSample& s, std::size_t i) {
  TireCorner c;
  c.tempAvg = s.tyre_core_temp[i];
  c.tempInner = s.tyre_temp_inner[i];
  c.tempMiddle = s.tyre_temp_middle[i];
  c.tempOuter = s.tyre_temp_outer[i];
  c.pressure = s.tyre_pressure[i] * 6.89476f;  // psi to kPa
  const float wear = s.tyre_wear[i];
  // NaN is passed on, not clamped, so a missing reading does not look like a real wear value.
  c.wear = std::isnan(wear) ? wear : std::clamp(wear, 0.0f, 1.0f);
  return c;
}

}  // namespace

TelemetryFrame acevo_build_frame(const AcEvoSample& s, std::uint64_t now_ms) {
  TelemetryFrame f;
  f.timestampMs = now_ms;
  f.sessionTime = s.timestamp;
  // All three speeds come from the same km/h value: 180 gives 50 m/s and about 111.8 mph.
  f.speedMps = s.speed_kmh / 3.6f;
  f.speedKph = s.speed_kmh;
  f.speedMph = s.speed_kmh * 0.621371f;
  f.rpm = s.rpm;
  f.rpmMax = s.max_rpm;
  f.gear = s.gear;
  f.throttle = s.throttle;
  f.brake = s.brake;
  f.clutch = s.clutch;
  f.steering = s.steering;
  f.fuelLiters = s.fuel;
  f.fuelCapacity = s.fuel_capacity;
  f.lap = s.lap;
  // Unlike the best and last lap this is not optional, since 0 is a valid time at the start of a
  // lap.
  f.lapTime = s.current_lap_ms / 1000.0;
  f.bestLapTime = seconds_when_set(s.best_lap_ms);
  f.lastLapTime = seconds_when_set(s.last_lap_ms);
  f.trackPct = s.lap_fraction;
  // Fraction times length: 0.25 of a 5000 m track is 1250 m. A length of 0 gives distance 0 for
  // any ordinary fraction.
  f.lapDist = s.lap_fraction * s.track_length;
  f.trackLength = s.track_length;
  f.worldX = s.position[0];
  // The second and third coordinates change places: (10, 2, 30) gives worldX 10, worldY 30, worldZ
  // 2.
  f.worldY = s.position[2];
  f.worldZ = s.position[1];
  // The family's accG order: x lateral, y vertical, z longitudinal.
  f.latG = s.accel_g[0];
  f.lonG = s.accel_g[2];
  f.onPitRoad = s.on_pit_road;
  f.inPits = s.in_pits;
  f.drsActive = s.drs_enabled;
  f.absActive = s.abs_active;
  f.tcActive = s.tc_active;
  // Must stay the same code that flag() maps to Yellow, or frame and session would disagree.
  f.yellowFlag = s.flag_code == 5;
  f.pitLimiter = s.pit_limiter;
  f.lapInvalid = !s.lap_valid;
  return f;
}

ExtendedTelemetry acevo_build_extended(const AcEvoSample& s, std::uint64_t now_ms) {
  ExtendedTelemetry e;
  e.base = acevo_build_frame(s, now_ms);
  e.tires.frontLeft = corner(s, 0);
  e.tires.frontRight = corner(s, 1);
  e.tires.rearLeft = corner(s, 2);
  e.tires.rearRight = corner(s, 3);
  e.brakeTemps = s.brake_temp;
  // Metres to millimetres: 0.05 becomes 50.
  for (std::size_t i = 0; i < 4; ++i) e.suspensionTravel[i] = s.suspension_travel[i] * 1000.0f;
  e.waterTemp = s.water_temp;
  // Reordered to lateral, longitudinal, vertical, so the sample's last two values swap.
  e.gForces = {s.accel_g[0], s.accel_g[2], s.accel_g[1]};
  e.damage = s.damage;
  // Fraction to percent: 0.56 becomes 56.
  e.brakeBias = s.brake_bias * 100.0f;
  return e;
}

SessionInfo acevo_build_session(const AcEvoSample& s) {
  SessionInfo info;
  // Built from track and session key alone, so the id stays the same for as long as both do.
  info.sessionId = "acevo-" + s.track_name + "-" + s.session_key;
  info.sessionType = session_type(s.session_type_code);
  // Status 2 is the one value treated as running; isActive below uses the same test, and the two
  // must change together.
  info.sessionState = s.status == 2 ? SessionState::Racing : SessionState::Invalid;
  info.track.id = unless_empty(s.track_name);
  info.track.name = s.track_name;
  info.track.displayName =
      s.track_layout.empty() ? s.track_name : s.track_name + " - " + s.track_layout;
  info.track.config = unless_empty(s.track_layout);
  info.track.length = s.track_length;
  info.track.country = unless_empty(s.track_country);
  info.weather.ambientTemp = s.air_temp;
  info.weather.trackTemp = s.road_temp;
  info.gameVersion = unless_empty(s.game_version);
  info.lapsCompleted = laps_completed(s.lap);
  info.flag = flag(s.flag_code);
  // At least 1, because the player's car is there even when the page reports 0.
  info.carCount = std::max(s.car_count, 1);
  info.isActive = s.status == 2;
  return info;
}

Driver acevo_player_driver(const AcEvoSample& s) {
  Driver d;
  // This id and index 0 are repeated in the row built by acevo_build_standings, which is how row
  // and driver are matched.
  d.id = "player";
  d.name = s.driver_name.empty() ? "Player" : s.driver_name;
  d.carIdx = 0;
  d.car.id = unless_empty(s.car_name);
  d.car.name = s.car_name.empty() ? "AC EVO Vehicle" : s.car_name;
  d.isPlayer = true;
  return d;
}

Standings acevo_build_standings(const AcEvoSample& s, std::uint64_t now_ms) {
  Standings out;
  out.drivers.push_back(acevo_player_driver(s));
  DriverStanding st;
  st.driverId = "player";
  st.carIdx = 0;
  st.position = s.race_position;
  st.lap = s.lap;
  st.lapsCompleted = laps_completed(s.lap);
  st.lastLapTime = seconds_when_set(s.last_lap_ms);
  st.bestLapTime = seconds_when_set(s.best_lap_ms);
  out.standings.push_back(std::move(st));
  // The only row is the player's, so a leader can be named only when the player is first;
  // otherwise leaderIdx stays as constructed.
  if (s.race_position == 1) out.leaderIdx = 0;
  out.playerIdx = 0;
  out.updatedAt = now_ms;
  return out;
}

SimExtras acevo_build_extras() { return SimExtras{GenericExtras{}}; }

Capabilities acevo_capabilities() {
  Capabilities c;
  c.simulator = Simulator::AssettoCorsaEvo;
  c.adapterName = "Assetto Corsa EVO (native shared memory)";
  c.liveTelemetry = true;
  c.telemetryRate = 120;
  c.extendedTelemetry = true;
  c.sessionInfo = true;
  c.sectorTimes = true;
  c.driverInfo = true;
  c.carInfo = true;
  c.fuelCalculations = true;
  return c;
}

}  // namespace sim_bridge::acevo
