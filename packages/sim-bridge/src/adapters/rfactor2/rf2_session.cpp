/*
 * Translates the scoring part of a snapshot into session, driver, standings and extras records.
 * Numeric game codes become enums, and times that are not positive become empty values. Standings
 * are filled car by car, sorted by position, and then given the gap to the car behind, which can
 * be read only from sorted neighbours. Session and extras both look up the player's car first and
 * fall back to defaults where it is missing.
 */
#include <algorithm>
#include <cmath>
#include <string>

#include "sim_bridge/adapters/common/standings_order.hpp"
#include "sim_bridge/adapters/rfactor2/rf2_translate.hpp"

namespace sim_bridge::rf2 {
namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr std::uint8_t kBlueFlag = 6;

std::optional<std::string> non_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Zero, negative numbers and NaN all come back empty, since NaN fails the comparison too.
std::optional<double> positive(double value) {
  if (value > 0.0) return value;
  return std::nullopt;
}

// The order of the tests is the priority. A player who has finished gets the chequered flag even
// while the yellow state is 3, and blue outranks yellow and red.
FlagState session_flag(const Rf2Session& session, const Rf2CarScoring* player) {
  if (player && player->finish_status == 1) return FlagState::Checkered;
  if (player && player->flag == kBlueFlag) return FlagState::Blue;
  const std::int8_t yellow = session.yellow_flag_state;
  if (yellow >= 1 && yellow <= 6) return FlagState::FullCourseYellow;
  if (yellow == 7) return FlagState::Red;
  // Green needs a clear player flag or no player at all; a player flag that is neither 0 nor blue
  // ends as None.
  if (!player || player->flag == 0) return FlagState::Green;
  return FlagState::None;
}

}  // namespace

SessionType rf2_session_type(std::int32_t session) {
  if (session == 0) return SessionType::OfflineTesting;
  if (session >= 1 && session <= 4) return SessionType::Practice;
  if (session >= 5 && session <= 8) return SessionType::Qualify;
  if (session == 9) return SessionType::Warmup;
  if (session >= 10 && session <= 13) return SessionType::Race;
  return SessionType::Unknown;
}

// Several phases fold into one state, so the game phase cannot be recovered from the result.
SessionState rf2_session_state(std::uint8_t game_phase) {
  switch (game_phase) {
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

SessionInfo rf2_default_session() { return SessionInfo{}; }

SessionInfo rf2_build_session(const Rf2Snapshot& snapshot) {
  SessionInfo info;
  if (!snapshot.scoring) return info;
  const Rf2Session& s = snapshot.scoring->session;
  info.sessionType = rf2_session_type(s.session);
  info.sessionState = rf2_session_state(s.game_phase);
  // The id keeps the unsplit track name, while the parts split from it below serve as name, layout
  // and display name.
  info.track.id = non_empty(s.track_name);
  TrackNameParts parts = split_track_name(s.track_name);
  info.track.name = std::move(parts.name);
  info.track.config = std::move(parts.layout);
  info.track.displayName = std::move(parts.displayName);
  info.track.length = static_cast<float>(s.lap_dist);

  WeatherInfo& w = info.weather;
  w.ambientTemp = static_cast<float>(s.ambient_temp);
  w.trackTemp = static_cast<float>(s.track_temp);
  // The speed includes the vertical component; the direction below uses x and z alone.
  const double speed = std::sqrt(s.wind.x * s.wind.x + s.wind.y * s.wind.y + s.wind.z * s.wind.z);
  w.windSpeed = static_cast<float>(speed);
  // In near-still air the angle would be noise, so it is reported as 0. Otherwise it is measured
  // from the z axis in degrees, between -180 and 180: x = 1 with z = 0 gives 90.
  w.windDirection = w.windSpeed > 0.01
                        ? static_cast<float>(std::atan2(s.wind.x, s.wind.z) * kDegreesPerRadian)
                        : 0.0f;
  w.rain = static_cast<float>(s.raining);
  w.trackWetness = static_cast<float>(s.avg_path_wetness);
  w.isWet = s.avg_path_wetness > 0.1;

  // Set only while a positive end time lies ahead, so the remainder cannot be negative: an end at
  // 3600 s and a clock at 600 s leave 3000 s.
  if (s.end_et > 0.0 && s.end_et > s.current_et) info.timeRemaining = s.end_et - s.current_et;
  if (s.max_laps > 0) info.lapsTotal = s.max_laps;
  const Rf2Player player = rf2_find_player(snapshot);
  info.lapsCompleted = player.scoring ? player.scoring->total_laps : 0;
  info.flag = session_flag(s, player.scoring);
  info.carCount = static_cast<std::int32_t>(snapshot.scoring->cars.size());
  info.isActive = s.in_realtime != 0;
  return info;
}

Driver rf2_build_driver(const Rf2CarScoring& car) {
  Driver d;
  d.id = std::to_string(car.id);
  d.name = car.driver_name;
  d.carIdx = car.id;
  d.team = car.pit_group;
  // An empty vehicle name gives no id, while car.name below takes the same text as it is.
  d.car.id = non_empty(car.vehicle_name);
  d.car.name = car.vehicle_name;
  d.car.carClass = non_empty(car.vehicle_class);
  d.isPlayer = car.is_player != 0;
  // Control 1 is the local AI; 2 is a human on another machine.
  d.isAi = car.control == kControlAi;
  d.meta = DriverMeta{RF2DriverMeta{non_empty(car.vehicle_name)}};
  return d;
}

Driver rf2_empty_driver() { return Driver{}; }

// An unknown id or missing scoring yields a default Driver, not an error, so the caller has to
// recognise that value itself.
Driver rf2_driver_by_id(const Rf2Snapshot& snapshot, std::int32_t id) {
  if (!snapshot.scoring) return rf2_empty_driver();
  for (const Rf2CarScoring& car : snapshot.scoring->cars) {
    if (car.id == id) return rf2_build_driver(car);
  }
  return rf2_empty_driver();
}

Standings rf2_build_standings(const Rf2Snapshot& snapshot, std::uint64_t updated_at_ms) {
  Standings out;
  out.updatedAt = updated_at_ms;
  if (!snapshot.scoring) {
    // Without scoring the caller's time stamp is dropped, so an empty result does not look freshly
    // updated.
    out.updatedAt = 0;
    return out;
  }
  const Rf2ScoringCopy& sc = *snapshot.scoring;
  const double lap_length = sc.session.lap_dist;
  out.drivers.reserve(sc.cars.size());
  out.standings.reserve(sc.cars.size());
  for (const Rf2CarScoring& car : sc.cars) {
    out.drivers.push_back(rf2_build_driver(car));
    // Scoring may list a car that telemetry lacks. The pointer is then null, and speed and
    // compound keep their defaults.
    const Rf2CarTelemetry* t = rf2_telemetry_of(snapshot, car.id);
    DriverStanding st;
    st.driverId = std::to_string(car.id);
    st.carIdx = car.id;
    st.position = car.place;
    // Both fields take the completed lap count, so st.lap is not the number of the lap being
    // driven.
    st.lap = st.lapsCompleted = car.total_laps;
    st.lastLapTime = positive(car.last_lap);
    st.bestLapTime = positive(car.best_lap);
    st.gapToLeader = car.time_behind_leader;
    st.gapAhead = car.time_behind_next;
    st.estTime = car.est_lap_time;
    st.trackPct = lap_length > 0.0 ? static_cast<float>(car.lap_dist / lap_length) : 0.0f;
    if (t) {
      const Rf2Vec3& v = t->local_velocity;
      st.speed = static_cast<float>(std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z));
      st.tireCompound = t->front_compound_index;
    }
    st.inPits = car.in_pits != 0;
    st.onTrack = car.in_pits == 0;
    st.pitStops = car.num_pitstops;
    // These three flags test one status value, so at most one of them is true.
    st.hasFinished = car.finish_status == 1;
    st.dnf = car.finish_status == 2;
    st.dsq = car.finish_status == 3;
    out.standings.push_back(std::move(st));
  }
  sort_standings_by_position(out.standings);
  // Relies on the sort above: if second place is 1.4 s behind the leader, the leader's gapBehind
  // becomes 1.4. Writing i + 1 < size() keeps an empty list from wrapping around, as size() - 1
  // would. The last car has nobody behind it and keeps its default.
  for (std::size_t i = 0; i + 1 < out.standings.size(); ++i) {
    out.standings[i].gapBehind = out.standings[i + 1].gapAhead;
  }
  for (const Rf2CarScoring& car : sc.cars) {
    if (car.place == 1) {
      out.leaderIdx = car.id;
      break;
    }
  }
  out.playerIdx = rf2_find_player(snapshot).id;
  return out;
}

RF2Extras rf2_default_extras() { return RF2Extras{}; }

RF2Extras rf2_build_extras(const Rf2Snapshot& snapshot) {
  RF2Extras x;
  const Rf2Player player = rf2_find_player(snapshot);
  // The pit lane bit is cleared before the shift from a zero-based to a one-based sector, so
  // sector 0 reads as 1 whether or not the bit is set. Without telemetry the answer is also 1.
  x.currentSector =
      player.telemetry
          ? static_cast<std::int32_t>(static_cast<std::uint32_t>(player.telemetry->current_sector) &
                                      ~tcar::kPitLaneBit) +
                1
          : 1;
  x.antiStallActive = snapshot.extended && snapshot.extended->auto_clutch != 0;
  const Rf2CarScoring* s = player.scoring;
  if (!s) return x;
  // The running lap's time is preferred, and the previous lap's fills in until there is one.
  if (s->cur_sector1 > 0.0) {
    x.sector1Time = s->cur_sector1;
  } else if (s->last_sector1 > 0.0) {
    x.sector1Time = s->last_sector1;
  }
  if (s->cur_sector2 > 0.0) {
    // The sector 2 value counts from the start of the lap, so sector 1 is taken off: 62.5 less
    // 30.0 gives 32.5. The clamp stops a negative sector 1 from lengthening the result.
    x.sector2Time = s->cur_sector2 - std::max(s->cur_sector1, 0.0);
  } else if (s->last_sector2 > 0.0) {
    x.sector2Time = s->last_sector2 - std::max(s->last_sector1, 0.0);
  }
  // What remains of the lap after the first two sectors: 95.0 less 62.5 gives 32.5.
  if (s->last_lap > 0.0 && s->last_sector2 > 0.0) x.sector3Time = s->last_lap - s->last_sector2;
  x.sector1Best = positive(s->best_sector1);
  if (s->best_sector2 > 0.0) x.sector2Best = s->best_sector2 - std::max(s->best_sector1, 0.0);
  if (s->best_sector2 > 0.0 && s->best_lap > 0.0) x.sector3Best = s->best_lap - s->best_sector2;
  x.isReplay = s->control == kControlReplay;
  return x;
}

}  // namespace sim_bridge::rf2
