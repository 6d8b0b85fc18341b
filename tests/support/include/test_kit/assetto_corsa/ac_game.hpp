// Assetto Corsa's side of its shared-memory interface: the physics (580 bytes), graphics (296) and
// static (684) pages of the stock game, shared-memory version 1.7, written byte for byte from the
// game's own layout and driven by a scripted session: laps and sectors with their times, the pit
// lane and pit box, flags, the player's position. `AcGame` runs it in this process;
// `AcSimProcess` runs the `ac-sim` program as another process that the process list shows as
// "acs.exe".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/process.hpp"
#include "test_kit/car_motion.hpp"
#include "test_kit/shared_memory_publisher.hpp"
#include "test_kit/temp_dir.hpp"
#include "test_kit/three_page_game.hpp"
#include "test_kit/ticker.hpp"

namespace test_kit::ac {

struct AcNames {
  std::string physics = "Local\\acpmf_physics";
  std::string graphics = "Local\\acpmf_graphics";
  std::string statics = "Local\\acpmf_static";

  // "Local\<prefix>acpmf_physics" and so on.
  static AcNames with_prefix(std::string_view prefix);
};

// The game's own layout (SPageFilePhysics / SPageFileGraphic / SPageFileStatic, packed at 4).
namespace physics {
inline constexpr std::size_t packet_id = 0, gas = 4, brake = 8, fuel = 12, gear = 16, rpms = 20,
                             steer_angle = 24, speed_kmh = 28, velocity = 32, acc_g = 44,
                             wheel_slip = 56, wheel_load = 72, wheels_pressure = 88,
                             wheel_angular_speed = 104, tyre_wear = 120, tyre_dirty_level = 136,
                             tyre_core_temperature = 152, camber_rad = 168, suspension_travel = 184,
                             drs = 200, tc = 204, heading = 208, pitch = 212, roll = 216,
                             cg_height = 220, car_damage = 224, number_of_tyres_out = 244,
                             pit_limiter_on = 248, abs = 252, kers_charge = 256, kers_input = 260,
                             auto_shifter_on = 264, ride_height = 268, turbo_boost = 276,
                             ballast = 280, air_density = 284, air_temp = 288, road_temp = 292,
                             local_angular_vel = 296, final_ff = 308, performance_meter = 312,
                             engine_brake = 316, ers_recovery_level = 320, ers_power_level = 324,
                             ers_heat_charging = 328, ers_is_charging = 332, kers_current_kj = 336,
                             drs_available = 340, drs_enabled = 344, brake_temp = 348, clutch = 364,
                             tyre_temp_i = 368, tyre_temp_m = 384, tyre_temp_o = 400,
                             is_ai_controlled = 416, tyre_contact_point = 420,
                             tyre_contact_normal = 468, tyre_contact_heading = 516,
                             brake_bias = 564, local_velocity = 568;
}
namespace graphics {
inline constexpr std::size_t packet_id = 0, status = 4, session = 8, current_time = 12,
                             last_time = 42, best_time = 72, split = 102, completed_laps = 132,
                             position = 136, i_current_time = 140, i_last_time = 144,
                             i_best_time = 148, session_time_left = 152, distance_traveled = 156,
                             is_in_pit = 160, current_sector_index = 164, last_sector_time = 168,
                             number_of_laps = 172, tyre_compound = 176,
                             replay_time_multiplier = 244, normalized_car_position = 248,
                             car_coordinates = 252, penalty_time = 264, flag = 268,
                             ideal_line_on = 272, is_in_pit_lane = 276, surface_grip = 280,
                             mandatory_pit_done = 284, wind_speed = 288, wind_direction = 292;
}
namespace statics {
inline constexpr std::size_t sm_version = 0, ac_version = 30, number_of_sessions = 60,
                             num_cars = 64, car_model = 68, track = 134, player_name = 200,
                             player_surname = 266, player_nick = 332, sector_count = 400,
                             max_torque = 404, max_power = 408, max_rpm = 412, max_fuel = 416,
                             suspension_max_travel = 420, tyre_radius = 436, max_turbo_boost = 452,
                             deprecated_1 = 456, deprecated_2 = 460, penalties_enabled = 464,
                             aid_fuel_rate = 468, aid_tire_rate = 472, aid_mechanical_damage = 476,
                             aid_allow_tyre_blankets = 480, aid_stability = 484,
                             aid_auto_clutch = 488, aid_auto_blip = 492, has_drs = 496,
                             has_ers = 500, has_kers = 504, kers_max_j = 508,
                             engine_brake_settings_count = 512, ers_power_controller_count = 516,
                             track_spline_length = 520, track_configuration = 524, ers_max_j = 592,
                             is_timed_race = 596, has_extra_lap = 600, car_skin = 604,
                             reversed_grid_positions = 672, pit_window_start = 676,
                             pit_window_end = 680, is_online = 684;  // past the stock page
}

inline constexpr std::size_t kPhysicsSize = 580, kGraphicsSize = 296, kStaticSize = 684;

// Status and session values as the game writes them.
inline constexpr std::int32_t kStatusOff = 0, kStatusReplay = 1, kStatusLive = 2, kStatusPause = 3;
inline constexpr std::int32_t kSessionPractice = 0, kSessionQualify = 1, kSessionRace = 2;
inline constexpr std::int32_t kFlagNone = 0, kFlagBlue = 1, kFlagYellow = 2, kFlagBlack = 3,
                              kFlagWhite = 4, kFlagCheckered = 5, kFlagPenalty = 6;

// The three pages' bytes as one game frame.
class AcImage {
 public:
  AcImage(std::size_t physics = kPhysicsSize, std::size_t graphics = kGraphicsSize,
          std::size_t statics = kStaticSize);

  enum class Page { physics, graphics, statics };
  std::vector<std::byte>& page(Page p);
  const std::vector<std::byte>& page(Page p) const;

  template <class T>
  void put(Page p, std::size_t offset, const T& value) {
    auto& bytes = page(p);
    if (offset + sizeof(T) <= bytes.size()) std::memcpy(bytes.data() + offset, &value, sizeof(T));
  }
  template <class T, std::size_t N>
  void put_all(Page p, std::size_t offset, const std::array<T, N>& values) {
    for (std::size_t i = 0; i < N; ++i) put(p, offset + i * sizeof(T), values[i]);
  }
  // A UTF-16LE text field of `units` code units, zero-filled (no terminator when full). The text
  // is UTF-8; code points above U+FFFF become surrogate pairs.
  void put_text(Page p, std::size_t offset, std::string_view text, std::size_t units);

 private:
  std::vector<std::byte> physics_, graphics_, statics_;
};

struct AcScript {
  AcNames names;
  std::string sm_version = "1.7";
  std::string ac_version = "1.16";
  std::string car_model = "ks_mazda_mx5_cup";
  std::string track = "magione";
  std::string track_configuration;  // layout folder; empty for single-layout tracks
  std::string player_name = "Alex";
  std::string player_surname = "Driver";
  std::string tyre_compound = "Semislicks (SM)";
  std::int32_t session = kSessionPractice;
  double track_length_m = 2507.0;
  std::int32_t sectors = 3;
  std::vector<double> lap_seconds = {80.0};  // the player's laps; the last repeats
  std::int32_t laps = 0;  // laps of the session (number_of_laps); 0 = no lap limit
  double session_seconds = 1800.0;
  double rate_hz = 120.0;
  float fuel_l = 30.0f, max_fuel_l = 45.0f, fuel_per_lap_l = 2.0f;
  std::int32_t max_rpm = 7500;
  std::int32_t position = 1;
  bool has_drs = false;
  // Page sizes (shorter ones are not available yet to the reader).
  std::size_t physics_size = kPhysicsSize, graphics_size = kGraphicsSize, static_size = kStaticSize;
  // ac-sim only: quit after this many seconds (0 = never), or once the chequered flag fell.
  double quit_after_s = 0.0;
  bool quit_when_done = false;
  // ac-sim only: enter the pit lane during lap N (1-based; 0 = never).
  std::int32_t pit_on_lap = 0;
};

struct AcLapRecord {
  std::int32_t lap = 0;  // 1 = the first completed lap
  std::int32_t lap_ms = 0;
  std::array<std::int32_t, 3> sector_ms{};
};

// The scripted session: advances in fixed steps and writes every field into an image.
class AcSession {
 public:
  explicit AcSession(AcScript script);

  void step(double dt_s);
  void write(AcImage& image) const;

  void enter_pit_lane() { pit_requested_ = true; }  // pit lane until the next lap line
  void stop_in_pit_box(bool in_box) { in_pit_box_ = in_box; }
  void set_flag(std::int32_t flag) { flag_ = flag; }
  void set_status(std::int32_t status) { status_ = status; }
  // From now on the player's car does this instead of the script's own inputs and loads.
  void set_motion(std::optional<CarMotion> motion) { motion_ = motion; }
  void set_penalty_time(float s) { penalty_time_ = s; }
  void set_version(std::string v) { script_.sm_version = std::move(v); }

  std::int32_t completed_laps() const { return completed_laps_; }
  const std::vector<AcLapRecord>& completed() const { return completed_; }
  bool finished() const { return finished_; }
  std::int32_t status() const { return status_; }
  const AcScript& script() const { return script_; }

 private:
  std::optional<CarMotion> motion_;
  double lap_length(std::int32_t lap) const;

  AcScript script_;
  double lap_time_ = 0.0;
  double elapsed_ = 0.0;
  std::int32_t completed_laps_ = 0;
  std::int32_t best_ms_ = 0, last_ms_ = 0;
  std::int32_t sector_ = 0, last_sector_ms_ = 0, sector_start_ms_ = 0;
  std::array<std::int32_t, 3> current_sectors_{};
  std::int32_t physics_packet_ = 0, graphics_packet_ = 0;
  std::int32_t status_ = kStatusLive;
  std::int32_t flag_ = kFlagNone;
  float penalty_time_ = 0.0f;
  bool pit_requested_ = false, in_pit_lane_ = false, in_pit_box_ = false;
  bool finished_ = false;
  float fuel_ = 0.0f;
  std::vector<AcLapRecord> completed_;
};

// A game in this process: the pages, the session and a thread writing at the script's rate.
class AcGame : public ThreePageGame<AcScript, AcSession, AcImage, AcNames> {
 public:
  // Creates the pages and writes the first frame; `start()` begins the updates.
  static platform::Result<std::unique_ptr<AcGame>> create(AcScript script);

  // Runs `change` on the session and publishes the frame it makes at once.
  void control(const std::function<void(AcSession&)>& change);

 private:
  explicit AcGame(const AcScript& script) : ThreePageGame(script) {}
};

struct AcSimOptions {
  AcScript script;
  std::string image_name = "acs.exe";
  std::optional<std::filesystem::path> program;  // default: ac_sim_program()
};

// The ac-sim program running as another process.
class AcSimProcess {
 public:
  AcSimProcess() = default;
  AcSimProcess(AcSimProcess&&) noexcept = default;
  AcSimProcess& operator=(AcSimProcess&&) noexcept = default;
  ~AcSimProcess();

  // Starts it and waits (up to 10 s) until its pages exist.
  static platform::Result<AcSimProcess> start(AcSimOptions options);
  // Asks the game to quit (its pages disappear) and waits for the process to end.
  platform::Result<void> quit();
  std::uint32_t pid() const { return child_.pid(); }

 private:
  std::shared_ptr<TempDir> image_folder_;  // Windows: the copy the game runs as
  platform::ChildProcess child_;
  AcNames names_;
};

std::filesystem::path ac_sim_program();
std::vector<std::string> ac_sim_arguments(const AcScript& script);

}  // namespace test_kit::ac
