// Consistent copies of the three pages while the game writes them, and their decoding into the
// adapter's sample. Consistency rests on the packet ids alone: the game shares no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/shared_memory.hpp"

namespace sim_bridge::acevo {

// One page as the copier sees it: its bytes, and the game's mapping behind them when there is
// one. Bytes of a mapping are read through the mapped object, so a page its owner cuts short
// after connect ends the copy with an error instead of a fault; plain bytes (decoded images,
// tests) are copied directly.
struct AcEvoPage {
  AcEvoPage() = default;
  AcEvoPage(std::span<const std::byte> plain) : bytes(plain) {}     // NOLINT: implicit by design
  AcEvoPage(const std::vector<std::byte>& plain) : bytes(plain) {}  // NOLINT
  AcEvoPage(const platform::SharedMemory& view, std::size_t length);

  // `out.size()` bytes from `offset`; false when the mapped object no longer holds them.
  bool read(std::size_t offset, std::span<std::byte> out) const;
  std::size_t size() const { return bytes.size(); }

  std::span<const std::byte> bytes;
  const platform::SharedMemory* mapping = nullptr;
};

// The three pages (start and real length of each view).
struct AcEvoPageViews {
  AcEvoPage physics;
  AcEvoPage graphics;
  AcEvoPage statics;
};

// Why no copy came: the game kept writing through every attempt, or a page was cut short since
// connect (the connection is lost).
enum class AcEvoCopyFailure { unstable, page_lost };

// Private byte copies, each as long as its view.
struct AcEvoSnapshot {
  std::vector<std::byte> physics;
  std::vector<std::byte> graphics;
  std::vector<std::byte> statics;
};

// How the copier gives way between attempts, and a test hook run right after each page copy
// (before its packet id is checked again), where a test plays a game writing meanwhile.
struct AcEvoCopyHooks {
  std::function<void()> yield;                                 // default: yield the time slice
  std::function<void(std::span<const std::byte>)> after_copy;  // default: nothing
};

inline constexpr int kCopyAttempts = 4;

// A copy whose packet id (first 32-bit word) was the same before and after; `unstable` after four
// unstable attempts, each followed by a yield.
std::expected<std::vector<std::byte>, AcEvoCopyFailure> acevo_stable_page_copy(
    const AcEvoPage& page, const AcEvoCopyHooks& hooks = {});

// Graphics, physics, graphics again; accepted when the graphics packet id did not move while the
// physics page was copied. Fails at once when a page copy fails, or after four attempts.
std::expected<AcEvoSnapshot, AcEvoCopyFailure> acevo_stable_snapshot(
    const AcEvoPageViews& pages, const AcEvoCopyHooks& hooks = {});

// Up to `max` bytes from `offset`, ending before the first zero byte, as UTF-8 (invalid sequences
// replaced by U+FFFD) trimmed of white space; empty when the field does not fit in the copy.
std::string acevo_read_text(std::span<const std::byte> copy, std::size_t offset, std::size_t max);

// One decoded snapshot, immutable once shared.
struct AcEvoSample {
  std::string track_name, track_layout, track_country, session_key, game_version;
  std::string driver_name;
  std::string car_name;
  double timestamp = 0.0;  // s since the capture thread started; 0 from connect
  std::array<float, 4> tyre_pressure{}, tyre_wear{}, tyre_core_temp{}, tyre_temp_inner{},
      tyre_temp_middle{}, tyre_temp_outer{}, suspension_travel{}, brake_temp{};
  std::int32_t physics_packet_id = 0;
  std::int32_t status = 0;
  float throttle = 0, brake = 0, clutch = 0, steering = 0;
  float fuel = 0, fuel_capacity = 0;
  float rpm = 0, max_rpm = 0, speed_kmh = 0;
  std::array<float, 3> accel_g{};
  std::array<float, 3> position{};  // X, Y (vertical), Z
  std::array<float, 5> damage{};
  float brake_bias = 0, water_temp = 0, air_temp = 0, road_temp = 0;
  float lap_fraction = 0;
  std::int32_t lap = 0, current_lap_ms = 0, last_lap_ms = 0, best_lap_ms = 0;
  std::int32_t race_position = 0, car_count = 0, flag_code = 0;
  float track_length = 0;
  std::int32_t session_type_code = 0;
  bool pit_limiter = false, on_pit_road = false, in_pits = false, lap_valid = false,
       drs_enabled = false, tc_active = false, abs_active = false;
  std::int8_t gear = 0;  // -1 reverse, 0 neutral
};

// Empty when a copy is shorter than its page (800, 4900, 208 bytes).
std::optional<AcEvoSample> acevo_decode_sample(std::span<const std::byte> physics,
                                               std::span<const std::byte> graphics,
                                               std::span<const std::byte> statics);

// The gear code: 0 reverse (-1), 1 neutral (0), otherwise code - 1 within 1..127.
std::int8_t acevo_gear(std::int32_t code);

}  // namespace sim_bridge::acevo
