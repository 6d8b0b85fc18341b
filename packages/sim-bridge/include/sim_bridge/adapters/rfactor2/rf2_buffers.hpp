// Copies of the rFactor 2 buffers taken while the plugin writes them, and their decoding into
// owned records. A copy counts only when the two counters inside the copy itself are equal: the
// plugin raises the begin counter, writes, then sets the end counter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/shared_memory.hpp"
#include "sim_bridge/adapters/rfactor2/rf2_layout.hpp"

namespace sim_bridge::rf2 {

struct Rf2Vec3 {
  double x = 0, y = 0, z = 0;
};

struct Rf2Wheel {
  double suspension_deflection = 0;     // m
  double brake_temp = 0;                // °C
  double pressure = 0;                  // kPa
  std::array<double, 3> temperature{};  // K, left, centre, right seen from behind the car
  double wear = 0;
};

struct Rf2CarTelemetry {
  std::int32_t id = 0;
  double elapsed_time = 0, lap_start_et = 0;
  std::int32_t lap_number = 0;
  std::string vehicle_name, track_name;
  Rf2Vec3 position, local_velocity, local_accel;
  double ori_row3_x = 0, ori_row3_z = 0;
  std::int32_t gear = 0;
  double engine_rpm = 0, engine_max_rpm = 0, water_temp = 0, oil_temp = 0;
  double throttle = 0, brake = 0, steering = 0, clutch = 0;
  double front_ride_height = 0, rear_ride_height = 0;
  double fuel = 0, fuel_capacity = 0;
  std::int32_t current_sector = 0;  // zero-based; the sign bit marks the pit lane
  std::uint8_t speed_limiter = 0;
  std::uint8_t front_compound_index = 0;
  std::string front_compound_name, rear_compound_name;
  std::array<Rf2Wheel, 4> wheels{};  // FL, FR, RL, RR
};

struct Rf2TelemetryCopy {
  std::uint32_t version = 0;
  std::vector<Rf2CarTelemetry> cars;
};

struct Rf2Session {
  std::string track_name, player_name, player_file_name, server_name;
  std::int32_t session = 0;
  double current_et = 0, end_et = 0;
  std::int32_t max_laps = 0;
  double lap_dist = 0;
  std::uint8_t game_phase = 0;
  std::int8_t yellow_flag_state = 0;
  std::uint8_t in_realtime = 0;
  double raining = 0, ambient_temp = 0, track_temp = 0, avg_path_wetness = 0;
  Rf2Vec3 wind;
};

struct Rf2CarScoring {
  std::int32_t id = 0;
  std::string driver_name, vehicle_name, vehicle_class, pit_group;
  std::int16_t total_laps = 0;
  std::int8_t finish_status = 0;
  double lap_dist = 0;
  double best_sector1 = 0, best_sector2 = 0, best_lap = 0;
  double last_sector1 = 0, last_sector2 = 0, last_lap = 0;
  double cur_sector1 = 0, cur_sector2 = 0;
  std::int16_t num_pitstops = 0;
  std::uint8_t is_player = 0;
  std::int8_t control = 0;
  std::uint8_t in_pits = 0;
  std::uint8_t place = 0;
  double time_behind_next = 0, time_behind_leader = 0, est_lap_time = 0;
  std::uint8_t flag = 0;
  std::uint8_t count_lap_and_time = 0;
};

struct Rf2ScoringCopy {
  std::uint32_t version = 0;
  Rf2Session session;
  std::vector<Rf2CarScoring> cars;
};

// Rules, MultiRules, PitInfo and Weather: nothing of them is read but their version.
struct Rf2VersionCopy {
  std::uint32_t version = 0;
};

struct Rf2ForceFeedbackCopy {
  double force = 0;
};

struct Rf2ExtendedCopy {
  std::uint32_t version = 0;
  std::string version_text;
  std::uint8_t traction_control = 0, anti_lock_brakes = 0, auto_clutch = 0;
};

// One shared, immutable copy per buffer; copying a snapshot copies eight references.
struct Rf2Snapshot {
  std::shared_ptr<const Rf2TelemetryCopy> telemetry;
  std::shared_ptr<const Rf2ScoringCopy> scoring;
  std::shared_ptr<const Rf2VersionCopy> rules, multi_rules;
  std::shared_ptr<const Rf2ForceFeedbackCopy> force_feedback;
  std::shared_ptr<const Rf2VersionCopy> pit_info, weather;
  std::shared_ptr<const Rf2ExtendedCopy> extended;

  // Every entry an empty copy: what a buffer that never settled stands at.
  static Rf2Snapshot empty();
};

// Decoding of a complete copy (all reads from the private bytes). A copy shorter than its buffer
// reads as zero where it has no bytes.
Rf2TelemetryCopy rf2_decode_telemetry(std::span<const std::byte> copy);
Rf2ScoringCopy rf2_decode_scoring(std::span<const std::byte> copy);
Rf2VersionCopy rf2_decode_version(std::span<const std::byte> copy);
Rf2ForceFeedbackCopy rf2_decode_force_feedback(std::span<const std::byte> copy);
Rf2ExtendedCopy rf2_decode_extended(std::span<const std::byte> copy);

// How the copier waits between torn attempts, and a test hook run right after each copy (before
// its counters are looked at), where a test plays the plugin writing meanwhile.
struct Rf2CopyHooks {
  std::function<void()> pause;       // default: sleep 200 µs
  std::function<void()> after_copy;  // default: nothing
};

inline constexpr int kCopyAttempts = 5;

// Copies min(view, dest) bytes of the mapped buffer into `dest` (the rest of `dest` zero) until
// the copy's counters are equal and the mapping's begin counter has not moved past them
// meanwhile: true, or false after kCopyAttempts torn copies. Every byte is read through the
// object, not the mapping, so a buffer cut short after it was mapped gives an error (`closed`)
// instead of a SIGBUS.
platform::Result<bool> rf2_copy_complete(const platform::SharedMemory& view,
                                         std::span<std::byte> dest, const Rf2CopyHooks& hooks = {});

// The two counters of a view or copy (zero where it is too short).
struct Rf2Counters {
  std::uint32_t begin = 0, end = 0;
  bool operator==(const Rf2Counters&) const = default;
};
Rf2Counters rf2_counters(std::span<const std::byte> bytes);
// The counters as the mapped buffer holds them now, read through the object (see above).
platform::Result<Rf2Counters> rf2_live_counters(const platform::SharedMemory& view);

}  // namespace sim_bridge::rf2
