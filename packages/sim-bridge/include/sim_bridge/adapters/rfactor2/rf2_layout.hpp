// The rFactor 2 shared memory map plugin's buffers: names, the sizes it maps, and the byte offsets
// of every field this adapter reads (structures packed at 4 bytes, little-endian). Every buffer
// starts with its version block: begin counter at 0, end counter at 4.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sim_bridge::rf2 {

// The eight buffers in the order they are opened, read and held.
enum class Rf2Buffer : std::uint8_t {
  Telemetry,
  Scoring,
  Rules,
  MultiRules,
  ForceFeedback,
  PitInfo,
  Weather,
  Extended,
};
inline constexpr std::size_t kBufferCount = 8;
inline constexpr std::array<Rf2Buffer, kBufferCount> kAllBuffers = {
    Rf2Buffer::Telemetry,     Rf2Buffer::Scoring, Rf2Buffer::Rules,   Rf2Buffer::MultiRules,
    Rf2Buffer::ForceFeedback, Rf2Buffer::PitInfo, Rf2Buffer::Weather, Rf2Buffer::Extended};

// "Telemetry", "Scoring", ... as they appear in "$rFactor2SMMP_<name>$".
std::string_view buffer_name(Rf2Buffer buffer) noexcept;

// The size the plugin maps; a shorter mapping is not (yet) the plugin's.
std::size_t mapped_size(Rf2Buffer buffer) noexcept;
// The bytes copied out of the mapping on each read (the version block included).
std::size_t copied_size(Rf2Buffer buffer) noexcept;

inline constexpr std::size_t kBeginCounter = 0, kEndCounter = 4;
inline constexpr std::size_t kMaxCars = 128;

namespace telemetry {
inline constexpr std::size_t kMappedSize = 241'680;
inline constexpr std::size_t num_vehicles = 12, first_car = 16, car_size = 1'888;
}  // namespace telemetry

// Inside one telemetry car record.
namespace tcar {
inline constexpr std::size_t id = 0, elapsed_time = 12, lap_number = 20, lap_start_et = 24,
                             vehicle_name = 32, track_name = 96, position = 160,
                             local_velocity = 184, local_accel = 208, ori_row3_x = 280,
                             ori_row3_z = 296, gear = 352, engine_rpm = 356, water_temp = 364,
                             oil_temp = 372, throttle = 388, brake = 396, steering = 404,
                             clutch = 412, front_ride_height = 484, rear_ride_height = 492,
                             fuel = 524, engine_max_rpm = 532, current_sector = 600,
                             speed_limiter = 604, front_compound_index = 606, fuel_capacity = 608,
                             front_compound_name = 620, rear_compound_name = 638, wheels = 848,
                             wheel_size = 260;
inline constexpr std::size_t vehicle_name_size = 64, track_name_size = 64, compound_name_size = 18;
inline constexpr std::uint32_t kPitLaneBit = 0x8000'0000u;
}  // namespace tcar

// Inside one wheel record.
namespace wheel {
inline constexpr std::size_t suspension_deflection = 0, brake_temp = 24, pressure = 120,
                             temperature = 128, wear = 152;
}

namespace scoring {
inline constexpr std::size_t kMappedSize = 75'312;
inline constexpr std::size_t track_name = 12, session = 76, current_et = 80, end_et = 88,
                             max_laps = 96, lap_dist = 100, num_vehicles = 116, game_phase = 120,
                             yellow_flag_state = 121, in_realtime = 127, player_name = 128,
                             player_file_name = 160, raining = 232, ambient_temp = 240,
                             track_temp = 248, wind = 256, server_name = 308,
                             avg_path_wetness = 344, first_car = 560, car_size = 584;
inline constexpr std::size_t track_name_size = 64, player_name_size = 32,
                             player_file_name_size = 64, server_name_size = 32;
}  // namespace scoring

// Inside one scoring car record.
namespace scar {
inline constexpr std::size_t id = 0, driver_name = 4, vehicle_name = 36, total_laps = 100,
                             finish_status = 103, lap_dist = 104, best_sector1 = 128,
                             best_sector2 = 136, best_lap = 144, last_sector1 = 152,
                             last_sector2 = 160, last_lap = 168, cur_sector1 = 176,
                             cur_sector2 = 184, num_pitstops = 192, is_player = 196, control = 197,
                             in_pits = 198, place = 199, vehicle_class = 200,
                             time_behind_next = 232, time_behind_leader = 244, est_lap_time = 472,
                             pit_group = 480, flag = 504, count_lap_and_time = 506;
inline constexpr std::size_t driver_name_size = 32, vehicle_name_size = 64, vehicle_class_size = 32,
                             pit_group_size = 24;
}  // namespace scar

// Who drives a car (the scoring car's control byte).
inline constexpr std::int8_t kControlNobody = -1, kControlPlayer = 0, kControlAi = 1,
                             kControlRemote = 2, kControlReplay = 3;

namespace rules {
inline constexpr std::size_t kMappedSize = 45'272;
}
namespace multi_rules {
inline constexpr std::size_t kMappedSize = 39'792, kCopied = 12;
}
namespace force_feedback {
inline constexpr std::size_t kMappedSize = 16, force = 8;
}
namespace pit_info {
inline constexpr std::size_t kMappedSize = 340, kCopied = 8;
}
namespace weather {
inline constexpr std::size_t kMappedSize = 632, kCopied = 8;
}
namespace extended {
inline constexpr std::size_t kMappedSize = 10'152;
inline constexpr std::size_t version = 8, version_size = 12, traction_control = 24,
                             anti_lock_brakes = 25, auto_clutch = 28;
}  // namespace extended

}  // namespace sim_bridge::rf2
