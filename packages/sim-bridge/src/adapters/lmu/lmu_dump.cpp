/*
 * Renders one snapshot as readable log lines, so the raw values the game publishes can be compared
 * with what the bridge makes of them. The adapter asks whether a query's number is due and, if so,
 * logs the returned lines one by one. The lines go from general to particular: paths, counters and
 * session, then the player's car with its wheels, then a few other cars and the size of the
 * vehicle lookup. Nothing here changes the snapshot or keeps state between calls.
 */
#include "sim_bridge/adapters/lmu/lmu_dump.hpp"

#include <spdlog/fmt/fmt.h>

#include <cmath>

#include "sim_bridge/adapters/lmu/lmu_text.hpp"
#include "sim_bridge/adapters/lmu/lmu_translate.hpp"

namespace sim_bridge::lmu {

// Handles the values that have no digits first, so their spelling is fixed here and not left to
// the formatter. Otherwise the value is rounded to the given number of decimals: 3.14159 with 2
// digits gives "3.14". A NaN loses its sign, an infinity keeps it.
std::string lmu_fixed(double value, int digits) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return fmt::format("{:.{}f}", value, digits);
}

// Numbers start at 0, so these are the 1st, 61st and 241st queries. Later ones never match until
// the 32-bit counter wraps, which keeps the log short.
bool lmu_dump_due(std::uint32_t number) { return number == 0 || number == 60 || number == 240; }

// Gives at most 20 lines: 5 for the session, 11 for the player, up to 3 for other cars and 1 for
// the lookup. Without a player one line replaces the 11.
std::vector<std::string> lmu_shm_dump_lines(std::uint32_t number, const LmuData& data,
                                            std::optional<std::size_t> lookup_entries) {
  using T = std::string;
  auto text = [](const auto& field) { return fixed_cstr_to_string(field); };
  auto f = lmu_fixed;
  const LmuGeneric& g = data.generic;
  const LmuPaths& p = data.paths;
  const LmuScoringInfo& i = data.scoring_info;
  // Starts each line with the same mark, such as "[shm dump #60] ", so the lines of one dump can
  // be found together among other log output.
  const T head = fmt::format("[shm dump #{}] ", number);
  std::vector<T> out;

  out.push_back(head + fmt::format("PATHS — user_data: '{}', plugins_folder: '{}', "
                                   "player_profile: '{}', custom_vars: '{}'",
                                   text(p.user_data), text(p.plugins_folder),
                                   text(p.player_profile), text(p.custom_vars)));
  // The unary plus passes a promoted copy of the field to the formatter. A char-sized or bool
  // field then prints as a number: a char holding 3 gives 3 and not a control character. Keep it
  // when adding integer fields.
  out.push_back(head + fmt::format("GENERIC — game_version: {}, ffb_torque: {}, events: telem={}, "
                                   "scoring={}, session_start={}, session_end={}, enter_rt={}, "
                                   "exit_rt={}",
                                   +g.game_version, f(g.ffb_torque, 2), +g.events[kEventTelemetry],
                                   +g.events[kEventScoring], +g.events[kEventSessionStart],
                                   +g.events[kEventSessionEnd], +g.events[kEventEnterRealtime],
                                   +g.events[kEventExitRealtime]));
  out.push_back(head + fmt::format("SESSION — track: '{}', session: {}, game_phase: {}, "
                                   "in_realtime: {}, vehicles: {}, max_laps: {}, lap_dist: {}, "
                                   "current_et: {}, end_et: {}",
                                   text(i.track), +i.session, +i.game_phase, +i.in_realtime,
                                   +i.vehicles, +i.max_laps, f(i.lap_dist, 1), f(i.current_et, 1),
                                   f(i.end_et, 1)));
  out.push_back(head + fmt::format("SESSION — player_name: '{}', plr_file: '{}', server: '{}', "
                                   "raining: {}, ambient: {}°, track: {}°, wetness: {}",
                                   text(i.player_name), text(i.plr_file), text(i.server),
                                   f(i.raining, 2), f(i.ambient, 1), f(i.track_temp, 1),
                                   f(i.wetness, 2)));
  // The cloud value is printed raw beside its name, so the log still shows the number when the
  // name says little.
  out.push_back(head + fmt::format("SESSION RULES - remaining: {}, time_of_day: {}, fixed_setup: "
                                   "{}, grip: {}, clouds: {} ({}), track_limits: {}/{}",
                                   f(i.remaining, 1), f(i.time_of_day, 1), +i.fixed_setup, +i.grip,
                                   +i.clouds, lmu_cloud_cover_name(i.clouds),
                                   +i.track_limits_per_penalty, +i.track_limits_per_point));

  const auto player = find_player(data);
  if (player) {
    const LmuScoringEntry& s = *player->scoring;
    const LmuTelemetryEntry& t = *player->telemetry;
    out.push_back(head + fmt::format("PLAYER SCORING[{}] — driver: '{}', vehicle_name: '{}', "
                                     "class: '{}', veh_filename: '{}', pit_group: '{}', "
                                     "upgrade_pack: '{}'",
                                     player->slot, text(s.driver), text(s.vehicle_name),
                                     text(s.vehicle_class), text(s.veh_filename), text(s.pit_group),
                                     text(s.upgrade_pack)));
    out.push_back(head + fmt::format("PLAYER SCORING — place: {}, laps: {}, sector: {}, in_pits: "
                                     "{}, pit_state: {}, finish: {}, control: {}, is_player: {}, "
                                     "steam_id: {}",
                                     +s.place, +s.laps, +s.sector, +s.in_pits, +s.pit_state,
                                     +s.finish, +s.control, +s.is_player, +s.steam_id));
    out.push_back(head + fmt::format("PLAYER SCORING — best_lap: {}, last_lap: {}, best_s1: {}, "
                                     "best_s2: {}, last_s1: {}, last_s2: {}, lap_dist: {}",
                                     f(s.best_lap, 3), f(s.last_lap, 3), f(s.best_s1, 3),
                                     f(s.best_s2, 3), f(s.last_s1, 3), f(s.last_s2, 3),
                                     f(s.lap_dist, 1)));
    // The speed below is the length of this vector, so the signs of its parts don't matter: (3, 0,
    // 4) gives 5.0. It is printed in m/s, without conversion to km/h.
    const LmuVec3 v = t.local_velocity;
    out.push_back(head + fmt::format("PLAYER TELEM — vehicle_name: '{}', gear: {}, rpm: {}, "
                                     "max_rpm: {}, speed: {} m/s, fuel: {}/{}",
                                     text(t.vehicle_name), +t.gear, f(t.rpm, 0), f(t.max_rpm, 0),
                                     f(std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z), 1),
                                     f(t.fuel, 2), f(t.fuel_capacity, 1)));
    out.push_back(head +
                  fmt::format("PLAYER LMU - model: '{}', battery: {}, state_of_charge: {}%, "
                              "virtual_energy: {}, regen: {}kW, invalid: {}, abs: {}, tc: {}",
                              text(t.model), f(t.battery, 3), f(t.state_of_charge, 1),
                              f(t.virtual_energy, 3), f(t.regen, 1), +t.invalid, +t.abs, +t.tc));
    out.push_back(head + fmt::format("PLAYER TELEM — throttle: {}, brake: {}, steering: {}, "
                                     "clutch: {}, water_temp: {}, oil_temp: {}",
                                     f(t.throttle, 2), f(t.brake, 2), f(t.steering, 2),
                                     f(t.clutch, 2), f(t.water_temp, 1), f(t.oil_temp, 1)));
    out.push_back(head + fmt::format("PLAYER TELEM — front_compound: '{}', rear_compound: '{}', "
                                     "delta_best: {}, front_ride_h: {}, rear_ride_h: {}, drag: {}, "
                                     "front_df: {}, rear_df: {}",
                                     text(t.front_compound), text(t.rear_compound),
                                     f(t.delta_best, 3), f(t.front_ride_h, 4), f(t.rear_ride_h, 4),
                                     f(t.drag, 2), f(t.front_df, 2), f(t.rear_df, 2)));
    // Indexed by position in the wheel array, so the names must keep the array's order: front
    // left, front right, rear left, rear right.
    static constexpr const char* kWheelNames[4] = {"FL", "FR", "RL", "RR"};
    for (std::size_t w = 0; w < 4; ++w) {
      const LmuWheel& wheel = t.wheels[w];
      // The three temperatures are printed as stored, with K as their unit and no conversion, so
      // they can't be compared directly with values in Celsius.
      out.push_back(head + fmt::format("WHEEL {} — pressure: {}, wear: {}, temp: [{},{},{}]K, "
                                       "brake_temp: {}, grip: {}, load: {}, surface: '{}', flat: "
                                       "{}, camber: {}",
                                       kWheelNames[w], f(wheel.pressure, 1), f(wheel.wear, 3),
                                       f(wheel.temp[0], 1), f(wheel.temp[1], 1),
                                       f(wheel.temp[2], 1), f(wheel.brake_temp, 1),
                                       f(wheel.grip, 3), f(wheel.load, 0), text(wheel.surface),
                                       +wheel.flat, f(wheel.camber, 3)));
    }
  } else {
    out.push_back(head + fmt::format("No player found among {} vehicles", vehicle_count(data)));
  }

  // Bounds the walk over the scoring array to the slots in use.
  const std::size_t n = vehicle_count(data);
  // Counts cars printed, not slots visited. With the player in slot 0 of 20, slots 1, 2 and 3 are
  // printed and the walk stops. With fewer other cars it ends at the vehicle count.
  int others = 0;
  for (std::size_t slot = 0; slot < n && others < 3; ++slot) {
    const LmuScoringEntry& s = data.scoring[slot];
    // A car flagged as a player is skipped before it is counted, so it doesn't use up one of the
    // three places.
    if (s.is_player != 0) continue;
    ++others;
    // The number in brackets is the index in the scoring array, which is separate from the car's
    // place in the race, printed later in the line.
    out.push_back(head + fmt::format("OTHER[{}] — driver: '{}', vehicle_name: '{}', "
                                     "veh_filename: '{}', class: '{}', place: {}, control: {}",
                                     slot, text(s.driver), text(s.vehicle_name),
                                     text(s.veh_filename), text(s.vehicle_class), +s.place,
                                     +s.control));
  }
  // An empty optional means the caller couldn't read the lookup, and the line is left out. A
  // lookup that was read but holds nothing still prints "0 entries", so the two cases can be told
  // apart.
  if (lookup_entries) {
    out.push_back(head + fmt::format("Vehicle lookup: {} entries loaded", *lookup_entries));
  }
  return out;
}

}  // namespace sim_bridge::lmu
