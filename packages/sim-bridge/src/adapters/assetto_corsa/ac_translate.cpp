/*
 * Turns one snapshot of the game's static, physics and graphics pages into the bridge's own
 * records: telemetry frame, extended telemetry, session, drivers, standings and extras. Each
 * builder reads the snapshot afresh and keeps no state, so they can be called in whatever order
 * suits the caller. The snapshot's page pointers are dereferenced without a check, so the pages a
 * builder reads must be present. Raw codes for session, flag and penalty go through small mapping
 * functions that give every unlisted value a default. Times arrive as integer milliseconds and
 * leave as seconds, with zero or less meaning "no time".
 */
#include "sim_bridge/adapters/assetto_corsa/ac_translate.hpp"

#include <array>
#include <cmath>

namespace sim_bridge::ac {
namespace {

// Zero and negative values mean that no time has been set: 83456 gives 83.456, while 0 gives an
// empty optional.
std::optional<double> seconds_if_positive(std::int32_t ms) {
  if (ms > 0) return static_cast<double>(ms) / 1000.0;
  return std::nullopt;
}

struct Position {
  float x = 0, y = 0, z = 0;
};

// The average of the four tyre contact points, else the player's entry of the car list.
std::optional<Position> car_position(const AcPhysics& p, const AcGraphics& g) {
  Position avg;
  for (const auto& wheel : p.tyre_contact_point) {
    avg.x += wheel[0];
    avg.y += wheel[1];
    avg.z += wheel[2];
  }
  avg.x *= 0.25f;
  avg.y *= 0.25f;
  avg.z *= 0.25f;
  // Height is left out of the test, so an average with x and z both 0 is treated as missing even
  // when y is not.
  if (avg.x != 0.0f || avg.z != 0.0f) return avg;  // NaN counts as not 0
  const auto& coords = g.car_coordinates;
  if (coords.empty()) return std::nullopt;
  const auto entry = [&](std::size_t i) {
    return Position{coords[i][0], coords[i][1], coords[i][2]};
  };
  // Coordinates are matched to cars by their index in the id list. A player found beyond the end
  // of the coordinates stops the search and leaves the decision to the fallback below.
  for (std::size_t i = 0; i < g.car_ids.size(); ++i) {
    if (g.car_ids[i] == g.player_car_id) {
      if (i < coords.size()) return entry(i);
      break;
    }
  }
  // Entry 0 can stand for the player only when no other car is in play; otherwise no position is
  // better than another car's.
  if (coords.size() == 1 || g.active_cars <= 1) return entry(0);
  return std::nullopt;
}

TireCorner corner(const AcPhysics& p, const AcGraphics& g, std::size_t i) {
  TireCorner c;
  c.tempAvg = p.tyre_core_temp[i];
  c.tempInner = p.tyre_temp_i[i];
  c.tempMiddle = p.tyre_temp_m[i];
  c.tempOuter = p.tyre_temp_o[i];
  c.pressure = p.tyre_pressure[i];
  // The page's value is inverted: 0.98 on the page becomes a wear of about 0.02.
  c.wear = 1.0f - p.tyre_wear[i];
  c.compound = g.tyre_compound;
  return c;
}

// The index is the penalty code, so the order must not change. The bounds in clamp_penalty, the
// switch in ac_penalty_disqualifies and the code ranges in ac_build_extras all rely on it.
constexpr std::array<std::string_view, 22> kPenaltyNames = {
    "None",
    "DriveThroughCutting",
    "StopAndGo10Cutting",
    "StopAndGo20Cutting",
    "StopAndGo30Cutting",
    "DisqualifiedCutting",
    "RemoveBestLaptimeCutting",
    "DriveThroughPitSpeeding",
    "StopAndGo10PitSpeeding",
    "StopAndGo20PitSpeeding",
    "StopAndGo30PitSpeeding",
    "DisqualifiedPitSpeeding",
    "RemoveBestLaptimePitSpeeding",
    "DisqualifiedIgnoredMandatoryPit",
    "PostRaceTime",
    "DisqualifiedTrolling",
    "DisqualifiedPitEntry",
    "DisqualifiedPitExit",
    "DisqualifiedWrongWay",
    "DriveThroughIgnoredDriverStint",
    "DisqualifiedIgnoredDriverStint",
    "DisqualifiedExceededDriverStintLimit",
};

// Codes outside 1 to 21 collapse to 0, "None", which keeps the result a valid index into
// kPenaltyNames; extend the upper bound together with the table.
std::int32_t clamp_penalty(std::int32_t penalty) {
  return penalty >= 1 && penalty <= 21 ? penalty : 0;
}

}  // namespace

Capabilities ac_capabilities() {
  Capabilities c;
  c.simulator = Simulator::AssettoCorsa;
  c.adapterName = std::string(kAcAdapterName);
  c.telemetryRate = 60;
  c.liveTelemetry = c.extendedTelemetry = c.sessionInfo = c.standings = true;
  c.sectorTimes = c.driverInfo = c.carInfo = c.fuelCalculations = true;
  return c;
}

TelemetryFrame ac_build_frame(const AcSnapshot& snap) {
  const AcStatic& st = *snap.statics;
  const AcPhysics& p = *snap.physics;
  const AcGraphics& g = *snap.graphics;
  TelemetryFrame f;
  // Widened to 64 bits before the multiplication, so a high packet id cannot overflow: 200,000,000
  // gives 3,200,000,000.
  f.timestampMs = static_cast<std::uint64_t>(static_cast<std::int64_t>(g.packet_id) * 16);
  // The page's own session time counts down; the snapshot carries one that runs forward.
  f.sessionTime = snap.session_elapsed;
  f.speedMps = p.speed_kmh / 3.6f;
  f.speedKph = p.speed_kmh;
  f.speedMph = f.speedMps * 2.23694f;
  f.rpm = static_cast<float>(p.rpms);
  f.rpmMax = static_cast<float>(st.max_rpm);
  // The page counts gears one higher than the frame does: 0 becomes -1, 1 becomes 0 and 2 becomes
  // first gear.
  f.gear = static_cast<std::int8_t>(p.gear - 1);
  f.throttle = p.gas;
  f.brake = p.brake;
  // The pedal sense is reversed: 1 on the page becomes 0 in the frame.
  f.clutch = 1.0f - p.clutch;
  f.steering = p.steer_angle;
  f.fuelLiters = p.fuel;
  f.fuelCapacity = st.max_fuel;
  if (g.fuel_x_lap > 0) f.fuelPerLap = g.fuel_x_lap;
  f.lap = g.completed_laps;
  // The running lap falls back to 0.0, whereas the best and last laps stay empty until there is
  // one.
  f.lapTime = seconds_if_positive(g.i_current_time).value_or(0.0);
  f.bestLapTime = seconds_if_positive(g.i_best_time);
  f.lastLapTime = seconds_if_positive(g.i_last_time);
  // A delta of exactly 0 is taken as "none" and leaves the field untouched; -250 gives -0.25.
  if (g.i_delta_lap_time != 0) f.lapDeltaBest = static_cast<float>(g.i_delta_lap_time) / 1000.0f;
  f.trackPct = g.normalized_car_position;
  f.lapDist = st.track_spline_length * g.normalized_car_position;
  f.trackLength = st.track_spline_length;
  // The game's y is the height, so y and z change places here. Without a position the world fields
  // keep their defaults.
  if (auto pos = car_position(p, g)) {
    f.worldX = pos->x;
    f.worldY = pos->z;
    f.worldZ = pos->y;
  }
  f.latG = p.acc_g[0];
  f.lonG = p.acc_g[2];
  f.onPitRoad = g.is_in_pit_lane != 0;
  // Being in the pit lane is enough here, while the standings set their inPits only for the pit
  // itself.
  f.inPits = g.is_in_pit != 0 || g.is_in_pit_lane != 0;
  if (st.has_drs != 0) f.drsActive = p.drs_enabled != 0;
  if (p.p2p_status != 0) f.p2pActive = true;
  f.yawNorth = p.heading;
  f.absActive = p.abs_in_action != 0;
  f.tcActive = p.tc_in_action != 0;
  f.yellowFlag = g.flag == 2;
  f.pitLimiter = p.pit_limiter != 0;
  return f;
}

// The base frame is built from the same snapshot, so both levels of telemetry describe one moment.
// The setup is optional and adds only its name.
ExtendedTelemetry ac_build_extended(const AcSnapshot& snap,
                                    const std::optional<AcSetupFile>& setup) {
  const AcPhysics& p = *snap.physics;
  const AcGraphics& g = *snap.graphics;
  ExtendedTelemetry e;
  e.base = ac_build_frame(snap);
  e.tires.frontLeft = corner(p, g, 0);
  e.tires.frontRight = corner(p, g, 1);
  e.tires.rearLeft = corner(p, g, 2);
  e.tires.rearRight = corner(p, g, 3);
  e.brakeTemps = p.brake_temp;
  // Scaled by a thousand, as are the ride heights below: 0.05 becomes 50.
  for (std::size_t i = 0; i < 4; ++i) e.suspensionTravel[i] = p.suspension_travel[i] * 1000.0f;
  e.rideHeightFront = p.ride_height[0] * 1000.0f;
  e.rideHeightRear = p.ride_height[1] * 1000.0f;
  e.waterTemp = p.water_temp;
  // Reordered to match latG and lonG in the base frame: index 0 first, then index 2, with index 1
  // last.
  e.gForces = {p.acc_g[0], p.acc_g[2], p.acc_g[1]};
  e.damage = p.car_damage;
  e.brakeBias = p.brake_bias * 100.0f;
  if (setup) e.setupName = setup->name;
  return e;
}

// Takes the raw code, not the stored one, which is one higher; ac_build_session subtracts that one
// before calling.
SessionType ac_session_type(std::int32_t raw) {
  switch (raw) {
    case 0:
    case 7:
      return SessionType::Practice;
    case 1:
    case 8:
      return SessionType::Qualify;
    case 2:
      return SessionType::Race;
    case 3:
    case 4:
    case 5:
    case 6:
      return SessionType::OfflineTesting;
    default:
      return SessionType::Unknown;
  }
}

// Everything not listed, 0 and 7 included, reads as green.
FlagState ac_flag_state(std::int32_t raw) {
  switch (raw) {
    case 1:
      return FlagState::Blue;
    case 2:
      return FlagState::Yellow;
    case 3:
    case 6:
      return FlagState::Black;
    case 4:
      return FlagState::White;
    case 5:
      return FlagState::Checkered;
    case 8:
      return FlagState::Orange;
    default:
      return FlagState::Green;
  }
}

// The codes are those whose entries in kPenaltyNames begin with "Disqualified"; keep the two in
// step.
bool ac_penalty_disqualifies(std::int32_t penalty) {
  switch (penalty) {
    case 5:
    case 11:
    case 13:
    case 15:
    case 16:
    case 17:
    case 18:
    case 20:
    case 21:
      return true;
    default:
      return false;
  }
}

// The view points into a static table and stays valid for the life of the program. Unknown codes
// give "None".
std::string_view ac_penalty_name(std::int32_t penalty) {
  return kPenaltyNames[static_cast<std::size_t>(clamp_penalty(penalty))];
}

SessionInfo ac_build_session(const AcSnapshot& snap, const std::optional<TrackMeta>& meta) {
  const AcStatic& st = *snap.statics;
  const AcPhysics& p = *snap.physics;
  const AcGraphics& g = *snap.graphics;
  SessionInfo s;
  // The record keeps the session kind as raw + 1, 0 for unknown.
  s.sessionType = ac_session_type(g.session - 1);
  s.sessionState = g.status == kStatusReplay || g.status == kStatusLive ? SessionState::Racing
                                                                        : SessionState::Invalid;
  s.track.id = st.track;
  s.track.name = meta ? meta->name : st.track;
  // A track named "Spa" with layout "gp" shows as "Spa - gp (AC)", and without a layout as "Spa
  // (AC)".
  if (!st.track_configuration.empty()) {
    s.track.config = st.track_configuration;
    s.track.displayName = s.track.name + " - " + st.track_configuration + " (AC)";
  } else {
    s.track.displayName = s.track.name + " (AC)";
  }
  s.track.length = st.track_spline_length;
  if (meta && !meta->country.empty()) s.track.country = meta->country;
  s.weather.ambientTemp = p.air_temp;
  s.weather.trackTemp = p.road_temp;
  s.weather.windSpeed = g.wind_speed;
  s.weather.windDirection = g.wind_direction;
  s.weather.airDensity = p.air_density;
  s.weather.trackWetness = g.surface_grip;
  s.weather.isWet = g.rain_tyres != 0;
  if (g.session_time_left > 0) s.timeRemaining = static_cast<double>(g.session_time_left);
  if (g.number_of_laps > 0) s.lapsTotal = g.number_of_laps;
  s.lapsCompleted = g.completed_laps;
  s.flag = ac_flag_state(g.flag);
  s.carCount = g.active_cars;
  // A paused game counts as active here although its state above is Invalid; a replay is the other
  // way round.
  s.isActive = g.status == kStatusLive || g.status == kStatusPause;
  return s;
}

// Names from the content metadata are preferred, with the raw model id as the fallback. isAi is
// left to ac_build_standings, which has the physics page at hand.
Driver ac_player_driver(const AcSnapshot& snap, const std::optional<CarMeta>& car) {
  const AcStatic& st = *snap.statics;
  const std::int32_t idx = snap.graphics->player_car_id;
  Driver d;
  d.id = std::to_string(idx);
  d.name = compose_driver_name(st.player_name, st.player_surname);
  d.carIdx = idx;
  d.car.id = st.car_model;
  d.car.name = car ? car->name : st.car_model;
  if (car && !car->car_class.empty()) d.car.carClass = car->car_class;
  d.isPlayer = true;
  return d;
}

// Nothing but the index is known about other cars, so the name is made from it and the driver is
// marked as AI.
Driver ac_other_driver(std::int32_t idx) {
  Driver d;
  d.id = std::to_string(idx);
  d.name = "Car " + std::to_string(idx);
  d.carIdx = idx;
  d.isAi = true;
  return d;
}

// The player comes first in both lists, then the other cars in id-list order, so entry n of
// drivers and entry n of standings describe the same car. The player is added even when the id
// list is empty.
Standings ac_build_standings(const AcSnapshot& snap, const std::optional<CarMeta>& car,
                             std::uint64_t now_ms) {
  const AcPhysics& p = *snap.physics;
  const AcGraphics& g = *snap.graphics;
  const std::int32_t player = g.player_car_id;
  Standings out;
  Driver me = ac_player_driver(snap, car);
  me.isAi = p.is_ai_controlled != 0;
  out.drivers.push_back(std::move(me));

  DriverStanding s;
  s.driverId = std::to_string(player);
  s.carIdx = player;
  s.position = g.position;
  s.lap = s.lapsCompleted = g.completed_laps;
  s.lastLapTime = seconds_if_positive(g.i_last_time);
  s.bestLapTime = seconds_if_positive(g.i_best_time);
  s.trackPct = g.normalized_car_position;
  s.speed = p.speed_kmh / 3.6f;
  s.inPits = g.is_in_pit != 0;
  s.onTrack = g.is_in_pit == 0 && g.is_in_pit_lane == 0;
  s.distanceDriven = g.distance_traveled;
  s.hasFinished = g.flag == 5;
  s.dsq = ac_penalty_disqualifies(g.penalty);
  out.standings.push_back(std::move(s));

  for (std::size_t k = 0; k < g.car_ids.size(); ++k) {
    const std::int32_t id = g.car_ids[k];
    if (id == player) continue;
    out.drivers.push_back(ac_other_driver(id));
    DriverStanding other;
    other.driverId = std::to_string(id);
    other.carIdx = id;
    // The position is the slot in the id list plus one, with the player's slot still counted: ids
    // 4, 0, 7 with player 0 give 1 and 3.
    other.position = static_cast<std::int32_t>(k) + 1;
    other.onTrack = true;
    out.standings.push_back(std::move(other));
  }
  out.playerIdx = player;
  out.updatedAt = now_ms;
  return out;
}

ACExtras ac_build_extras(const AcSnapshot& snap, const std::optional<AcSetupFile>& setup) {
  const AcStatic& st = *snap.statics;
  const AcPhysics& p = *snap.physics;
  const AcGraphics& g = *snap.graphics;
  // Clamped once up front, so the flags below and the reported name agree on an out-of-range code.
  const std::int32_t penalty = clamp_penalty(g.penalty);
  ACExtras x;
  // The page counts sectors from 0, so index 2 becomes sector 3; a negative index leaves the field
  // unset.
  if (g.current_sector_index >= 0) x.currentSector = g.current_sector_index + 1;
  x.lastSectorTime = seconds_if_positive(g.last_sector_time);
  x.splitTime = seconds_if_positive(g.i_split);
  if (st.sector_count > 0) x.sectorCount = st.sector_count;
  x.penaltyTime = g.penalty_time;
  // These sets follow the names in kPenaltyNames: 1, 7 and 19 are drive-throughs, 2 to 4 and 8 to
  // 10 are stop-and-gos, and 1 to 6 come from cutting.
  x.penaltyDriveThrough = penalty == 1 || penalty == 7 || penalty == 19;
  x.penaltyStopGo = (penalty >= 2 && penalty <= 4) || (penalty >= 8 && penalty <= 10);
  x.penaltyCutting = penalty >= 1 && penalty <= 6;
  x.isValidLap = g.is_valid_lap;
  x.rawPenalty = std::string(ac_penalty_name(penalty));
  x.numberOfTyresOut = p.tyres_out;
  x.drsZones = st.has_drs != 0 ? 1 : 0;
  x.inDrsZone = p.drs_available != 0;
  x.kersCharge = p.kers_charge;
  x.kersMaxJoules = st.kers_max_j;
  x.sessionBestTime = seconds_if_positive(g.i_best_time);
  if (setup) {
    x.setupName = setup->name;
    x.setupFilePath = setup->path.string();
  }
  x.isOnline = st.is_online != 0;
  x.isReplay = g.status == kStatusReplay;
  return x;
}

}  // namespace sim_bridge::ac
