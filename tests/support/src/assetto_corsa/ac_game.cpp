/*
 * Plays a scripted driving session without the real game and lays its state out as the three
 * shared-memory pages of Assetto Corsa: physics, graphics and static. Time enters through step,
 * which moves the lap, sector, fuel and pit state on; write then turns that state into page bytes,
 * and control does change, write, hook and publish under one lock. The second half runs the same
 * script in a separate simulator process: the script becomes command-line arguments, the start
 * waits until the static page can be opened, and the destructor stops the process before it
 * removes the pages.
 */
#include "test_kit/assetto_corsa/ac_game.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>

#include "platform/shared_memory.hpp"
#include "test_kit/game_process.hpp"

namespace test_kit::ac {

using Page = AcImage::Page;

namespace {

// UTF-8 to UTF-16 code units (ill-formed bytes become U+FFFD).
std::vector<std::uint16_t> utf16_units(std::string_view s) {
  // The lead byte alone picks the sequence length, and each continuation byte adds six bits: C3 A9
  // gives (0x03 << 6) | 0x29 = U+00E9. A lead byte whose sequence would run past the end of the
  // text matches no branch, so it yields one U+FFFD and the scan moves on by one byte.
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t c = 0xFFFD;
    std::size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b >> 5) == 0x6 && i + 1 < s.size()) {
      c = ((b & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      len = 2;
    } else if ((b >> 4) == 0xE && i + 2 < s.size()) {
      c = ((b & 0x0F) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
          (static_cast<unsigned char>(s[i + 2]) & 0x3F);
      len = 3;
    } else if ((b >> 3) == 0x1E && i + 3 < s.size()) {
      c = ((b & 0x07) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 12) |
          ((static_cast<unsigned char>(s[i + 2]) & 0x3F) << 6) |
          (static_cast<unsigned char>(s[i + 3]) & 0x3F);
      len = 4;
    }
    i += len;
    // Code points above U+FFFF need a surrogate pair. U+1F600 leaves 0xF600 after the subtraction;
    // its upper bits 0x3D give D83D and its lower ten bits 0x200 give DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<std::uint16_t>(c));
    }
  }
  return out;
}

// Seconds to whole milliseconds, rounded to the nearest: 26.6667 s becomes 26667.
std::int32_t ms(double s) { return static_cast<std::int32_t>(std::lround(s * 1000.0)); }

}  // namespace

AcNames AcNames::with_prefix(std::string_view prefix) {
  // The prefix goes after the "Local\" namespace part, so games with different prefixes can run
  // side by side; an empty prefix gives the plain page names.
  AcNames n;
  const std::string p(prefix);
  n.physics = "Local\\" + p + "acpmf_physics";
  n.graphics = "Local\\" + p + "acpmf_graphics";
  n.statics = "Local\\" + p + "acpmf_static";
  return n;
}

// Each page starts as that many zero bytes, so a field that nobody puts reads as zero.
AcImage::AcImage(std::size_t physics, std::size_t graphics, std::size_t statics)
    : physics_(physics), graphics_(graphics), statics_(statics) {}

std::vector<std::byte>& AcImage::page(Page p) {
  return p == Page::physics ? physics_ : p == Page::graphics ? graphics_ : statics_;
}
const std::vector<std::byte>& AcImage::page(Page p) const {
  return p == Page::physics ? physics_ : p == Page::graphics ? graphics_ : statics_;
}

void AcImage::put_text(Page p, std::size_t offset, std::string_view text, std::size_t units) {
  auto& bytes = page(p);
  // A field that does not fit into the page as a whole is left out, not cut: 15 units need 30
  // bytes from the offset on. This lets a test use pages shorter than the full layout.
  if (offset + 2 * units > bytes.size()) return;
  // The whole field is cleared first, or a shorter text would leave the tail of the previous one
  // behind it.
  std::memset(bytes.data() + offset, 0, 2 * units);
  const auto u = utf16_units(text);
  for (std::size_t i = 0; i < std::min(units, u.size()); ++i) put(p, offset + 2 * i, u[i]);
}

AcSession::AcSession(AcScript script) : script_(std::move(script)) {
  // lap_length takes the last index of this list and step divides by the sector count, so neither
  // may be empty or zero from here on.
  if (script_.lap_seconds.empty()) script_.lap_seconds = {80.0};
  if (script_.sectors < 1) script_.sectors = 1;
  fuel_ = script_.fuel_l;
}

double AcSession::lap_length(std::int32_t lap) const {
  // Laps past the end of the list repeat its last entry: with {90, 80}, lap 0 takes 90 s and every
  // later lap 80 s.
  const auto i =
      std::min<std::size_t>(static_cast<std::size_t>(lap), script_.lap_seconds.size() - 1);
  return script_.lap_seconds[i];
}

void AcSession::step(double dt) {
  // The packet ids move on even when the session is not live, so a reader still sees that the
  // pages are being refreshed.
  ++physics_packet_;
  ++graphics_packet_;
  if (status_ != kStatusLive) return;  // menus, replay and pause do not drive the car
  elapsed_ += dt;
  lap_time_ += dt;
  // Taken before completed_laps_ can change, so the whole step is reckoned with the length of the
  // lap it began in.
  const double length = lap_length(completed_laps_);
  // Fuel burns evenly over the lap: at 2 l per lap of 80 s, a step of 0.5 s takes 0.0125 l. It
  // stops at 0 and the car drives on.
  fuel_ = std::max(0.0f, fuel_ - static_cast<float>(script_.fuel_per_lap_l * dt / length));
  // A pit request takes effect at the next live step and lasts until the lap line, where both
  // flags are cleared.
  if (pit_requested_) in_pit_lane_ = true;
  const double sector_length = length / script_.sectors;
  // Sector lines inside the lap.
  while (sector_ + 1 < script_.sectors && lap_time_ >= sector_length * (sector_ + 1)) {
    // Each line is rounded from the start of the lap, so the sector times add up to the lap time.
    // With 80 s and 3 sectors the lines fall at 26667 and 53333, giving sectors of 26667, 26666
    // and, at the lap line, 26667: 80000 in all. The loop lets one long step cross several lines.
    const std::int32_t at = ms(sector_length * (sector_ + 1));
    last_sector_ms_ = at - sector_start_ms_;
    // Just the first three sector times are kept for the lap record; later ones appear in
    // last_sector_ms_ alone.
    if (sector_ < 3) current_sectors_[static_cast<std::size_t>(sector_)] = last_sector_ms_;
    sector_start_ms_ = at;
    ++sector_;
  }
  if (lap_time_ >= length) {
    // The overshoot is carried into the next lap, so no time is lost: 80.02 s on an 80 s lap
    // starts the next one at 0.02 s. One step completes one lap at most.
    lap_time_ -= length;
    ++completed_laps_;
    last_ms_ = ms(length);
    // Zero stands for "no best lap yet", so it must not take part in the minimum.
    best_ms_ = best_ms_ == 0 ? last_ms_ : std::min(best_ms_, last_ms_);
    // The last sector ends at the lap line, which the loop above leaves out, so it is closed here
    // from the rounded lap time.
    last_sector_ms_ = last_ms_ - sector_start_ms_;
    if (sector_ < 3) current_sectors_[static_cast<std::size_t>(sector_)] = last_sector_ms_;
    // Recorded after the count went up, so the first lap is number 1, and before the sector times
    // are cleared below.
    completed_.push_back({completed_laps_, last_ms_, current_sectors_});
    current_sectors_ = {};
    sector_ = 0;
    sector_start_ms_ = 0;
    pit_requested_ = in_pit_lane_ = false;
    // A lap count of 0 means a session without an end. Reaching the count just sets the flags;
    // further steps still move the car.
    if (script_.laps > 0 && completed_laps_ >= script_.laps) {
      finished_ = true;
      flag_ = kFlagCheckered;
    }
  }
}

// Derives the page contents from the session state and changes none of it, so calling it twice
// between steps gives the same values.
void AcSession::write(AcImage& img) const {
  const double length = lap_length(completed_laps_);
  const double fraction = std::clamp(lap_time_ / length, 0.0, 1.0);
  // The track is a circle whose circumference is the track length. The angle is 0 at the lap line
  // and grows to a full turn at the end of the lap.
  const double angle = fraction * 2.0 * std::numbers::pi;
  // Six waves per lap drive the pedals, gear and engine speed together: from trough to peak the
  // throttle goes from 0.5 to 1, the gear value from 2 to 6 and the engine speed from 0.5 to 0.9
  // of its maximum. The brake is used in the lower half of the wave.
  const double wave = std::sin(angle * 6.0);
  // The average speed of the lap, from m/s to km/h: 5000 m in 80 s is 62.5 m/s or 225 km/h, and
  // 67.5 km/h in the pit lane.
  const double speed_kmh = script_.track_length_m / length * 3.6 * (in_pit_lane_ ? 0.3 : 1.0);
  const double radius = script_.track_length_m / (2.0 * std::numbers::pi);
  const float x = static_cast<float>(radius * std::cos(angle));
  const float z = static_cast<float>(radius * std::sin(angle));
  const float height = 12.5f;

  img.put(Page::physics, physics::packet_id, physics_packet_);
  img.put(Page::physics, physics::gas, static_cast<float>(0.75 + 0.25 * wave));
  img.put(Page::physics, physics::brake, static_cast<float>(std::max(0.0, -wave)));
  img.put(Page::physics, physics::fuel, fuel_);
  img.put(Page::physics, physics::gear, static_cast<std::int32_t>(4 + std::lround(wave * 2)));
  img.put(Page::physics, physics::rpms,
          static_cast<std::int32_t>(script_.max_rpm * (0.7 + 0.2 * wave)));
  img.put(Page::physics, physics::steer_angle, static_cast<float>(0.2 * std::cos(angle * 6.0)));
  img.put(Page::physics, physics::speed_kmh, static_cast<float>(speed_kmh));
  img.put_all(Page::physics, physics::acc_g,
              std::array<float, 3>{static_cast<float>(1.5 * std::cos(angle * 6.0)), 1.0f,
                                   static_cast<float>(0.8 * wave)});
  img.put_all(Page::physics, physics::wheels_pressure,
              std::array<float, 4>{26.5f, 26.6f, 25.9f, 26.0f});
  // Tyres lose 0.002 per completed lap, the same on all four wheels: 0.98 after ten laps.
  const float wear = static_cast<float>(1.0 - 0.002 * completed_laps_);
  img.put_all(Page::physics, physics::tyre_wear, std::array<float, 4>{wear, wear, wear, wear});
  img.put_all(Page::physics, physics::tyre_core_temperature,
              std::array<float, 4>{75.f, 76.f, 78.f, 79.f});
  img.put_all(Page::physics, physics::suspension_travel,
              std::array<float, 4>{0.031f, 0.032f, 0.04f, 0.041f});
  img.put(Page::physics, physics::heading, static_cast<float>(angle));
  img.put_all(Page::physics, physics::car_damage, std::array<float, 5>{});
  img.put(Page::physics, physics::number_of_tyres_out, std::int32_t{0});
  img.put(Page::physics, physics::pit_limiter_on, static_cast<std::int32_t>(in_pit_lane_));
  img.put(Page::physics, physics::kers_charge, 0.0f);
  img.put_all(Page::physics, physics::ride_height, std::array<float, 2>{0.055f, 0.07f});
  img.put(Page::physics, physics::air_density, 1.2f);
  img.put(Page::physics, physics::air_temp, 24.0f);
  img.put(Page::physics, physics::road_temp, 33.5f);
  img.put(Page::physics, physics::drs_available, std::int32_t{0});
  img.put(Page::physics, physics::drs_enabled, std::int32_t{0});
  img.put_all(Page::physics, physics::brake_temp, std::array<float, 4>{310.f, 311.f, 250.f, 251.f});
  img.put(Page::physics, physics::clutch, 1.0f);  // the game's 1 is fully engaged
  img.put_all(Page::physics, physics::tyre_temp_i, std::array<float, 4>{80.f, 81.f, 82.f, 83.f});
  img.put_all(Page::physics, physics::tyre_temp_m, std::array<float, 4>{77.f, 78.f, 79.f, 80.f});
  img.put_all(Page::physics, physics::tyre_temp_o, std::array<float, 4>{74.f, 75.f, 76.f, 77.f});
  img.put(Page::physics, physics::is_ai_controlled, std::int32_t{0});
  // The four contact points sit around the car's centre, so their mean is the car's position.
  const std::array<std::array<float, 2>, 4> wheel = {
      {{0.8f, 1.3f}, {-0.8f, 1.3f}, {0.8f, -1.3f}, {-0.8f, -1.3f}}};
  for (std::size_t w = 0; w < 4; ++w) {
    // A contact point is three floats, 12 bytes, so wheel 2 starts 24 bytes after wheel 0.
    img.put_all(Page::physics, physics::tyre_contact_point + 12 * w,
                std::array<float, 3>{x + wheel[w][0], height - 0.3f, z + wheel[w][1]});
  }
  img.put(Page::physics, physics::brake_bias, 0.62f);
  if (motion_) {
    // accG in g: x lateral, y vertical, z longitudinal. The game's clutch is 1 fully engaged.
    const CarMotion& m = *motion_;
    // These replace the values put from the wave above, so this block has to come after them.
    // Fields it does not name, such as speed and gear, keep following the lap.
    img.put(Page::physics, physics::gas, static_cast<float>(m.throttle));
    img.put(Page::physics, physics::brake, static_cast<float>(m.brake));
    // CarMotion counts the clutch the other way round: 0.25 there is written as 0.75.
    img.put(Page::physics, physics::clutch, static_cast<float>(1.0 - m.clutch));
    img.put(Page::physics, physics::steer_angle, static_cast<float>(m.steering));
    img.put_all(
        Page::physics, physics::acc_g,
        std::array<float, 3>{static_cast<float>(m.right_g), 1.0f, static_cast<float>(m.forward_g)});
  }

  img.put(Page::graphics, graphics::packet_id, graphics_packet_);
  img.put(Page::graphics, graphics::status, status_);
  img.put(Page::graphics, graphics::session, script_.session);
  img.put_text(Page::graphics, graphics::current_time, "-:--:---", 15);
  img.put(Page::graphics, graphics::completed_laps, completed_laps_);
  img.put(Page::graphics, graphics::position, script_.position);
  // Rounded down, unlike ms(), so the running time does not show a millisecond before it is
  // reached: 79.9996 s reads 79999, not 80000.
  img.put(Page::graphics, graphics::i_current_time,
          static_cast<std::int32_t>(std::floor(lap_time_ * 1000.0)));
  img.put(Page::graphics, graphics::i_last_time, last_ms_);
  img.put(Page::graphics, graphics::i_best_time, best_ms_);
  // Counts down while the session is live, as elapsed_ stands still otherwise, and stays at 0 once
  // the time is used up.
  img.put(Page::graphics, graphics::session_time_left,
          static_cast<float>(std::max(0.0, script_.session_seconds - elapsed_)));
  // Counted over the whole session: two laps and a quarter of a 5000 m track give 11250 m.
  img.put(Page::graphics, graphics::distance_traveled,
          static_cast<float>(script_.track_length_m * (completed_laps_ + fraction)));
  img.put(Page::graphics, graphics::is_in_pit, static_cast<std::int32_t>(in_pit_box_));
  img.put(Page::graphics, graphics::current_sector_index, sector_);
  img.put(Page::graphics, graphics::last_sector_time, last_sector_ms_);
  img.put(Page::graphics, graphics::number_of_laps, script_.laps);
  img.put_text(Page::graphics, graphics::tyre_compound, script_.tyre_compound, 33);
  img.put(Page::graphics, graphics::replay_time_multiplier, 1.0f);
  img.put(Page::graphics, graphics::normalized_car_position, static_cast<float>(fraction));
  img.put_all(Page::graphics, graphics::car_coordinates, std::array<float, 3>{x, height, z});
  img.put(Page::graphics, graphics::penalty_time, penalty_time_);
  img.put(Page::graphics, graphics::flag, flag_);
  img.put(Page::graphics, graphics::ideal_line_on, std::int32_t{0});
  img.put(Page::graphics, graphics::is_in_pit_lane, static_cast<std::int32_t>(in_pit_lane_));
  img.put(Page::graphics, graphics::surface_grip, 0.98f);
  img.put(Page::graphics, graphics::mandatory_pit_done, std::int32_t{0});
  img.put(Page::graphics, graphics::wind_speed, 3.5f);
  img.put(Page::graphics, graphics::wind_direction, 270.0f);

  img.put_text(Page::statics, statics::sm_version, script_.sm_version, 15);
  img.put_text(Page::statics, statics::ac_version, script_.ac_version, 15);
  img.put(Page::statics, statics::number_of_sessions, std::int32_t{1});
  img.put(Page::statics, statics::num_cars, std::int32_t{1});
  img.put_text(Page::statics, statics::car_model, script_.car_model, 33);
  img.put_text(Page::statics, statics::track, script_.track, 33);
  img.put_text(Page::statics, statics::player_name, script_.player_name, 33);
  img.put_text(Page::statics, statics::player_surname, script_.player_surname, 33);
  img.put_text(Page::statics, statics::player_nick, "", 33);
  img.put(Page::statics, statics::sector_count, script_.sectors);
  img.put(Page::statics, statics::max_rpm, script_.max_rpm);
  img.put(Page::statics, statics::max_fuel, script_.max_fuel_l);
  img.put(Page::statics, statics::has_drs, static_cast<std::int32_t>(script_.has_drs));
  img.put(Page::statics, statics::kers_max_j, 0.0f);
  img.put(Page::statics, statics::track_spline_length, static_cast<float>(script_.track_length_m));
  img.put_text(Page::statics, statics::track_configuration, script_.track_configuration, 33);
  img.put(Page::statics, statics::is_timed_race, std::int32_t{0});
}

platform::Result<std::unique_ptr<AcGame>> AcGame::create(AcScript script) {
  // A failed open destroys the game again and hands back the error, so a caller does not get a
  // game without its pages.
  std::unique_ptr<AcGame> game(new AcGame(script));
  if (auto opened = game->open_pages(script); !opened) return std::unexpected(opened.error());
  return game;
}

void AcGame::control(const std::function<void(AcSession&)>& change) {
  // The change, the page image and the publishing form one step under the lock. The hook runs
  // after write, so it can alter the finished bytes and its edits are published; the next write
  // replaces the fields it covers.
  std::lock_guard lock(mutex_);
  change(session_);
  session_.write(image_);
  if (hook_) hook_(image_);
  publish();
}

AcSimProcess::~AcSimProcess() {
  // Without a process there is nothing to stop, and the pages are left alone too.
  if (child_.pid() == 0) return;
  (void)child_.stop();
  // A game ended by force leaves its pages; remove them as a game that quits would.
  for (const auto* name : {&names_.physics, &names_.graphics, &names_.statics}) {
    (void)platform::remove_shared_memory(*name);
  }
}

platform::Result<AcSimProcess> AcSimProcess::start(AcSimOptions options) {
  platform::SpawnOptions spawn;
  spawn.program = options.program.value_or(ac_sim_program());
  spawn.args = ac_sim_arguments(options.script);
  // Wine shows a game's argv[0] as a Windows path; the process list keeps its last component.
  spawn.argv0 =
      "C:\\Program Files (x86)\\Steam\\steamapps\\common\\assettocorsa\\" + options.image_name;
  // Ties the child to this process, so a test that crashes does not leave a game running.
  spawn.end_with_parent = true;
  // Filled by run_as_image and handed to the returned object below, so the folder is kept for as
  // long as that object holds it.
  std::shared_ptr<test_kit::TempDir> image_folder;
  if (auto as_image = test_kit::run_as_image(spawn, options.image_name, image_folder); !as_image) {
    return std::unexpected(as_image.error());
  }
  // The game counts as started once its static page can be opened; asking for one byte is enough
  // to show that the page exists.
  auto child = test_kit::start_game_process(
      spawn, [&] { return platform::open_readonly(options.script.names.statics, 1).has_value(); },
      "ac-sim");
  if (!child) return std::unexpected(child.error());
  // Built after the start has succeeded, so a failed start leaves no object whose destructor would
  // remove pages.
  AcSimProcess sim;
  sim.image_folder_ = std::move(image_folder);
  sim.child_ = std::move(*child);
  sim.names_ = options.script.names;
  return sim;
}

platform::Result<void> AcSimProcess::quit() { return test_kit::quit_game_process(child_); }

std::filesystem::path ac_sim_program() {
  return test_kit::kit_program("PACEFOLD_AC_SIM", "ac-sim");
}

std::vector<std::string> ac_sim_arguments(const AcScript& s) {
  // Flag and value are separate list entries, so names with spaces need no quoting here. A script
  // field reaches the child through this list alone: one that is not added here, such as the fuel,
  // has no effect there.
  std::vector<std::string> a = {"--physics",  s.names.physics,
                                "--graphics", s.names.graphics,
                                "--static",   s.names.statics,
                                "--laps",     std::to_string(s.laps),
                                "--rate",     std::to_string(s.rate_hz),
                                "--car",      s.car_model,
                                "--track",    s.track,
                                "--session",  std::to_string(s.session)};
  if (!s.track_configuration.empty()) {
    a.push_back("--layout");
    a.push_back(s.track_configuration);
  }
  // The flag is repeated once per lap and the order carries the meaning: {90, 80} becomes
  // --lap-seconds 90.000000 --lap-seconds 80.000000.
  for (double l : s.lap_seconds) {
    a.push_back("--lap-seconds");
    a.push_back(std::to_string(l));
  }
  if (s.quit_after_s > 0) {
    a.push_back("--quit-after");
    a.push_back(std::to_string(s.quit_after_s));
  }
  if (s.quit_when_done) a.push_back("--quit-when-done");
  if (s.pit_on_lap > 0) {
    a.push_back("--pit-on-lap");
    a.push_back(std::to_string(s.pit_on_lap));
  }
  return a;
}

}  // namespace test_kit::ac
