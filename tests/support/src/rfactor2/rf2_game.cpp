/*
 * Simulates rFactor 2 and the shared memory buffers its plugin publishes. Rf2Session holds the
 * race and moves it on by one fixed time step, then writes its whole state into an Rf2Image, a
 * private copy of the buffers. Rf2Game owns both, and copies the image to shared memory between
 * two version counters, so that a reader can tell a finished write from one in progress. A mutex
 * guards the session, the image and the counters, because a ticker thread and the test may both
 * use them. Rf2SimProcess runs the same kind of game as a separate program.
 */
#include "test_kit/rfactor2/rf2_game.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <thread>

#include "platform/shared_memory.hpp"
#include "test_kit/game_process.hpp"
#include "test_kit/wait.hpp"

namespace test_kit::rf2 {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

const char* const kDrivers[] = {"Bea Fold",  "Alex Pace", "Cho Apex",  "Dana Kerb",
                                "Eli Drift", "Fay Slip",  "Gus Draft", "Hana Brake"};

std::size_t index(Buffer b) { return static_cast<std::size_t>(b); }

// Indexed by Buffer, like the other per-buffer arrays here.
std::array<std::size_t, 8> plugin_sizes() {
  std::array<std::size_t, 8> s{};
  for (Buffer b : kBuffers) s[index(b)] = plugin_size(b);
  return s;
}

}  // namespace

std::size_t plugin_size(Buffer buffer) {
  switch (buffer) {
    case Buffer::telemetry:
      return 241'680;
    case Buffer::scoring:
      return 75'312;
    case Buffer::rules:
      return 45'272;
    case Buffer::multi_rules:
      return 39'792;
    case Buffer::force_feedback:
      return 16;
    case Buffer::pit_info:
      return 340;
    case Buffer::weather:
      return 632;
    case Buffer::extended:
      return 10'152;
  }
  return 0;
}

std::string Rf2Names::name(Buffer buffer) const {
  // The order must follow the values of Buffer, which index this table. With prefix "p-" and
  // suffix "42", scoring becomes p-$rFactor2SMMP_Scoring$42.
  static constexpr const char* kNames[] = {"Telemetry",     "Scoring", "Rules",   "MultiRules",
                                           "ForceFeedback", "PitInfo", "Weather", "Extended"};
  return prefix + "$rFactor2SMMP_" + kNames[index(buffer)] + "$" + suffix;
}

Rf2Names Rf2Names::with_suffix(std::string_view suffix) {
  Rf2Names n;
  n.suffix = std::string(suffix);
  return n;
}

// Growing the buffers fills them with zeros, so a field that is never written reads as 0.
Rf2Image::Rf2Image(const std::array<std::size_t, 8>& sizes) {
  for (std::size_t i = 0; i < sizes.size(); ++i) buffers_[i].resize(sizes[i]);
}

// A field that would reach past the buffer's end is skipped whole. Otherwise it is cleared first,
// so a shorter text leaves nothing of the old one behind. Text longer than the field is cut.
void Rf2Image::put_text(Buffer b, std::size_t offset, std::string_view text, std::size_t field) {
  auto& v = bytes(b);
  if (offset + field > v.size()) return;
  std::memset(v.data() + offset, 0, field);
  std::memcpy(v.data() + offset, text.data(), std::min(text.size(), field));
}

// Brings the script into a usable range before anything reads it, then builds one car per slot.
// The car count has to be clamped to at least 1 before the player's slot is limited, because cars
// - 1 is unsigned and would wrap at 0.
Rf2Session::Rf2Session(Rf2Script script) : script_(std::move(script)) {
  if (script_.player_lap_seconds.empty()) script_.player_lap_seconds = {90.0};
  script_.cars = std::clamp<std::size_t>(script_.cars, 1, 128);
  script_.player_slot = std::min(script_.player_slot, script_.cars - 1);
  if (script_.rate_hz <= 0.0) script_.rate_hz = 100.0;
  if (script_.scoring_every < 1) script_.scoring_every = 1;
  // Only the missing entries are made up; car scripts that the caller supplied stay as they are.
  for (std::size_t c = script_.car_scripts.size(); c < script_.cars; ++c) {
    Rf2CarScript car;
    car.driver = c == script_.player_slot ? script_.player_name
                                          : std::string(kDrivers[c % std::size(kDrivers)]);
    car.vehicle_name = "Pacefold GT #" + std::to_string(c + 1);
    car.team = "Pacefold Team " + std::to_string(c % 3 + 1);
    // One remote human among the AI, so both kinds of driver show.
    car.control = c == 3 ? std::int8_t{2} : std::int8_t{1};
    // Each made-up car is a little slower than the one before. With a first player lap of 90 s,
    // slot 1 laps in 90 + 0.7 * 2 = 91.4 s.
    car.lap_seconds = script_.player_lap_seconds.front() + 0.7 * static_cast<double>(c + 1);
    script_.car_scripts.push_back(std::move(car));
  }
  // Applies to a supplied script too, so the player's slot has control 0 whatever the caller set.
  script_.car_scripts[script_.player_slot].control = 0;
  cars_.resize(script_.cars);
  for (std::size_t c = 0; c < script_.cars; ++c) {
    Car& car = cars_[c];
    car.script = script_.car_scripts[c];
    // The ids run 5, 7, 9 and so on, so an id never equals its slot and the two cannot be mixed up
    // unnoticed.
    car.id = 5 + 2 * static_cast<std::int32_t>(c);
    car.lap_length_s = lap_time_for(c, 0);
    // The field starts spread out ahead of the player, who starts on the line.
    if (c != script_.player_slot) {
      // Slot 1 with a 91.4 s lap starts 91.4 * 0.04 * 2 = 7.3 s into it. From about slot 24 on
      // this is a whole lap or more, which the first advance() counts as completed laps.
      car.progress_s = car.lap_length_s * 0.04 * static_cast<double>(c + 1);
    }
  }
}

std::int32_t Rf2Session::player_id() const { return cars_[script_.player_slot].id; }
std::int32_t Rf2Session::car_id(std::size_t slot) const { return cars_.at(slot).id; }
bool Rf2Session::finished() const { return cars_[script_.player_slot].finished; }

// The player's laps follow the list and then repeat its last entry: with {90, 88}, lap 0 takes 90
// s and laps 1, 2 and later take 88 s. Other cars have one fixed time.
double Rf2Session::lap_time_for(std::size_t car, std::int32_t lap) const {
  if (car != script_.player_slot) return script_.car_scripts[car].lap_seconds;
  const auto& laps = script_.player_lap_seconds;
  return laps[std::min<std::size_t>(static_cast<std::size_t>(std::max(lap, 0)), laps.size() - 1)];
}

// progress_s is time, not distance, so a car covers the track at an even pace: 45 s into a 90 s
// lap is half the track.
double Rf2Session::distance(const Car& car) const {
  return script_.track_length_m * std::clamp(car.progress_s / car.lap_length_s, 0.0, 1.0);
}

// Moves one car on by dt seconds, recording sector times as it passes each third of the lap and
// closing the lap at the line. A finished car stays where it is.
void Rf2Session::advance(Car& car, std::size_t index, double dt) {
  if (car.finished) return;
  car.progress_s += dt;
  // Zero means that the sector has not been completed on this lap. The second time includes the
  // first, so a 90 s lap gives 30 and then 60.
  if (car.cur_s1 == 0.0 && car.progress_s >= car.lap_length_s / 3.0) {
    car.cur_s1 = car.lap_length_s / 3.0;
  }
  if (car.cur_s2 == 0.0 && car.progress_s >= 2.0 * car.lap_length_s / 3.0) {
    car.cur_s2 = 2.0 * car.lap_length_s / 3.0;
  }
  // A loop, because progress can hold more than one lap, as it may at the start for high slots.
  while (car.progress_s >= car.lap_length_s) {
    const double length = car.lap_length_s;
    if (car.pending_frames >= 0) apply_pending(car, index);  // two laps inside the delay
    car.pending_length = length;
    // Telemetry sees the new lap at once through laps, while scoring keeps the old count until
    // this delay runs out and apply_pending() runs.
    car.pending_frames = script_.scoring_delay_frames;
    car.laps += 1;
    car.progress_s -= length;
    // Gives the moment of crossing, not the time of this step. If the race clock is at 90.004 s
    // and 0.004 s are left over, the lap began at 90.000.
    car.lap_start = current_et_ - car.progress_s;
    // Needs the raised lap count, since the player's next lap may have a different length.
    car.lap_length_s = lap_time_for(index, car.laps);
    car.cur_s1 = car.cur_s2 = 0.0;
    // A pit visit lasts until the line, where it turns into one counted stop.
    if (car.in_pits) {
      car.in_pits = false;
      car.pit_stops += 1;
    }
    car.fuel = std::max(0.0, car.fuel - 2.8);
  }
}

// Makes a completed lap official for scoring: count, last times, best times and, for the player,
// the lap record. It uses the saved length, because lap_length_s already belongs to the next lap.
void Rf2Session::apply_pending(Car& car, std::size_t index) {
  const double length = car.pending_length;
  // -1 means that no lap is waiting; 0 means that one is due.
  car.pending_frames = -1;
  car.scoring_laps += 1;
  car.last_s1 = length / 3.0;
  car.last_s2 = 2.0 * length / 3.0;
  car.last_lap = length;
  if (car.best_lap <= 0.0 || length < car.best_lap) {
    car.best_lap = length;
    // The best sectors are those of the best lap, not the best of each sector over the session.
    car.best_s1 = car.last_s1;
    car.best_s2 = car.last_s2;
  }
  if (index == script_.player_slot) {
    // These two sector times stand alone, unlike last_s2 above: a 90 s lap records 30 and 30,
    // while last_s2 is 60.
    completed_.push_back({car.scoring_laps, length, length / 3.0, length / 3.0});
    // The player finishes when scoring counts the last lap, not when the line is crossed. With
    // laps at 0 the session has no such end.
    if (script_.laps > 0 && car.scoring_laps >= script_.laps) car.finished = true;
  }
}

void Rf2Session::step() {
  // Frames count on while paused, so publishing continues with a clock that stands still.
  frames_ += 1;
  if (paused_) return;
  const double dt = 1.0 / script_.rate_hz;
  current_et_ += dt;
  for (std::size_t c = 0; c < cars_.size(); ++c) advance(cars_[c], c, dt);
  // Runs after all cars have moved, so a delay of 0 scores a lap in the step that completed it. A
  // delay of 2 drops to 1 in that step, to 0 in the next, and the lap is scored in the one after.
  for (std::size_t c = 0; c < cars_.size(); ++c) {
    Car& car = cars_[c];
    if (car.pending_frames > 0) {
      car.pending_frames -= 1;
    } else if (car.pending_frames == 0) {
      apply_pending(car, c);
    }
  }
}

void Rf2Session::enter_pits() { cars_[script_.player_slot].in_pits = true; }

// Writes the current state into the image without changing the session. Vehicles sit in slot order
// in both buffers, and the race order only shows in the place and gap fields.
void Rf2Session::write(Rf2Image& img) const {
  const std::size_t n = cars_.size();
  const double length = script_.track_length_m;
  // The track is a circle whose circumference is the track length.
  const double radius = length / kTwoPi;

  // Race order by distance covered; the gaps follow from the lap times.
  std::vector<std::size_t> order(n);
  for (std::size_t c = 0; c < n; ++c) order[c] = c;
  // Measured in laps: 3 laps and 45 s of a 90 s lap make 3.5. This lets cars with different lap
  // times be compared.
  auto covered = [&](std::size_t c) {
    return static_cast<double>(cars_[c].laps) + cars_[c].progress_s / cars_[c].lap_length_s;
  };
  // A stable sort keeps cars that are level in slot order, so places do not flicker between
  // frames.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return covered(a) > covered(b); });
  std::vector<std::uint8_t> place(n);
  std::vector<double> behind_leader(n), behind_next(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t c = order[k];
    place[c] = static_cast<std::uint8_t>(k + 1);
    // The distance in laps is turned into seconds at the following car's own pace. With the leader
    // at 3.5 and a 90 s car at 3.4, the gap is 0.1 * 90 = 9 s.
    behind_leader[c] = (covered(order[0]) - covered(c)) * cars_[c].lap_length_s;
    behind_next[c] = k == 0 ? 0.0 : (covered(order[k - 1]) - covered(c)) * cars_[c].lap_length_s;
  }

  // Telemetry.
  img.put<std::int32_t>(Buffer::telemetry, tel::num_vehicles, static_cast<std::int32_t>(n));
  for (std::size_t c = 0; c < n; ++c) {
    const Car& car = cars_[c];
    const std::size_t v = tel::vehicles + tel::vehicle * c;
    const double u = std::clamp(car.progress_s / car.lap_length_s, 0.0, 1.0);
    const double angle = u * kTwoPi;
    // A 4500 m track lapped in 90 s gives 50 m/s, and 15 m/s in the pits. Only the reported speed
    // drops there; progress_s goes on at the normal rate.
    const double speed = (car.in_pits ? 0.3 : 1.0) * length / car.lap_length_s;
    // Six full swings per lap drive the pedals, gear, engine speed and accelerations, so that
    // these channels move together.
    const double wave = std::sin(angle * 6.0);
    const auto put = [&](std::size_t off, auto value) {
      img.put(Buffer::telemetry, v + off, value);
    };
    put(tel::id, car.id);
    put(tel::delta_time, 1.0 / script_.rate_hz);
    put(tel::elapsed_time, current_et_);
    // Laps completed, as the game counts them (0 on the first lap).
    put(tel::lap_number, car.laps);
    put(tel::lap_start_et, car.lap_start);
    img.put_text(Buffer::telemetry, v + tel::vehicle_name, car.script.vehicle_name, 64);
    img.put_text(Buffer::telemetry, v + tel::track_name, script_.track, 64);
    // A circle in the horizontal x/z plane; y is up.
    put(tel::pos + 0, radius * std::cos(angle));
    put(tel::pos + 8, 12.5);
    put(tel::pos + 16, radius * std::sin(angle));
    put(tel::local_vel + 0, 0.0);
    put(tel::local_vel + 8, 0.0);
    put(tel::local_vel + 16, -speed);
    // The game's local axes: +x out of the left side, +z out of the back. Steering right pulls
    // the car right (-x); throttle pushes it forward (-z).
    put(tel::local_accel + 0, -14.7 * std::cos(angle * 6.0));
    put(tel::local_accel + 8, 9.81);
    put(tel::local_accel + 16, -4.9 * wave);
    // Orientation rows (3 x 3 doubles); the third row is the heading.
    put(tel::ori + 48, -std::sin(angle));
    put(tel::ori + 56, 0.0);
    put(tel::ori + 64, std::cos(angle));
    // Outside the pits the rounded wave adds -1, 0 or 1, so the gear moves between 3 and 5.
    put(tel::gear, static_cast<std::int32_t>(car.in_pits ? 2 : 4 + std::lround(wave)));
    // Ranges from 4400 to 8000, below the 8500 maximum written further down.
    put(tel::engine_rpm, 6200.0 + 1800.0 * wave);
    put(tel::engine_water_temp, 88.0);
    put(tel::engine_oil_temp, 104.0);
    put(tel::unfiltered_throttle, 0.75 + 0.25 * wave);
    put(tel::unfiltered_brake, std::max(0.0, -wave));
    put(tel::unfiltered_steering, 0.2 * std::cos(angle * 6.0));
    put(tel::unfiltered_clutch, 0.0);
    put(tel::front_ride_height, 0.052);
    put(tel::rear_ride_height, 0.071);
    put(tel::fuel, car.fuel);
    put(tel::engine_max_rpm, 8500.0);
    // Telemetry counts sectors 0, 1, 2 and marks the pits in the top bit, so sector 1 in the pits
    // is 0x80000001. Scoring numbers the sectors differently, as shown below.
    std::uint32_t sector = car.progress_s < car.lap_length_s / 3.0         ? 0u
                           : car.progress_s < 2.0 * car.lap_length_s / 3.0 ? 1u
                                                                           : 2u;
    if (car.in_pits) sector |= 0x8000'0000u;
    put(tel::current_sector, sector);
    // Has to come after the general values, because it overwrites them, and only for the player's
    // car. The signs flip since motion is given towards the right and the front, while the game's
    // axes point left and back: right_g of 1 becomes minus one gravity.
    if (motion_ && c == script_.player_slot) {
      // Local axes: +x out of the car's left side, +z out of its back.
      const CarMotion& m = *motion_;
      put(tel::unfiltered_throttle, m.throttle);
      put(tel::unfiltered_brake, m.brake);
      put(tel::unfiltered_clutch, m.clutch);
      put(tel::unfiltered_steering, m.steering);
      put(tel::local_accel + 0, -m.right_g * kStandardGravity);
      put(tel::local_accel + 8, kStandardGravity);
      put(tel::local_accel + 16, -m.forward_g * kStandardGravity);
    }
    put(tel::speed_limiter, static_cast<std::uint8_t>(car.in_pits));
    put(tel::front_tire_compound_index, std::uint8_t{1});
    put(tel::fuel_capacity, 110.0);
    img.put_text(Buffer::telemetry, v + tel::front_tire_compound_name, script_.front_compound, 18);
    img.put_text(Buffer::telemetry, v + tel::rear_tire_compound_name, script_.rear_compound, 18);
    for (std::size_t w = 0; w < 4; ++w) {
      const std::size_t base = tel::wheels + tel::wheel * w;
      // Each wheel gets its own values, such as brake temperatures of 450, 460, 470 and 480, so
      // that swapped wheels can be noticed.
      put(base + tel::susp_deflection, 0.011 + 0.001 * static_cast<double>(w));
      put(base + tel::brake_temp, 450.0 + 10.0 * static_cast<double>(w));
      put(base + tel::pressure, 172.0 + static_cast<double>(w));
      // Left, centre, right across the tread, in kelvin: hotter on the left.
      put(base + tel::temperature + 0, 373.15);
      put(base + tel::temperature + 8, 363.15);
      put(base + tel::temperature + 16, 353.15);
      // Starts at 0.98 and loses 0.01 per completed lap, so it reads 0.95 after three.
      put(base + tel::wear, 0.98 - 0.01 * static_cast<double>(car.laps));
    }
  }

  // Scoring.
  const Car& player = cars_[script_.player_slot];
  img.put_text(Buffer::scoring, sco::track_name, script_.track, 64);
  img.put<std::int32_t>(Buffer::scoring, sco::session, script_.session);
  img.put<double>(Buffer::scoring, sco::current_et, current_et_);
  img.put<double>(Buffer::scoring, sco::end_et, script_.end_time_s);
  img.put<std::int32_t>(Buffer::scoring, sco::max_laps, script_.max_laps);
  img.put<double>(Buffer::scoring, sco::lap_dist, length);
  img.put<std::int32_t>(Buffer::scoring, sco::num_vehicles, static_cast<std::int32_t>(n));
  // Changes from 5 to 8 once the player's last lap has been scored.
  img.put<std::uint8_t>(Buffer::scoring, sco::game_phase, player.finished ? 8 : 5);
  img.put<std::int8_t>(Buffer::scoring, sco::yellow_flag_state, yellow_flag_state_);
  img.put<std::uint8_t>(Buffer::scoring, sco::in_realtime, in_realtime_ ? 1 : 0);
  img.put_text(Buffer::scoring, sco::player_name, script_.player_name, 32);
  img.put_text(Buffer::scoring, sco::player_file_name, "alex_pace", 64);
  img.put<double>(Buffer::scoring, sco::raining, 0.0);
  img.put<double>(Buffer::scoring, sco::ambient_temp, 22.5);
  img.put<double>(Buffer::scoring, sco::track_temp, 31.0);
  // The components 3, 0 and 4 give a wind speed of exactly 5.
  img.put<double>(Buffer::scoring, sco::wind + 0, 3.0);
  img.put<double>(Buffer::scoring, sco::wind + 8, 0.0);
  img.put<double>(Buffer::scoring, sco::wind + 16, 4.0);
  img.put_text(Buffer::scoring, sco::server_name, "", 32);
  img.put<double>(Buffer::scoring, sco::avg_path_wetness, 0.0);
  for (std::size_t c = 0; c < n; ++c) {
    const Car& car = cars_[c];
    const std::size_t v = sco::vehicles + sco::vehicle * c;
    const auto put = [&](std::size_t off, auto value) { img.put(Buffer::scoring, v + off, value); };
    put(sveh::id, car.id);
    img.put_text(Buffer::scoring, v + sveh::driver_name, car.script.driver, 32);
    img.put_text(Buffer::scoring, v + sveh::vehicle_name, car.script.vehicle_name, 64);
    // Uses the delayed count, so for a few frames after the line it can be one behind the
    // telemetry lap number.
    put(sveh::total_laps, static_cast<std::int16_t>(car.scoring_laps));
    // Scoring calls the sectors 1, 2 and 0, with 0 for the last. No sector time yet means 1, only
    // the first set means 2, and both set mean 0.
    const std::int8_t sector = car.cur_s2 > 0.0 ? 0 : car.cur_s1 > 0.0 ? 2 : 1;
    put(sveh::sector, sector);
    put(sveh::finish_status, static_cast<std::int8_t>(car.finished ? 1 : 0));
    put(sveh::lap_dist, distance(car));
    put(sveh::best_sector1, car.best_s1);
    put(sveh::best_sector2, car.best_s2);
    put(sveh::best_lap_time, car.best_lap);
    put(sveh::last_sector1, car.last_s1);
    put(sveh::last_sector2, car.last_s2);
    put(sveh::last_lap_time, car.last_lap);
    put(sveh::cur_sector1, car.cur_s1);
    put(sveh::cur_sector2, car.cur_s2);
    put(sveh::num_pitstops, car.pit_stops);
    put(sveh::is_player, static_cast<std::uint8_t>(c == script_.player_slot));
    put(sveh::control, car.script.control);
    put(sveh::in_pits, static_cast<std::uint8_t>(car.in_pits));
    put(sveh::place, place[c]);
    img.put_text(Buffer::scoring, v + sveh::vehicle_class, car.script.vehicle_class, 32);
    put(sveh::time_behind_next, behind_next[c]);
    put(sveh::time_behind_leader, behind_leader[c]);
    put(sveh::lap_start_et, car.lap_start);
    // The length of the lap now being driven, so for the player it follows the scripted list.
    put(sveh::est_lap_time, car.lap_length_s);
    img.put_text(Buffer::scoring, v + sveh::pit_group, car.script.team, 24);
    put(sveh::flag, c == script_.player_slot ? player_flag_ : std::uint8_t{0});
    put(sveh::count_lap_and_time, std::uint8_t{2});
  }

  // Rules, multiplayer rules, pit menu and weather get no content from this method. They stay zero
  // apart from the version counters that publish() sets.
  img.put<double>(Buffer::force_feedback, ffb::force_value, 0.25 * std::sin(current_et_));
  img.put_text(Buffer::extended, ext::version, "3.7.15.0", 12);
  img.put<std::uint8_t>(Buffer::extended, ext::traction_control, 2);
  img.put<std::uint8_t>(Buffer::extended, ext::anti_lock_brakes, 1);
  img.put<std::uint8_t>(Buffer::extended, ext::auto_clutch, 1);
}

// A script may replace the plugin's sizes, and the mappings in create() are made as large as the
// image buffers.
Rf2Game::Rf2Game(Rf2Script script)
    : names_(script.names), session_(script), image_(script.sizes.value_or(plugin_sizes())) {}

// The ticker has to end before the members go, because its callback calls step() on this object.
Rf2Game::~Rf2Game() { stop(); }

// Makes all the mappings and publishes a first frame before returning, so a reader finds data
// without a step() or start(). If one mapping fails, the game is destroyed and its publisher
// removes those it had created.
platform::Result<std::unique_ptr<Rf2Game>> Rf2Game::create(Rf2Script script) {
  std::unique_ptr<Rf2Game> game(new Rf2Game(script));
  for (Buffer b : kBuffers) {
    auto added = game->publisher_.add_mapping(game->names_.name(b), game->image_.bytes(b).size());
    if (!added) return std::unexpected(added.error());
  }
  std::lock_guard lock(game->mutex_);
  game->session_.write(game->image_);
  for (Buffer b : kBuffers) game->publish(b);
  return game;
}

// As the plugin does: begin counter raised, the buffer written, then the end counter set.
void Rf2Game::publish(Buffer b) {
  // A held buffer keeps both its contents and its version until finish_write().
  if (held_[index(b)]) return;
  auto target = mapping(b);
  auto& bytes = image_.bytes(b);
  // The smallest of three limits: the mapping, the image and any size set by cut_short().
  const std::size_t n = std::min({target.size(), bytes.size(), limits_[index(b)]});
  // Both counters need to fit, 4 bytes each.
  if (n < 8) return;
  const std::uint32_t version = ++versions_[index(b)];
  // The image carries the counters as well, but the copy to shared memory starts at byte 8.
  // Copying from 0 would set the end counter before the body was there.
  std::memcpy(bytes.data(), &version, 4);
  std::memcpy(bytes.data() + 4, &version, 4);
  std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(target.data()))
      .store(version, std::memory_order_release);
  std::memcpy(target.data() + 8, bytes.data() + 8, n - 8);
  std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(target.data() + 4))
      .store(version, std::memory_order_release);
}

// Callers hold mutex_. The whole image is refreshed each frame, but each buffer goes out at its
// own pace.
void Rf2Game::publish_frame() {
  session_.write(image_);
  const std::uint64_t f = session_.frames();
  publish(Buffer::telemetry);
  publish(Buffer::force_feedback);
  publish(Buffer::extended);
  // At 100 frames a second, a scoring_every of 20 publishes scoring five times a second. A reader
  // can thus see telemetry that is newer than scoring.
  if (f % static_cast<std::uint64_t>(session_.script().scoring_every) == 0) {
    publish(Buffer::scoring);
  }
  // Rules, multiplayer rules, pit menu and weather change seldom.
  if (f % 50 == 0) {
    for (Buffer b : {Buffer::rules, Buffer::multi_rules, Buffer::pit_info, Buffer::weather}) {
      publish(b);
    }
  }
}

void Rf2Game::step() {
  // Keeps a step by the ticker thread from mixing with one by the test or with control().
  std::lock_guard lock(mutex_);
  session_.step();
  publish_frame();
  ++frames_;
}

void Rf2Game::start() {
  // A second start() keeps the running ticker.
  if (ticker_) return;
  ticker_ = std::make_unique<Ticker>(Ticker::hz(session_.script().rate_hz),
                                     [this](std::uint64_t, std::chrono::duration<double>) {
                                       step();
                                       return true;
                                     });
}

void Rf2Game::stop() {
  if (ticker_) ticker_->stop();
  ticker_.reset();
}

void Rf2Game::quit() {
  // Comes before the lock: a tick in progress needs the mutex to finish its step, so waiting for
  // it while holding the mutex could block forever.
  stop();
  std::lock_guard lock(mutex_);
  publisher_.shut_down();
}

// Runs the change between two frames. Its effect reaches shared memory with the next published
// frame.
void Rf2Game::control(const std::function<void(Rf2Session&)>& change) {
  std::lock_guard lock(mutex_);
  change(session_);
}

// Leaves a buffer as if the game were stopped in the middle of a write. From version 7, the begin
// counter becomes 8 while the end counter stays at 7, and publish() skips the buffer until
// finish_write().
void Rf2Game::hold_write(Buffer b) {
  std::lock_guard lock(mutex_);
  if (held_[index(b)]) return;
  auto target = mapping(b);
  if (target.size() < 8) return;
  const std::uint32_t version = ++versions_[index(b)];
  std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(target.data()))
      .store(version, std::memory_order_release);
  held_[index(b)] = true;
}

// Sets the end counter to the held version, 8 in that example, so the two match again. The
// contents are still those from before the hold; newer data follows with the next publish().
// Without a hold it does nothing.
void Rf2Game::finish_write(Buffer b) {
  std::lock_guard lock(mutex_);
  if (!held_[index(b)]) return;
  held_[index(b)] = false;
  auto target = mapping(b);
  const std::uint32_t version = versions_[index(b)];
  std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(target.data() + 4))
      .store(version, std::memory_order_release);
}

// Shrinks the file behind a buffer while it is mapped, to show a reader a buffer that is too
// small. Later writes stop at the new size, and below 8 bytes nothing is written.
platform::Result<void> Rf2Game::cut_short(Buffer b, std::size_t size) {
  std::lock_guard lock(mutex_);
  auto path = platform::shared_memory_path(names_.name(b));
  if (!path) return std::unexpected(path.error());
  // Writes past the new end would fault this process too, so they stop first.
  limits_[index(b)] = size;
  // Only a POSIX object is a file that can shrink; a Windows section keeps its size.
  std::error_code ec;
  std::filesystem::resize_file(*path, size, ec);
  if (ec) {
    return std::unexpected(
        platform::Error{platform::ErrorKind::io, "cannot cut " + *path + " short", ec.value()});
  }
  return {};
}

std::uint64_t Rf2Game::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

// Returns a copy made under the lock, so the caller can read it while the game goes on.
std::vector<Rf2LapRecord> Rf2Game::completed() const {
  std::lock_guard lock(mutex_);
  return session_.completed();
}

Rf2SimProcess::~Rf2SimProcess() {
  // With no child there is nothing to stop, and the names are left alone.
  if (child_.pid() == 0) return;
  (void)child_.stop();
  for (Buffer b : kBuffers) (void)platform::remove_shared_memory(names_.name(b));
}

// Starts the program and returns once all its buffers can be opened, or removes what it made and
// passes on the error.
platform::Result<Rf2SimProcess> Rf2SimProcess::start(Rf2SimOptions options) {
  platform::SpawnOptions spawn;
  spawn.program = options.program.value_or(rf2_sim_program());
  spawn.args = rf2_sim_arguments(options.script);
  // Wine shows a game's argv[0] as a Windows path; the process list keeps its last component.
  spawn.argv0 = "C:\\Games\\rFactor 2\\Bin64\\" + options.image_name;
  spawn.end_with_parent = true;
  // May receive a folder for a renamed copy of the program. It is handed to the result below so
  // that the copy lives as long as the process object.
  std::shared_ptr<test_kit::TempDir> image_folder;
  if (auto as_image = test_kit::run_as_image(spawn, options.image_name, image_folder); !as_image) {
    return std::unexpected(as_image.error());
  }
  // Checks only that each buffer exists, not that a frame has been written to it.
  auto all_there = [&] {
    for (Buffer b : kBuffers) {
      if (!platform::open_readonly(options.script.names.name(b))) return false;
    }
    return true;
  };
  auto child = test_kit::start_game_process(spawn, all_there, "rf2-sim", "buffers");
  if (!child) {
    // A program stopped part-way may have left some of its buffers.
    for (Buffer b : kBuffers) (void)platform::remove_shared_memory(options.script.names.name(b));
    return std::unexpected(child.error());
  }
  // Built only after success, so its destructor plays no part in a failed start, which is why the
  // names are removed by hand above.
  Rf2SimProcess sim;
  sim.image_folder_ = std::move(image_folder);
  sim.child_ = std::move(*child);
  sim.names_ = options.script.names;
  return sim;
}

platform::Result<void> Rf2SimProcess::quit() { return test_kit::quit_game_process(child_); }

std::filesystem::path rf2_sim_program() {
  return test_kit::kit_program("PACEFOLD_RF2_SIM", "rf2-sim");
}

// The command line carries only part of the script. Fields without an option here, such as the
// track or scoring_delay_frames, do not reach the program this way.
std::vector<std::string> rf2_sim_arguments(const Rf2Script& s) {
  std::vector<std::string> a = {
      "--prefix", s.names.prefix,         "--suffix",  s.names.suffix,
      "--laps",   std::to_string(s.laps), "--rate",    std::to_string(s.rate_hz),
      "--cars",   std::to_string(s.cars), "--session", std::to_string(s.session)};
  // The option repeats once per lap, and the order matters: {90, 88} becomes --lap-seconds
  // 90.000000 --lap-seconds 88.000000.
  for (double l : s.player_lap_seconds) {
    a.push_back("--lap-seconds");
    a.push_back(std::to_string(l));
  }
  // Zero or less means no time limit, so the option is left out.
  if (s.quit_after_s > 0) {
    a.push_back("--quit-after");
    a.push_back(std::to_string(s.quit_after_s));
  }
  if (s.quit_when_done) a.push_back("--quit-when-done");
  return a;
}

}  // namespace test_kit::rf2
