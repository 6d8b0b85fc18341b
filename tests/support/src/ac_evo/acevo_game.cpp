/*
 * Plays a scripted driving session and lays it out as the bytes of three pages (physics, graphics
 * and static), and also runs the same kind of game as a child process. AcEvoSession keeps the
 * state: step advances time, fuel and laps, while write changes nothing and derives a whole frame
 * from the script and that state, so a frame shows what the last step left. AcEvoImage holds the
 * page bytes that write fills. AcEvoSimProcess turns a script into command-line arguments, starts
 * the child, waits until its static page can be opened, then notes the published files so that
 * they can be cleared away when the handle is destroyed.
 */
#include "test_kit/ac_evo/acevo_game.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/shared_memory.hpp"
#include "test_kit/game_process.hpp"

namespace test_kit::acevo {

using Page = AcEvoImage::Page;

// The prefix goes between "Local\" and the fixed page name, so games with different prefixes do
// not share pages: "t1_" gives "Local\t1_acevo_pmf_physics".
AcEvoNames AcEvoNames::with_prefix(std::string_view prefix) {
  AcEvoNames n;
  const std::string p(prefix);
  n.physics = "Local\\" + p + "acevo_pmf_physics";
  n.graphics = "Local\\" + p + "acevo_pmf_graphics";
  n.statics = "Local\\" + p + "acevo_pmf_static";
  return n;
}

// The pages start zeroed at the given sizes, so a field that is not written reads as zero.
AcEvoImage::AcEvoImage(std::size_t physics, std::size_t graphics, std::size_t statics)
    : physics_(physics), graphics_(graphics), statics_(statics) {}

std::vector<std::byte>& AcEvoImage::page(Page p) {
  return p == Page::physics ? physics_ : p == Page::graphics ? graphics_ : statics_;
}
const std::vector<std::byte>& AcEvoImage::page(Page p) const {
  return p == Page::physics ? physics_ : p == Page::graphics ? graphics_ : statics_;
}

// A field that would run past the end of its page is skipped whole, so a short page is left
// untouched there. The field is zeroed first, or a shorter text would keep the tail of a longer
// one before it. Text is cut at the field size, and text that fills the field has no terminating
// zero: 16 characters in a 16-byte field leave no room for one.
void AcEvoImage::put_text(Page p, std::size_t offset, std::string_view text, std::size_t field) {
  auto& bytes = page(p);
  if (offset + field > bytes.size()) return;
  std::memset(bytes.data() + offset, 0, field);
  std::memcpy(bytes.data() + offset, text.data(), std::min(text.size(), field));
}

AcEvoSession::AcEvoSession(AcEvoScript script) : script_(std::move(script)) {
  // lap_length takes the size of this list minus one, which would wrap round on an empty list, so
  // there must be at least one entry.
  if (script_.lap_seconds.empty()) script_.lap_seconds = {90.0};
  fuel_ = script_.fuel_l;
}

// Laps past the end of the list repeat its last entry. With {90, 88}, lap 0 takes 90 s, lap 1
// takes 88 s, and lap 5 gives min(5, 1) = 1 and so 88 s again.
double AcEvoSession::lap_length(std::int32_t lap) const {
  const auto i =
      std::min<std::size_t>(static_cast<std::size_t>(lap), script_.lap_seconds.size() - 1);
  return script_.lap_seconds[i];
}

// The lap length is looked up before the lap can end, so a step that crosses the line is charged
// wholly to the lap it began in. One call completes at most one lap; a dt longer than that leaves
// the surplus in lap_time_ for later calls. Reaching the scripted lap count sets finished_ but
// does not stop later steps from advancing the session.
void AcEvoSession::step(double dt) {
  ++physics_packet_;
  ++graphics_packet_;
  elapsed_ += dt;
  lap_time_ += dt;
  const double length = lap_length(completed_laps_);
  // Fuel burns in proportion to the share of the lap driven: 3 l per lap over 90 s with dt 0.5
  // takes about 0.017 l. It stops at zero.
  fuel_ = std::max(0.0f, fuel_ - static_cast<float>(script_.fuel_per_lap_l * dt / length));
  // A pit request takes effect at the next step and lasts until the line is crossed, where both
  // flags are cleared.
  if (pit_requested_) on_pit_road_ = true;
  if (lap_time_ >= length) {
    // The overrun is carried into the next lap instead of being dropped, so laps do not drift with
    // the step size: 90.01 s on a 90 s lap starts the new one at 0.01 s.
    lap_time_ -= length;
    ++completed_laps_;
    // The recorded time is the scripted length, not the moment the step noticed the line, so 90.0
    // gives exactly 90000 ms at whatever step size.
    last_ms_ = static_cast<std::int32_t>(std::lround(length * 1000.0));
    // Zero stands for no best lap yet; without the test, min would keep it at zero for good.
    best_ms_ = best_ms_ == 0 ? last_ms_ : std::min(best_ms_, last_ms_);
    completed_.push_back({completed_laps_, last_ms_});
    lap_valid_ = true;
    pit_requested_ = on_pit_road_ = false;
    // A lap count of zero or less means the session has no last lap.
    if (script_.laps > 0 && completed_laps_ >= script_.laps) {
      finished_ = true;
      flag_code_ = 8;
    }
  }
}

void AcEvoSession::write(AcEvoImage& img) const {
  const double length = lap_length(completed_laps_);
  // The clamp matters when lap_time_ exceeds the current length, as after a long step or when the
  // overrun meets a shorter lap.
  const double fraction = std::clamp(lap_time_ / length, 0.0, 1.0);
  const double angle = fraction * 2.0 * std::numbers::pi;
  // One sine, six cycles a lap, drives the pedals, gear and engine speed so that they agree. At
  // wave 1 the throttle is 1.0, the brake 0, the gear value 6 and rpm 90% of the maximum; at -1
  // they are 0.5, 1.0, 2 and 50%.
  const double wave = std::sin(angle * 6.0);
  // This is the lap's average speed: 2500 m in 90 s is 27.8 m/s, or 100 km/h, and 30 km/h on the
  // pit road.
  const double speed_kmh = script_.track_length_m / length * 3.6 * (on_pit_road_ ? 0.3 : 1.0);

  img.put(Page::physics, physics::packet_id, physics_packet_);
  img.put(Page::physics, physics::throttle, static_cast<float>(0.75 + 0.25 * wave));
  img.put(Page::physics, physics::brake, static_cast<float>(std::max(0.0, -wave)));
  img.put(Page::physics, physics::fuel, fuel_);
  img.put(Page::physics, physics::gear, static_cast<std::int32_t>(4 + std::lround(wave * 2)));
  img.put(Page::physics, physics::rpm,
          static_cast<std::int32_t>(script_.max_rpm * (0.7 + 0.2 * wave)));
  img.put(Page::physics, physics::steering, static_cast<float>(0.2 * std::cos(angle * 6.0)));
  img.put(Page::physics, physics::speed_kmh, static_cast<float>(speed_kmh));
  img.put_all(Page::physics, physics::accel_g,
              std::array<float, 3>{static_cast<float>(1.5 * std::cos(angle * 6.0)), 1.0f,
                                   static_cast<float>(0.8 * wave)});
  img.put_all(Page::physics, physics::tyre_pressure,
              std::array<float, 4>{27.5f, 27.6f, 26.9f, 27.0f});
  const float wear = static_cast<float>(0.01 * completed_laps_);
  img.put_all(Page::physics, physics::tyre_wear, std::array<float, 4>{wear, wear, wear, wear});
  img.put_all(Page::physics, physics::tyre_core_temp, std::array<float, 4>{85.f, 86.f, 88.f, 89.f});
  img.put_all(Page::physics, physics::suspension_travel,
              std::array<float, 4>{0.012f, 0.013f, 0.02f, 0.021f});
  img.put_all(Page::physics, physics::damage, std::array<float, 5>{});
  img.put(Page::physics, physics::pit_limiter, static_cast<std::int32_t>(on_pit_road_));
  img.put(Page::physics, physics::air_temp, 22.5f);
  img.put(Page::physics, physics::road_temp, 31.0f);
  img.put(Page::physics, physics::drs_enabled, std::int32_t{0});
  img.put_all(Page::physics, physics::brake_temp, std::array<float, 4>{420.f, 421.f, 380.f, 381.f});
  img.put(Page::physics, physics::clutch, 0.0f);
  // This must follow the puts above, because it overwrites the wave's pedals, steering and
  // acceleration at the same offsets. Speed, gear and rpm still come from the script and the wave.
  if (motion_) {
    // accG in g: x lateral, y vertical, z longitudinal; the clutch is the pedal.
    const CarMotion& m = *motion_;
    img.put(Page::physics, physics::throttle, static_cast<float>(m.throttle));
    img.put(Page::physics, physics::brake, static_cast<float>(m.brake));
    img.put(Page::physics, physics::clutch, static_cast<float>(m.clutch));
    img.put(Page::physics, physics::steering, static_cast<float>(m.steering));
    img.put_all(
        Page::physics, physics::accel_g,
        std::array<float, 3>{static_cast<float>(m.right_g), 1.0f, static_cast<float>(m.forward_g)});
  }
  img.put_all(Page::physics, physics::tyre_temp_inner,
              std::array<float, 4>{90.f, 91.f, 92.f, 93.f});
  img.put_all(Page::physics, physics::tyre_temp_middle,
              std::array<float, 4>{87.f, 88.f, 89.f, 90.f});
  img.put_all(Page::physics, physics::tyre_temp_outer,
              std::array<float, 4>{84.f, 85.f, 86.f, 87.f});
  img.put(Page::physics, physics::brake_bias, 0.56f);
  img.put(Page::physics, physics::max_rpm, script_.max_rpm);
  img.put(Page::physics, physics::tc_active, static_cast<std::int32_t>(wave > 0.9));
  img.put(Page::physics, physics::abs_active, static_cast<std::int32_t>(wave < -0.9));
  img.put(Page::physics, physics::water_temp, 92.0f);

  img.put(Page::graphics, graphics::packet_id, graphics_packet_);
  img.put(Page::graphics, graphics::status, status_);
  img.put_text(Page::graphics, graphics::player_car_id, script_.car_id, 16);
  // Rounding down keeps the clock from showing a millisecond that has not passed: 12.3456 s gives
  // 12345.
  img.put(Page::graphics, graphics::current_lap_ms,
          static_cast<std::int32_t>(std::floor(lap_time_ * 1000.0)));
  img.put(Page::graphics, graphics::lap_fraction, static_cast<float>(fraction));
  img.put(Page::graphics, graphics::completed_laps, completed_laps_);
  img.put(Page::graphics, graphics::race_position, script_.race_position);
  img.put(Page::graphics, graphics::car_count, static_cast<std::uint32_t>(script_.cars));
  img.put(Page::graphics, graphics::last_lap_ms, last_ms_);
  img.put(Page::graphics, graphics::best_lap_ms, best_ms_);
  img.put(Page::graphics, graphics::flag_code, flag_code_);
  img.put_text(Page::graphics, graphics::driver_first, script_.driver_first, 33);
  img.put_text(Page::graphics, graphics::driver_second, script_.driver_second, 33);
  img.put_text(Page::graphics, graphics::car_name, script_.car, 33);
  img.put(Page::graphics, graphics::in_pits, std::uint8_t{0});
  img.put(Page::graphics, graphics::on_pit_road, static_cast<std::uint8_t>(on_pit_road_));
  img.put(Page::graphics, graphics::lap_valid, static_cast<std::uint8_t>(lap_valid_));
  // The track is drawn as a circle whose circumference is the track length.
  const double radius = script_.track_length_m / (2.0 * std::numbers::pi);
  // All 60 slots are written in each frame, the unused ones with zero coordinates and a blank id,
  // so nothing stale remains in them. A slot takes 12 bytes of coordinates and 16 of id: slot 2
  // lies at +24 and +32.
  for (std::size_t k = 0; k < 60; ++k) {
    std::array<float, 3> xyz{};
    std::string id;
    if (k < script_.cars) {
      // Other cars keep a fixed lead over the player, 0.3 rad times slot plus one, so slot 1 runs
      // 0.6 rad ahead. The angle may pass a full turn, since only its sine and cosine are used.
      const double a = k == script_.player_slot ? angle : angle + 0.3 * static_cast<double>(k + 1);
      xyz = {static_cast<float>(radius * std::cos(a)), static_cast<float>(5.0 + k),
             static_cast<float>(radius * std::sin(a))};
      // The player's slot carries the same text as player_car_id, which is how a reader can match
      // the player to a slot.
      id = k == script_.player_slot ? script_.car_id : "PFCAR-OTHER-" + std::to_string(k);
    }
    img.put_all(Page::graphics, graphics::car_coordinates + 12 * k, xyz);
    img.put_text(Page::graphics, graphics::car_ids + 16 * k, id, 16);
  }
  img.put(Page::graphics, graphics::fuel_capacity, script_.fuel_capacity_l);

  img.put_text(Page::statics, statics::game_version, script_.game_version, 15);
  img.put(Page::statics, statics::session_type, script_.session_type);
  img.put_text(Page::statics, statics::session_key, script_.session_key, 33);
  img.put_text(Page::statics, statics::track_country, script_.country, 33);
  img.put_text(Page::statics, statics::track_name, script_.track, 33);
  img.put_text(Page::statics, statics::track_layout, script_.layout, 33);
  img.put(Page::statics, statics::track_length, static_cast<float>(script_.track_length_m));
}

platform::Result<std::unique_ptr<AcEvoGame>> AcEvoGame::create(AcEvoScript script) {
  std::unique_ptr<AcEvoGame> game(new AcEvoGame(script));
  // If the pages cannot be opened, the half-built game is destroyed on return and the caller gets
  // just the error.
  if (auto opened = game->open_pages(script); !opened) return std::unexpected(opened.error());
  return game;
}

// The change runs with mutex_ held, so it should be brief; whatever else needs that mutex waits
// until it returns.
void AcEvoGame::control(const std::function<void(AcEvoSession&)>& change) {
  std::lock_guard lock(mutex_);
  change(session_);
}

AcEvoSimProcess::~AcEvoSimProcess() {
  // A game still running is killed, which leaves its objects behind: they go with it, unless a
  // later game already published its own under the same names.
  if (child_.pid() != 0) (void)child_.stop();
  published_.remove_unchanged();
}

platform::Result<AcEvoSimProcess> AcEvoSimProcess::start(AcEvoSimOptions options) {
  platform::SpawnOptions spawn;
  spawn.program = options.program.value_or(acevo_sim_program());
  spawn.args = acevo_sim_arguments(options.script);
  // Wine shows a game's argv[0] as a Windows path; the process list keeps its last component.
  spawn.argv0 = "C:\\Games\\Assetto Corsa EVO\\" + options.image_name;
  spawn.end_with_parent = true;
  std::shared_ptr<test_kit::TempDir> image_folder;
  if (auto as_image = test_kit::run_as_image(spawn, options.image_name, image_folder); !as_image) {
    return std::unexpected(as_image.error());
  }
  auto child = test_kit::start_game_process(
      spawn,
      [&] {
        // Opening at the full size makes this fail until the static page exists, which is the sign
        // that the child has published.
        return platform::open_readonly(options.script.names.statics, kStaticSize).has_value();
      },
      "acevo-sim");
  if (!child) return std::unexpected(child.error());
  AcEvoSimProcess sim;
  // The folder handle moves into the result so that it is not released while the child may still
  // run from it.
  sim.image_folder_ = std::move(image_folder);
  sim.child_ = std::move(*child);
  std::vector<std::string> files;
  for (const auto& page : {options.script.names.physics, options.script.names.graphics,
                           options.script.names.statics}) {
    // A page without a file path is passed over, so the list can hold fewer than three entries.
    if (auto path = platform::shared_memory_path(page)) files.push_back(*path);
  }
  // Recording waits until the child is ready, since the files do not exist before then.
  sim.published_.record(files);
  return sim;
}

platform::Result<void> AcEvoSimProcess::quit() { return test_kit::quit_game_process(child_); }

std::filesystem::path acevo_sim_program() {
  return test_kit::kit_program("PACEFOLD_ACEVO_SIM", "acevo-sim");
}

// Only the names, lap count, rate, lap times and quitting rules are passed on; the car, track and
// fuel settings of the script do not reach the child.
std::vector<std::string> acevo_sim_arguments(const AcEvoScript& s) {
  std::vector<std::string> a = {
      "--physics", s.names.physics,          "--graphics", s.names.graphics,
      "--static",  s.names.statics,          "--laps",     std::to_string(s.laps),
      "--rate",    std::to_string(s.rate_hz)};
  // The option is repeated for each time, in order, and the numbers have six decimals: 90.5
  // becomes "90.500000".
  for (double l : s.lap_seconds) {
    a.push_back("--lap-seconds");
    a.push_back(std::to_string(l));
  }
  if (s.quit_after_s > 0) {
    a.push_back("--quit-after");
    a.push_back(std::to_string(s.quit_after_s));
  }
  if (s.quit_when_done) a.push_back("--quit-when-done");
  return a;
}

}  // namespace test_kit::acevo
