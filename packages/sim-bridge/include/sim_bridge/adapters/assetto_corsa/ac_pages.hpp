// Assetto Corsa's three shared-memory pages ("Local\acpmf_physics", "Local\acpmf_graphics",
// "Local\acpmf_static"): the byte offsets the adapter reads, the owned records each page is copied
// into, and the shared-memory version check. Little-endian; texts are UTF-16LE code units.
//
// The graphics page follows the stock game's 296-byte layout: from byte 252 on it holds the
// player's coordinates, penalty time, flag, pit lane, grip and wind, not the active-car lists that
// Competizione publishes there. Fields only Competizione has read as zero.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim_bridge::ac {

inline constexpr const char* kPhysicsName = "Local\\acpmf_physics";
inline constexpr const char* kGraphicsName = "Local\\acpmf_graphics";
inline constexpr const char* kStaticName = "Local\\acpmf_static";

// Bytes copied of each page; a page shorter than this reads as zero past its end.
inline constexpr std::size_t kStaticCopySize = 688;
inline constexpr std::size_t kPhysicsCopySize = 800;
inline constexpr std::size_t kGraphicsCopySize = 1500;
// The sizes the stock game documents: a shorter mapping is not available yet.
inline constexpr std::size_t kStaticMinSize = 684;
inline constexpr std::size_t kPhysicsMinSize = 580;
inline constexpr std::size_t kGraphicsMinSize = 296;

namespace static_at {
inline constexpr std::size_t sm_version = 0, ac_version = 30, number_of_sessions = 60,
                             num_cars = 64, car_model = 68, track = 134, player_name = 200,
                             player_surname = 266, player_nick = 332, sector_count = 400,
                             max_torque = 404, max_power = 408, max_rpm = 412, max_fuel = 416,
                             has_drs = 496, kers_max_j = 508, track_spline_length = 520,
                             track_configuration = 524, is_online = 684;
inline constexpr std::size_t short_text = 15, long_text = 33;
}  // namespace static_at

namespace physics_at {
inline constexpr std::size_t packet_id = 0, gas = 4, brake = 8, fuel = 12, gear = 16, rpms = 20,
                             steer_angle = 24, speed_kmh = 28, acc_g = 44, tyre_pressure = 88,
                             tyre_wear = 120, tyre_core_temp = 152, suspension_travel = 184,
                             heading = 208, car_damage = 224, tyres_out = 244, pit_limiter = 248,
                             kers_charge = 256, ride_height = 268, air_density = 284,
                             air_temp = 288, road_temp = 292, drs_available = 340,
                             drs_enabled = 344, brake_temp = 348, clutch = 364, tyre_temp_i = 368,
                             tyre_temp_m = 384, tyre_temp_o = 400, is_ai_controlled = 416,
                             tyre_contact_point = 420, brake_bias = 564, p2p_status = 584,
                             tc_in_action = 672, abs_in_action = 676, water_temp = 712;
}  // namespace physics_at

namespace graphics_at {
inline constexpr std::size_t packet_id = 0, status = 4, session = 8, current_time = 12,
                             last_time = 42, best_time = 72, split = 102, completed_laps = 132,
                             position = 136, i_current_time = 140, i_last_time = 144,
                             i_best_time = 148, session_time_left = 152, distance_traveled = 156,
                             is_in_pit = 160, current_sector_index = 164, last_sector_time = 168,
                             number_of_laps = 172, tyre_compound = 176, replay_multiplier = 244,
                             normalized_car_position = 248;
// The stock game's tail.
inline constexpr std::size_t car_coordinates = 252, penalty_time = 264, flag = 268,
                             ideal_line_on = 272, is_in_pit_lane = 276, surface_grip = 280,
                             mandatory_pit_done = 284, wind_speed = 288, wind_direction = 292;
inline constexpr std::size_t short_text = 15, long_text = 33;
}  // namespace graphics_at

// Graphics status as kept: 0 off, 1 replay, 2 live, 3 paused.
inline constexpr std::int32_t kStatusOff = 0, kStatusReplay = 1, kStatusLive = 2, kStatusPause = 3;

// A UTF-16LE field of `units` code units at `offset`: the units before the first zero unit (all of
// them without one), decoded; ill-formed UTF-16 gives the empty text. Bytes past the copy count as
// zero.
std::string ac_utf16_text(std::span<const std::byte> page, std::size_t offset, std::size_t units);

// "major.minor" of the shared-memory version text; only 1.0 to 1.7 are accepted.
struct AcVersion {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
};
std::expected<AcVersion, std::string> parse_ac_version(std::string_view text);

struct AcStatic {
  std::array<std::byte, kStaticCopySize> raw{};
  std::string sm_version, car_model, track, player_name, player_surname, track_configuration;
  std::int32_t sector_count = 0, max_rpm = 0, has_drs = 0, is_online = 0;
  float max_fuel = 0, kers_max_j = 0, track_spline_length = 0;

  // Takes up to 688 bytes; missing ones read as zero.
  static AcStatic from_raw(std::span<const std::byte> bytes);
};

struct AcPhysics {
  std::array<std::byte, kPhysicsCopySize> raw{};
  std::int32_t packet_id = 0, gear = 0, rpms = 0, tyres_out = 0, pit_limiter = 0, drs_available = 0,
               drs_enabled = 0, is_ai_controlled = 0, p2p_status = 0, tc_in_action = 0,
               abs_in_action = 0;
  float gas = 0, brake = 0, fuel = 0, steer_angle = 0, speed_kmh = 0, heading = 0, kers_charge = 0,
        air_density = 0, air_temp = 0, road_temp = 0, clutch = 0, brake_bias = 0, water_temp = 0;
  std::array<float, 3> acc_g{};  // x lateral, y vertical, z longitudinal
  std::array<float, 4> tyre_pressure{}, tyre_wear{}, tyre_core_temp{}, suspension_travel{},
      brake_temp{}, tyre_temp_i{}, tyre_temp_m{}, tyre_temp_o{};  // FL FR RL RR
  std::array<float, 5> car_damage{};
  std::array<float, 2> ride_height{};  // front, rear
  std::array<std::array<float, 3>, 4> tyre_contact_point{};

  // Takes up to 800 bytes; missing ones read as zero.
  static AcPhysics from_raw(std::span<const std::byte> bytes);
};

struct AcGraphics {
  std::int32_t packet_id = 0;
  std::int32_t status = 0;   // 0..3, anything else 0
  std::int32_t session = 0;  // raw 0..8 kept as raw + 1; anything else 0 (unknown)
  std::string current_time, last_time, best_time, split, tyre_compound;
  std::int32_t completed_laps = 0, position = 0, i_current_time = 0, i_last_time = 0,
               i_best_time = 0, is_in_pit = 0, current_sector_index = 0, last_sector_time = 0,
               number_of_laps = 0;
  float session_time_left = 0, distance_traveled = 0, replay_time_multiplier = 0,
        normalized_car_position = 0;
  // The stock page knows one car, the player's: its coordinates (x, y height, z) and id 0.
  std::int32_t active_cars = 0;
  std::vector<std::array<float, 3>> car_coordinates;
  std::vector<std::int32_t> car_ids;
  std::int32_t player_car_id = 0;
  float penalty_time = 0;
  std::int32_t flag = 0;     // 1..8 kept, anything else 0
  std::int32_t penalty = 0;  // 1..21 kept, anything else 0; the stock page has none
  std::int32_t ideal_line_on = 0, is_in_pit_lane = 0, mandatory_pit_done = 0;
  float surface_grip = 0, wind_speed = 0, wind_direction = 0;
  // Competizione-only values: zero on the stock game.
  float fuel_x_lap = 0;
  std::int32_t rain_tyres = 0, i_delta_lap_time = 0, i_split = 0, is_valid_lap = 0;

  // Takes up to 1500 bytes; missing ones read as zero.
  static AcGraphics from_raw(std::span<const std::byte> bytes);
};

// The three records taken together; copies share the records.
struct AcSnapshot {
  std::shared_ptr<const AcStatic> statics;
  std::shared_ptr<const AcPhysics> physics;
  std::shared_ptr<const AcGraphics> graphics;
  double session_elapsed = 0.0;  // seconds since the session began, as AcSessionClock counts
};

// A clock that runs forward through a session. The pages only count the session's time left:
// while that counts down, the clock follows it; a session whose time left stands still (no time
// limit) is timed by the reader's own clock while the game is live. Time left rising means a new
// session, and the clock starts again at 0.
class AcSessionClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // One new graphics copy: its time left, whether the game is live, and when it was read.
  double step(float time_left, bool live, TimePoint at);
  double elapsed() const { return elapsed_; }

 private:
  std::optional<float> last_left_;
  TimePoint last_at_{};
  bool counting_down_ = false;
  double elapsed_ = 0.0;
};

// Little-endian reads inside a copy; zero past its end.
std::int32_t ac_read_i32(std::span<const std::byte> page, std::size_t offset);
float ac_read_f32(std::span<const std::byte> page, std::size_t offset);

}  // namespace sim_bridge::ac
