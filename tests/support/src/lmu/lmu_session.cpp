/*
 * Simulates a field of cars on a circular track and writes the result into the image. Each
 * unpaused step adds one time slice to every car's progress_s, the seconds spent in its current
 * lap, and speed, sectors, distance and race order are worked out from that. A finished lap first
 * waits in pending for some frames, so the scoring fields trail the telemetry ones until
 * apply_pending makes it official. write reads this state without changing it.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "test_kit/lmu/lmu_game.hpp"

namespace test_kit::lmu {
namespace {

constexpr double kCorners = 3.0;  // one slow corner per sector
constexpr double kTwoPi = 2.0 * std::numbers::pi;

const char* const kDrivers[] = {"Alex Pace", "Bea Fold", "Cho Apex",  "Dana Kerb",
                                "Eli Drift", "Fay Slip", "Gus Draft", "Hana Brake"};

}  // namespace

// Puts the prefix in front of the default names, so games started under different prefixes don't
// share objects.
LmuObjectNames LmuObjectNames::with_prefix(std::string_view prefix) {
  LmuObjectNames n;
  const std::string p(prefix);
  n.data = p + n.data;
  n.data_event = p + n.data_event;
  n.lock_data = p + n.lock_data;
  n.lock_event = p + n.lock_event;
  return n;
}

LmuSession::LmuSession(LmuScript script)
    : script_(std::move(script)), paused_(script_.start_paused) {
  // lap_time_for indexes up to size() - 1, so the list must hold at least one entry.
  if (script_.player_lap_seconds.empty()) script_.player_lap_seconds = {90.0};
  // The count is settled before the slot, which depends on it: 3 cars with slot 7 gives slot 2. At
  // least one car must remain because the player's car is indexed without a check.
  script_.cars = std::clamp<std::size_t>(script_.cars, 1, kMaxSlots);
  script_.player_slot = std::min(script_.player_slot, script_.cars - 1);
  if (script_.rate_hz <= 0.0) script_.rate_hz = 60.0;
  // Scripts from the caller are kept and just the missing ones are made up. With a first player
  // lap of 90 s, car 0 gets 90.5 s and car 1 gets 91 s.
  for (std::size_t c = script_.car_scripts.size(); c < script_.cars; ++c) {
    LmuCarScript car;
    car.driver = kDrivers[c % std::size(kDrivers)];
    car.vehicle_name = "Pacefold Racing #" + std::to_string(c + 1);
    car.veh_filename = "PF_HYP_" + std::to_string(c + 1) + ".veh";
    car.model = c == script_.player_slot ? "Pacefold P1" : "Pacefold P1 Customer";
    car.lap_seconds = script_.player_lap_seconds.front() + 0.5 * static_cast<double>(c + 1);
    script_.car_scripts.push_back(std::move(car));
  }
  cars_.resize(script_.cars);
  for (std::size_t c = 0; c < script_.cars; ++c) {
    cars_[c].script = script_.car_scripts[c];
    // Ids run 10, 13, 16, so an id differs from its car's slot. With three cars next_vehicle_id_
    // becomes 19, which change_car hands out next.
    cars_[c].id = 10 + 3 * static_cast<std::int32_t>(c);
  }
  next_vehicle_id_ = 10 + 3 * static_cast<std::int32_t>(script_.cars);
  reset_cars();
}

void LmuSession::reset_cars() {
  current_et_ = 0.0;
  for (std::size_t c = 0; c < cars_.size(); ++c) {
    Car& car = cars_[c];
    const LmuCarScript keep = car.script;
    const std::int32_t id = car.id;
    // Wipes laps, bests and any waiting lap in one go. The script and id saved above go back in,
    // so the same cars remain after a session change.
    car = Car{};
    car.script = keep;
    car.id = id;
    car.lap_length_s = lap_time_for(c, 0);
    // The field starts spread out ahead of the player, who starts on the line.
    if (c != script_.player_slot) {
      // Car 1 with a 91 s lap starts 91 * 0.03 * 2 = 5.46 s into it.
      car.progress_s = car.lap_length_s * 0.03 * static_cast<double>(c + 1);
    }
  }
  completed_.clear();
}

// Rivals run one fixed lap time. The player takes the entry for the zero-based lap and stays on
// the last one when the list runs out: with {90, 88}, lap 0 takes 90 s, and laps 1 and 5 both take
// 88 s.
double LmuSession::lap_time_for(std::size_t car, std::int32_t lap) const {
  if (car != script_.player_slot) return cars_[car].script.lap_seconds;
  const auto& laps = script_.player_lap_seconds;
  const auto i = std::min<std::size_t>(static_cast<std::size_t>(std::max(lap, 0)), laps.size() - 1);
  return laps[i];
}

std::int32_t LmuSession::player_id() const { return cars_[script_.player_slot].id; }
std::int32_t LmuSession::player_lap_number() const { return cars_[script_.player_slot].lap + 1; }
std::int32_t LmuSession::player_laps_in_scoring() const {
  return cars_[script_.player_slot].scoring_laps;
}

// Turns time within the lap into metres. The sine term is the integral of the cosine used for
// speed in advance, so position and speed agree. It is zero at both ends of the lap, so a lap
// covers exactly the track length. A corner_depth below 1 keeps the distance rising.
double LmuSession::distance(const Car& car) const {
  const double u = std::clamp(car.progress_s / car.lap_length_s, 0.0, 1.0);
  return script_.track_length_m *
         (u + script_.corner_depth * std::sin(kTwoPi * kCorners * u) / (kTwoPi * kCorners));
}

void LmuSession::advance(Car& car, std::size_t index, double dt) {
  car.progress_s += dt;
  // A loop, because one dt can cross the line more than once when laps are very short.
  while (car.progress_s >= car.lap_length_s) {
    const double length = car.lap_length_s;
    // pending holds a single lap, so the earlier one must be scored before it is overwritten.
    if (car.pending_frames >= 0) apply_pending(car, index);  // two laps inside the delay
    // A 90 s lap is recorded as two sectors of 30 s; the third is what remains.
    car.pending = LmuLapRecord{car.lap + 1, length, length / 3.0, length / 3.0};
    car.pending_frames = script_.scoring_delay_frames;
    car.progress_s -= length;
    car.lap += 1;
    // progress_s now holds the time since the line, so the start falls on the crossing and not on
    // the frame: at 90.01 s with 0.01 s left over, the lap began at 90.00 s.
    car.lap_start = current_et_ - car.progress_s;
    car.lap_length_s = lap_time_for(index, car.lap);
    car.cur_s1 = car.cur_s2 = 0.0;
    // A stop is counted at the end of the lap in which enter_pits was called; until then the car
    // shows as in the pits.
    if (car.in_pits) {
      car.in_pits = false;
      car.pit_stops += 1;
    }
    // Kept beside the waiting lap, because invalid is cleared for the new lap before scoring
    // catches up.
    car.pending_valid = !car.invalid;
    car.invalid = false;
    car.fuel = std::max(0.0, car.fuel - 2.5);
  }
  // Zero means the split isn't reached yet, so it is set once per lap. The value is the exact
  // third and not the frame time: a 90 s lap gives 30 here and 60 for cur_s2, which counts from
  // the lap start.
  if (car.cur_s1 == 0.0 && car.progress_s >= car.lap_length_s / 3.0) {
    car.cur_s1 = car.lap_length_s / 3.0;
  }
  if (car.cur_s2 == 0.0 && car.progress_s >= 2.0 * car.lap_length_s / 3.0) {
    car.cur_s2 = 2.0 * car.lap_length_s / 3.0;
  }
  const double u = car.progress_s / car.lap_length_s;
  const double average = script_.track_length_m / car.lap_length_s;
  // For 5000 m in 100 s with a depth of 0.5 the average is 50 m/s: the car does 75 m/s at the line
  // and 25 m/s at u = 1/6, the middle of the first sector.
  const double speed = average * (1.0 + script_.corner_depth * std::cos(kTwoPi * kCorners * u));
  // Needs the speed of the previous frame, so it must come before the new speed is stored.
  car.accel_long = dt > 0.0 ? (speed - car.speed) / dt : 0.0;
  car.speed = speed;
}

void LmuSession::apply_pending(Car& car, std::size_t index) {
  // A negative count means no lap is waiting.
  car.pending_frames = -1;
  car.scoring_laps = car.pending.lap;
  car.last_s1 = car.pending.s1;
  // Sector two is published as a running total: two sectors of 30 s give 60 s.
  car.last_s2 = car.pending.s1 + car.pending.s2;
  car.last_lap = car.pending.lap_seconds;
  // A best of zero means none has been set. An invalid lap still becomes the last lap but can't
  // become the best, and the best splits are those of the best lap, not the fastest of each.
  if (car.pending_valid && (car.best_lap <= 0.0 || car.last_lap < car.best_lap)) {
    car.best_lap = car.last_lap;
    car.best_s1 = car.last_s1;
    car.best_s2 = car.last_s2;
  }
  if (index == script_.player_slot) {
    completed_.push_back(car.pending);
    // The race ends when scoring shows the last lap, not when the car crosses the line. A lap
    // limit of zero or less leaves it open.
    if (script_.laps > 0 && car.scoring_laps >= script_.laps) car.finished = true;
  }
}

void LmuSession::step(LmuImage& image) {
  if (!paused_) {
    const double dt = 1.0 / script_.rate_hz;
    current_et_ += dt;
    for (std::size_t c = 0; c < cars_.size(); ++c) advance(cars_[c], c, dt);
    // Cleared once used, so resuming later doesn't pause again at the same time.
    if (pause_at_ && current_et_ >= *pause_at_) {
      paused_ = true;
      pause_at_.reset();
    }
  }
  for (std::size_t c = 0; c < cars_.size(); ++c) {
    Car& car = cars_[c];
    // Runs after advance, so the frame of the crossing counts too. With a delay of 2 the count
    // goes to 1 in that frame and 0 in the next, and the lap is scored in the one after; with a
    // delay of 0 it is scored at once. Waiting laps count down even while paused.
    if (car.pending_frames > 0) {
      car.pending_frames -= 1;
    } else if (car.pending_frames == 0) {
      apply_pending(car, c);
    }
  }
  // The counters rise while paused as well, so a reader keeps seeing new frames although session
  // time stands still.
  frames_ += 1;
  telem_events_ += 1;
  scoring_events_ += 1;
  write(image);
}

void LmuSession::enter_pits() { cars_[script_.player_slot].in_pits = true; }

void LmuSession::track_limits() {
  Car& car = cars_[script_.player_slot];
  // The step count carries on from lap to lap, while the invalid mark lasts until the next
  // crossing of the line.
  car.track_limit_steps = static_cast<std::uint8_t>(car.track_limit_steps + 1);
  car.invalid = true;
}

void LmuSession::change_session(std::int32_t kind) {
  script_.session = kind;
  // The start counter tells a reader that a new session began; it and the frame counters aren't
  // reset with the cars.
  session_start_events_ += 1;
  reset_cars();
}

void LmuSession::change_car(const LmuCarScript& car) {
  Car& player = cars_[script_.player_slot];
  const double lap_seconds = player.script.lap_seconds;
  // Copied before the script is replaced, since an empty driver or class in the new script falls
  // back to the old one. The lap time of the old script is kept whatever the new one says.
  const LmuCarScript old = player.script;
  player.script = car;
  player.script.lap_seconds = lap_seconds;
  if (player.script.driver.empty()) player.script.driver = old.driver;
  if (player.script.vehicle_class.empty()) player.script.vehicle_class = old.vehicle_class;
  // A fresh id makes the swap visible to a reader that tracks cars by id.
  player.id = next_vehicle_id_++;
  // A new car starts from the garage: its own laps and bests begin again.
  player.lap = 0;
  player.scoring_laps = 0;
  player.lap_start = current_et_;
  player.progress_s = 0.0;
  player.cur_s1 = player.cur_s2 = 0.0;
  player.last_s1 = player.last_s2 = player.last_lap = 0.0;
  player.best_s1 = player.best_s2 = player.best_lap = 0.0;
  // Drops a lap still waiting for scoring, which would otherwise be credited to the new car.
  player.pending_frames = -1;
  player.lap_length_s = lap_time_for(script_.player_slot, 0);
}

void LmuSession::write(LmuImage& img) const {
  const std::size_t n = cars_.size();
  const double length = script_.track_length_m;
  const Car& player = cars_[script_.player_slot];

  img.put<std::uint32_t>(gen::session_start, session_start_events_);
  img.put<std::uint32_t>(gen::enter_rt, in_realtime_ ? 1u : 0u);
  img.put<std::uint32_t>(gen::scoring, scoring_events_);
  img.put<std::uint32_t>(gen::telem, telem_events_);
  img.put<std::int32_t>(gen::game_version, script_.game_version);
  img.put<float>(gen::ffb_torque, 0.25f);
  img.put_text(gen::user_data, 260, script_.user_data);
  img.put_text(gen::custom_vars, 260, script_.user_data + "/Settings/CustomVariables.JSON");
  img.put_text(gen::player_profile, 260, script_.user_data + "/Settings/player.JSON");
  img.put_text(gen::plugins_folder, 260, "Plugins");

  img.put_text(info::track, 64, script_.track);
  img.put<std::int32_t>(info::session, script_.session);
  img.put<double>(info::current_et, current_et_);
  img.put<double>(info::end_et, 3600.0);
  img.put<std::int32_t>(info::max_laps, script_.laps);
  img.put<double>(info::lap_dist, length);
  img.put<std::int32_t>(info::vehicles, static_cast<std::int32_t>(n));
  img.put<std::uint8_t>(info::game_phase, player.finished ? 8 : 5);
  img.put<std::int8_t>(info::yellow_flag_state, yellow_flag_state_);
  img.put<std::uint8_t>(info::in_realtime, in_realtime_ ? 1 : 0);
  img.put_text(info::player_name, 32, player.script.driver);
  img.put_text(info::plr_file, 64, "player");
  img.put<double>(info::raining, 0.0);
  img.put<double>(info::ambient, 22.5);
  img.put<double>(info::track_temp, 31.0);
  img.put3(info::wind, 1.5, 0.0, -2.0);
  img.put_text(info::server, 32, "Pacefold Test Server");
  img.put<double>(info::wetness, 0.0);
  img.put<float>(info::remaining, static_cast<float>(std::max(0.0, 3600.0 - current_et_)));
  img.put<float>(info::time_of_day, static_cast<float>(13.0 * 3600.0 + current_et_));
  img.put<std::uint8_t>(info::fixed_setup, 0);
  img.put<std::uint8_t>(info::grip, 2);
  img.put<std::uint8_t>(info::clouds, 2);
  img.put<std::uint8_t>(info::tl_per_penalty, 4);
  img.put<std::uint8_t>(info::tl_per_point, 1);

  // Race order by distance covered.
  std::vector<std::size_t> order(n);
  for (std::size_t c = 0; c < n; ++c) order[c] = c;
  // Laps plus the fraction of the current one, so cars with different lap times can be compared.
  // It uses lap and not scoring_laps, so the order changes at the line without the scoring delay.
  auto covered = [&](std::size_t c) {
    return cars_[c].lap + cars_[c].progress_s / cars_[c].lap_length_s;
  };
  // Stable, so cars that are level keep their slot order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return covered(a) > covered(b); });
  std::vector<std::uint8_t> place(n);
  std::vector<double> behind_leader(n), behind_next(n);
  for (std::size_t p = 0; p < n; ++p) {
    const std::size_t c = order[p];
    place[c] = static_cast<std::uint8_t>(p + 1);
    // The gap in laps is turned into seconds with the trailing car's own lap time: 2.50 against
    // 2.25 laps at 92 s is 23 s.
    behind_leader[c] = (covered(order[0]) - covered(c)) * cars_[c].lap_length_s;
    behind_next[c] = p == 0 ? 0.0 : (covered(order[p - 1]) - covered(c)) * cars_[c].lap_length_s;
  }

  img.put<std::uint8_t>(kTelemetryCount, static_cast<std::uint8_t>(n));
  for (std::size_t c = 0; c < n; ++c) {
    const Car& car = cars_[c];
    const std::size_t s = LmuImage::scoring(c);
    const double d = distance(car);
    // Derived from the splits, so it changes in the same frame as cur_s1 and cur_s2.
    const int sector = car.cur_s2 > 0.0 ? 2 : car.cur_s1 > 0.0 ? 1 : 0;
    img.put<std::int32_t>(s + sc::id, car.id);
    img.put_text(s + sc::driver, 32, car.script.driver);
    img.put_text(s + sc::vehicle_name, 64, car.script.vehicle_name);
    img.put<std::int16_t>(s + sc::laps, static_cast<std::int16_t>(car.scoring_laps));
    // Scoring numbers the sectors 1, 2, 0, while telemetry below uses 0, 1, 2.
    img.put<std::int8_t>(s + sc::sector, static_cast<std::int8_t>(sector == 2 ? 0 : sector + 1));
    img.put<std::int8_t>(s + sc::finish, car.finished ? 1 : 0);
    img.put<double>(s + sc::lap_dist, d);
    img.put<double>(s + sc::path_lateral, 0.5 * std::sin(kTwoPi * d / length));
    img.put<double>(s + sc::track_edge, 6.0);
    img.put<double>(s + sc::best_s1, car.best_s1);
    img.put<double>(s + sc::best_s2, car.best_s2);
    img.put<double>(s + sc::best_lap, car.best_lap);
    img.put<double>(s + sc::last_s1, car.last_s1);
    img.put<double>(s + sc::last_s2, car.last_s2);
    img.put<double>(s + sc::last_lap, car.last_lap);
    img.put<double>(s + sc::cur_s1, car.cur_s1);
    img.put<double>(s + sc::cur_s2, car.cur_s2);
    img.put<std::int16_t>(s + sc::pit_stops, car.pit_stops);
    img.put<std::uint8_t>(s + sc::is_player, c == script_.player_slot ? 1 : 0);
    img.put<std::int8_t>(s + sc::control, c == script_.player_slot ? 0 : 1);
    img.put<std::uint8_t>(s + sc::in_pits, car.in_pits ? 1 : 0);
    img.put<std::uint8_t>(s + sc::place, place[c]);
    img.put_text(s + sc::vehicle_class, 32, car.script.vehicle_class);
    img.put<double>(s + sc::time_behind_next, behind_next[c]);
    img.put<double>(s + sc::time_behind_leader, behind_leader[c]);
    img.put<std::uint8_t>(s + sc::pit_state, car.in_pits ? 3 : 0);
    img.put<double>(s + sc::estimated_lap_time, car.lap_length_s);
    img.put_text(s + sc::pit_group, 24, "Group " + std::to_string(c + 1));
    img.put<std::uint8_t>(s + sc::vehicle_flag, 0);
    img.put<std::uint8_t>(s + sc::count_lap, car.invalid ? 0 : 1);
    img.put_text(s + sc::upgrade_pack, 16, "");
    img.put<std::uint64_t>(s + sc::steam_id,
                           76561190000000000ull + static_cast<std::uint64_t>(car.id));
    img.put_text(s + sc::veh_filename, 32, car.script.veh_filename);
    img.put<std::int16_t>(s + sc::energy_mode, 1);
    img.put<std::uint8_t>(s + sc::drs_active, 0);

    // Telemetry slots run in the opposite order, as the game does not promise the same order.
    const std::size_t t = LmuImage::telemetry(n - 1 - c);
    const double theta = kTwoPi * d / length;
    // The track is a circle whose circumference is the lap length, so one lap is one full turn and
    // 5000 m gives a radius of about 796 m.
    const double radius = length / kTwoPi;
    const double throttle = car.accel_long >= 0.0 ? 1.0 : 0.0;
    // Full brake is reached at 15 m/s² of slowing; 7.5 gives 0.5.
    const double brake = car.accel_long < 0.0 ? std::min(1.0, -car.accel_long / 15.0) : 0.0;
    // Each gear spans 14 m/s. At 50 m/s the gear is 1 + 3 = 4, and the revs are 3500 + 8 / 14 *
    // 4000, about 5786. Sixth has no upper end, so revs keep climbing there.
    const int gear = std::clamp(1 + static_cast<int>(car.speed / 14.0), 1, 6);
    const double rpm = 3500.0 + (car.speed - (gear - 1) * 14.0) / 14.0 * 4000.0;
    img.put<std::int32_t>(t + tl::id, car.id);
    img.put<double>(t + tl::elapsed_time, current_et_);
    // Moves on at the line, whereas the scoring lap count follows after the delay.
    img.put<std::int32_t>(t + tl::lap_number, car.lap + 1);
    img.put<double>(t + tl::lap_start_et, car.lap_start);
    img.put_text(t + tl::vehicle_name, 64, car.script.vehicle_name);
    img.put3(t + tl::position, radius * std::sin(theta), 10.0 + 2.0 * std::sin(theta),
             radius * std::cos(theta));
    img.put3(t + tl::local_velocity, 0.0, 0.0, -car.speed);
    // The circle turns right; local +x is the car's left and +z its back, so the centripetal
    // pull is -x and driving forward is -z.
    img.put3(t + tl::local_accel, -car.speed * car.speed / radius, 0.0, -car.accel_long);
    img.put<double>(t + tl::heading_x, std::cos(theta));
    img.put<double>(t + tl::heading_z, -std::sin(theta));
    img.put<std::int32_t>(t + tl::gear, gear);
    img.put<double>(t + tl::rpm, rpm);
    img.put<double>(t + tl::water_temp, 88.0);
    img.put<double>(t + tl::oil_temp, 96.0);
    img.put<double>(t + tl::throttle, throttle);
    img.put<double>(t + tl::brake, brake);
    img.put<double>(t + tl::steering, 0.1);
    img.put<double>(t + tl::clutch, 0.0);
    img.put<double>(t + tl::front_ride_h, 0.055);
    img.put<double>(t + tl::rear_ride_h, 0.068);
    img.put<double>(t + tl::drag, 1200.0);
    img.put<double>(t + tl::front_df, 4000.0);
    img.put<double>(t + tl::rear_df, 5000.0);
    img.put<double>(t + tl::fuel, car.fuel);
    img.put<double>(t + tl::max_rpm, 8000.0);
    // The low bits carry the sector and the top bit marks a car in the pits.
    const std::uint32_t sector_bits =
        static_cast<std::uint32_t>(sector) | (car.in_pits ? 0x80000000u : 0u);
    img.put<std::uint32_t>(t + tl::current_sector, sector_bits);
    img.put<std::uint8_t>(t + tl::pit_limiter, car.in_pits ? 1 : 0);
    img.put<std::uint8_t>(t + tl::front_compound_index, 1);
    // Comes after the derived inputs and writes to the same offsets, so the set motion wins for
    // the player. The local throttle and brake stay as derived, and the motor, ABS and regen
    // fields below still follow them.
    if (motion_ && c == script_.player_slot) {
      // Local axes: +x out of the car's left side, +z out of its back.
      const CarMotion& m = *motion_;
      img.put<double>(t + tl::throttle, m.throttle);
      img.put<double>(t + tl::brake, m.brake);
      img.put<double>(t + tl::clutch, m.clutch);
      img.put<double>(t + tl::steering, m.steering);
      // Right and forward are negative on these axes, so 1 g to the right is stored as minus one
      // standard gravity in x.
      img.put3(t + tl::local_accel, -m.right_g * kStandardGravity, kStandardGravity,
               -m.forward_g * kStandardGravity);
    }
    img.put<double>(t + tl::fuel_capacity, 90.0);
    img.put_text(t + tl::front_compound, 18, "Medium");
    img.put_text(t + tl::rear_compound, 18, "Medium");
    img.put<std::uint8_t>(t + tl::anti_stall, 0);
    img.put<double>(t + tl::rear_brake_bias, 0.44);
    const double fraction = car.progress_s / car.lap_length_s;
    // Compares the time used so far with the same fraction of the best lap: halfway through a 92 s
    // lap against a best of 90 s gives 46 - 45 = 1 s behind. Zero until a best exists.
    img.put<double>(t + tl::delta_best,
                    car.best_lap > 0.0 ? car.progress_s - fraction * car.best_lap : 0.0);
    img.put<double>(t + tl::battery, 0.6);
    img.put<std::uint8_t>(t + tl::boost_motor_state, throttle > 0.0 ? 2 : (brake > 0.0 ? 3 : 1));
    img.put<std::uint8_t>(t + tl::invalid, car.invalid ? 1 : 0);
    // Comes on above 0.8 brake, which means slowing by more than 12 m/s².
    img.put<std::uint8_t>(t + tl::abs, brake > 0.8 ? 1 : 0);
    img.put<std::uint8_t>(t + tl::tc, 0);
    img.put<std::uint8_t>(t + tl::pit_limiter_active, car.in_pits ? 1 : 0);
    img.put<std::uint8_t>(t + tl::tc_level, 3);
    img.put<std::uint8_t>(t + tl::tc_level_present, 1);
    img.put<std::uint8_t>(t + tl::abs_level, 2);
    img.put<std::uint8_t>(t + tl::abs_level_present, 1);
    img.put<std::uint8_t>(t + tl::motor_map, 4);
    img.put<std::uint8_t>(t + tl::motor_map_present, 1);
    img.put<std::uint8_t>(t + tl::lift_and_coast, 0);
    img.put<std::uint8_t>(t + tl::track_limits_steps, car.track_limit_steps);
    img.put<float>(t + tl::regen, brake > 0.0 ? 120.0f : 0.0f);
    img.put<float>(t + tl::state_of_charge, 60.0f);
    img.put<float>(t + tl::virtual_energy, static_cast<float>(0.9 - 0.02 * car.lap));
    img.put<float>(t + tl::gap_car_ahead, static_cast<float>(behind_next[c]));
    img.put<float>(t + tl::gap_car_behind, 0.0f);
    img.put<float>(t + tl::gap_place_ahead, static_cast<float>(behind_next[c]));
    img.put<float>(t + tl::gap_place_behind, 0.0f);
    img.put_text(t + tl::model, 30, car.script.model);
    for (std::size_t w = 0; w < 4; ++w) {
      // Must use the same reversed slot as the telemetry block, or the wheels would belong to
      // another car.
      const std::size_t o = LmuImage::wheel(n - 1 - c, w);
      img.put<double>(o + wh::suspension_deflection, 0.0123);
      img.put<double>(o + wh::brake_temp, 420.0 + 10.0 * static_cast<double>(w));
      img.put<double>(o + wh::camber, -0.03);
      img.put<double>(o + wh::load, 3500.0);
      img.put<double>(o + wh::grip, 0.95);
      img.put<double>(o + wh::pressure, 165.0 + static_cast<double>(w));
      img.put3(o + wh::temp, 353.15, 358.15, 363.15);
      img.put<double>(o + wh::wear, 1.0 - 0.004 * car.lap);  // tread left, as the game publishes it
      img.put_text(o + wh::surface, 16, "Asphalt");
      img.put<std::uint8_t>(o + wh::flat, 0);
    }
  }
}

}  // namespace test_kit::lmu
