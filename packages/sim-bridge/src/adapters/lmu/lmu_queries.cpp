/*
 * Answers the session, driver, standings and extras queries from one snapshot. Small mapping
 * functions turn the game's codes into the shared enums, and the builders combine them with
 * scoring and telemetry entries matched by vehicle id. A missing player or missing telemetry does
 * not fail a query: the affected fields keep defaults or fall back. The standings builder reuses
 * the driver builder for each car and must sort before it can derive the gaps behind.
 */
#include <array>
#include <cmath>
#include <string>

#include "sim_bridge/adapters/common/standings_order.hpp"
#include "sim_bridge/adapters/lmu/lmu_translate.hpp"

namespace sim_bridge::lmu {
namespace {

// The position in this table is the game's cloud code, so the order must not change: code 4 reads
// "Overcast".
constexpr std::array<std::string_view, 11> kCloudCover = {
    "Clear",
    "Light clouds",
    "Partially cloudy",
    "Mostly cloudy",
    "Overcast",
    "Cloudy with drizzle",
    "Cloudy with light rain",
    "Overcast with light rain",
    "Overcast with rain",
    "Overcast with heavy rain",
    "Overcast with storm",
};

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// NaN also becomes nullopt, since the comparison is false for it.
std::optional<double> positive(double v) {
  if (v > 0.0) return v;
  return std::nullopt;
}

// The order of the tests sets the priority. A car with finish 1 shows Checkered even while yellow
// is 3, and a blue flag hides a full course yellow. Without a player the session's yellow and red
// states still apply, and otherwise the result is Green.
FlagState session_flag(const LmuData& data, const LmuScoringEntry* player) {
  const std::int8_t yellow = data.scoring_info.yellow_flag_state;
  if (player != nullptr && player->finish == 1) return FlagState::Checkered;
  if (player != nullptr && player->vehicle_flag == 6) return FlagState::Blue;
  if (yellow >= 1 && yellow <= 6) return FlagState::FullCourseYellow;
  if (yellow == 7) return FlagState::Red;
  if (player == nullptr || player->vehicle_flag == 0) return FlagState::Green;
  return FlagState::None;
}

}  // namespace

// Codes outside 0 to 13, negative ones included, give Unknown.
SessionType lmu_session_type(std::int32_t session) {
  if (session == 0) return SessionType::OfflineTesting;
  if (session >= 1 && session <= 4) return SessionType::Practice;
  if (session >= 5 && session <= 8) return SessionType::Qualify;
  if (session == 9) return SessionType::Warmup;
  if (session >= 10 && session <= 13) return SessionType::Race;
  return SessionType::Unknown;
}

// Some neighbouring phases share one state, so the phase cannot be recovered from the result.
// Phases above 8 give Invalid.
SessionState lmu_session_state(std::uint8_t phase) {
  switch (phase) {
    case 0:
      return SessionState::GetInCar;
    case 1:
    case 2:
      return SessionState::Warmup;
    case 3:
    case 4:
      return SessionState::ParadeLaps;
    case 5:
    case 6:
      return SessionState::Racing;
    case 7:
      return SessionState::Cooldown;
    case 8:
      return SessionState::Checkered;
    default:
      return SessionState::Invalid;
  }
}

std::string_view lmu_cloud_cover_name(std::uint8_t clouds) {
  // The bounds check keeps a code past the table, such as 11, from reading outside it.
  return clouds < kCloudCover.size() ? kCloudCover[clouds] : std::string_view("Unknown");
}

SessionInfo lmu_build_session(const LmuData& data) {
  const LmuScoringInfo& info = data.scoring_info;
  const auto player = find_player(data);
  SessionInfo s;
  s.sessionType = lmu_session_type(info.session);
  s.sessionState = lmu_session_state(info.game_phase);

  const std::string track = fixed_cstr_to_string(info.track);
  const TrackNameParts parts = split_track_name(track);
  // The id keeps the full track name, while name and config come from its split parts.
  s.track.id = non_empty(track);
  s.track.name = parts.name;
  s.track.config = parts.layout;
  s.track.displayName = parts.displayName;
  s.track.length = static_cast<float>(info.lap_dist);

  WeatherInfo& w = s.weather;
  w.ambientTemp = static_cast<float>(info.ambient);
  w.trackTemp = static_cast<float>(info.track_temp);
  const LmuVec3 wind = info.wind;
  w.windSpeed = static_cast<float>(std::sqrt(wind.x * wind.x + wind.y * wind.y + wind.z * wind.z));
  // The direction is in degrees from -180 to 180, with 0 along +z and 90 along +x. In near-still
  // air the angle would be noise, so it is fixed at 0. The vertical part counts towards speed but
  // not direction.
  w.windDirection = w.windSpeed > 0.01f
                        ? static_cast<float>(std::atan2(wind.x, wind.z) * 57.29577951308232)
                        : 0.0f;
  w.rain = static_cast<float>(info.raining);
  w.trackWetness = static_cast<float>(info.wetness);
  w.description = std::string(lmu_cloud_cover_name(info.clouds));
  w.isWet = info.wetness > 0.1;

  // The game's own countdown wins. Otherwise the time is worked out from the session clock: an end
  // of 3600 and a current time of 600 leave 3000 seconds. If neither is usable, timeRemaining
  // stays unset.
  if (info.remaining > 0.0f) {
    s.timeRemaining = static_cast<double>(info.remaining);
  } else if (info.end_et > 0.0 && info.end_et > info.current_et) {
    s.timeRemaining = info.end_et - info.current_et;
  }
  if (info.max_laps > 0) s.lapsTotal = copy_of(info.max_laps);
  if (data.generic.game_version > 0) s.gameVersion = std::to_string(data.generic.game_version);
  // The player may be absent here, for example before telemetry has an entry for the flagged car.
  // Session data is still returned, with 0 laps completed.
  s.lapsCompleted = player ? player->scoring->laps : 0;
  s.flag = session_flag(data, player ? player->scoring : nullptr);
  s.carCount = static_cast<std::int32_t>(vehicle_count(data));
  s.isActive = info.in_realtime != 0;

  SessionProperties& p = s.properties;
  if (info.time_of_day > 0.0f) p.timeOfDaySeconds = copy_of(info.time_of_day);
  p.isFixedSetup = info.fixed_setup != 0;
  p.trackGripLevel = copy_of(info.grip);
  p.cloudCoverage = copy_of(info.clouds);
  if (info.track_limits_per_penalty != 0)
    p.trackLimitsStepsPerPenalty = copy_of(info.track_limits_per_penalty);
  if (info.track_limits_per_point != 0)
    p.trackLimitsStepsPerPoint = copy_of(info.track_limits_per_point);
  return s;
}

Driver lmu_empty_driver() { return Driver{}; }

// t may be null when the car has no telemetry entry. The model is then empty, and the car id has
// to come from the file and vehicle names.
Driver lmu_build_driver(const LmuData&, VehicleLookup& lookup, const LmuScoringEntry& s,
                        const LmuTelemetryEntry* t) {
  std::string model;
  if (t != nullptr) model = clean_vehicle_name(fixed_cstr_to_string(t->model)).value_or("");
  const std::string veh_filename = fixed_cstr_to_string(s.veh_filename);
  const std::string vehicle_name = fixed_cstr_to_string(s.vehicle_name);

  Driver d;
  d.id = std::to_string(s.id);
  d.name = fixed_cstr_to_string(s.driver);
  d.carIdx = s.id;
  d.car.id = lmu_car_id(veh_filename, vehicle_name, model);
  d.car.name = lmu_vehicle_name(lookup, t, veh_filename);
  d.car.carClass = non_empty(fixed_cstr_to_string(s.vehicle_class));
  d.isPlayer = s.is_player != 0;
  // The game's control codes: 0 local player, 1 local AI, 2 remote driver, 3 replay.
  d.isAi = s.control == 1;
  LMUDriverMeta meta;
  meta.vehicleModel = non_empty(model);
  meta.vehicleName = non_empty(vehicle_name);
  meta.vehFilename = non_empty(veh_filename);
  d.meta = DriverMeta{meta};
  return d;
}

// Searches only the used scoring slots and returns a default Driver for an unknown id, so the
// caller gets no separate sign of failure.
Driver lmu_build_driver_by_id(const LmuData& data, VehicleLookup& lookup, std::int32_t id) {
  const std::size_t n = vehicle_count(data);
  for (std::size_t i = 0; i < n; ++i) {
    const LmuScoringEntry& s = data.scoring[i];
    if (s.id == id) return lmu_build_driver(data, lookup, s, find_telemetry(data, id));
  }
  return lmu_empty_driver();
}

Standings lmu_build_standings(const LmuData& data, VehicleLookup& lookup,
                              std::uint64_t updated_at_ms) {
  const std::size_t n = vehicle_count(data);
  const double track_length = data.scoring_info.lap_dist;
  Standings out;
  const auto flagged = find_flagged_slot(data);
  // playerIdx holds a vehicle id, not an array index, and is -1 when no car is flagged. Looking up
  // the slot rather than using find_player means the player is reported even without telemetry.
  out.playerIdx = flagged ? data.scoring[*flagged].id : -1;
  out.drivers.reserve(n);
  out.standings.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const LmuScoringEntry& s = data.scoring[i];
    const LmuTelemetryEntry* t = find_telemetry(data, s.id);
    out.drivers.push_back(lmu_build_driver(data, lookup, s, t));
    DriverStanding st;
    st.driverId = std::to_string(s.id);
    st.carIdx = s.id;
    st.position = s.place;
    st.lap = s.laps;
    st.lapsCompleted = s.laps;
    st.lastLapTime = positive(s.last_lap);
    st.bestLapTime = positive(s.best_lap);
    st.gapToLeader = copy_of(s.time_behind_leader);
    st.gapAhead = copy_of(s.time_behind_next);
    st.estTime = copy_of(s.estimated_lap_time);
    st.trackPct = track_length > 0.0 ? static_cast<float>(s.lap_dist / track_length) : 0.0f;
    // Speed and compound exist only in telemetry, so a car without an entry keeps the defaults.
    if (t != nullptr) {
      const LmuVec3 v = t->local_velocity;
      st.speed = static_cast<float>(std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z));
      st.tireCompound = copy_of(t->front_compound_index);
    }
    st.inPits = s.in_pits != 0;
    st.pitStops = s.pit_stops;
    st.onTrack = s.in_pits == 0;
    st.hasFinished = s.finish == 1;
    st.dnf = s.finish == 2;
    st.dsq = s.finish == 3;
    out.standings.push_back(std::move(st));
  }
  // Only standings is sorted; drivers stays in slot order. Match the two by carIdx or driverId,
  // not by index.
  sort_standings_by_position(out.standings);
  // After sorting, the next entry is the car behind, so its gapAhead is this car's gapBehind: if
  // second place is 1.5 s back, the leader gets 1.5. The last car gets none, and the loop bound
  // also copes with an empty list.
  for (std::size_t i = 0; i + 1 < out.standings.size(); ++i) {
    out.standings[i].gapBehind = out.standings[i + 1].gapAhead;
  }
  // The leader is the first slot with place 1. If there is none, leaderIdx keeps its default.
  for (std::size_t i = 0; i < n; ++i) {
    if (data.scoring[i].place == 1) {
      out.leaderIdx = data.scoring[i].id;
      break;
    }
  }
  out.updatedAt = updated_at_ms;
  return out;
}

// Without a player the result still has sector 1 and defaults elsewhere; even a given setup is not
// copied in.
SimExtras lmu_build_extras(const LmuData& data, const std::optional<LmuSetupName>& setup) {
  RF2Extras x;
  x.currentSector = 1;
  const auto player = find_player(data);
  if (player) {
    const LmuScoringEntry& s = *player->scoring;
    const LmuTelemetryEntry& t = *player->telemetry;
    // The pit lane bit shares this field with the zero-based sector, so it is cleared before
    // adding 1: a raw sector of 1 gives 2, in the pit lane or not.
    x.currentSector =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(t.current_sector) & ~kPitLaneBit) + 1;
    // The running lap's time is preferred, with the last lap's as the fallback until it exists.
    if (s.cur_s1 > 0.0) {
      x.sector1Time = copy_of(s.cur_s1);
    } else if (s.last_s1 > 0.0) {
      x.sector1Time = copy_of(s.last_s1);
    }
    // The second split is counted from the start of the lap, so the first is subtracted: 65 - 30
    // gives 35 s. Clamping the first split at 0 stops a negative value from lengthening the
    // sector.
    if (s.cur_s2 > 0.0) {
      x.sector2Time = s.cur_s2 - std::max(copy_of(s.cur_s1), 0.0);
    } else if (s.last_s2 > 0.0) {
      x.sector2Time = s.last_s2 - std::max(copy_of(s.last_s1), 0.0);
    }
    // Sector 3 is what remains of the lap after the second split: 95 - 65 gives 30 s. Both times
    // must be set.
    if (s.last_lap > 0.0 && s.last_s2 > 0.0) x.sector3Time = s.last_lap - s.last_s2;
    x.sector1Best = positive(s.best_s1);
    if (s.best_s2 > 0.0) x.sector2Best = s.best_s2 - std::max(copy_of(s.best_s1), 0.0);
    if (s.best_lap > 0.0 && s.best_s2 > 0.0) x.sector3Best = s.best_lap - s.best_s2;
    x.antiStallActive = t.anti_stall != 0;
    // The boost motor reports 1 whenever it is idle; only propulsion is push-to-pass.
    x.pushToPassActive = t.boost_motor_state == kBoostPropulsion;
    x.energyMode = s.energy_mode;
    if (setup) {
      x.setupName = setup->name;
      x.setupFilePath = setup->path;
    }
    x.isReplay = s.control == 3;
  }
  return SimExtras{x};
}

}  // namespace sim_bridge::lmu
