// The Forza Data Out datagram as the game lays it out: a flat little-endian record with no header.
// Only the fields the adapter reads are named; the rest is kept as unread bytes so that every
// offset below is pinned by a static_assert.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim_bridge::fh6 {

// Accepted lengths: 232..310 bytes is the short form (first block only), 311..1500 the long form.
inline constexpr std::size_t kShortMin = 232;
inline constexpr std::size_t kLongMin = 311;
inline constexpr std::size_t kMaxLength = 1500;
// Linux reports a datagram's real length even when the buffer cut it (MSG_TRUNC), so one byte
// over the longest accepted datagram is enough there. Windows gives only what fit, with no sign
// that more was sent, so the buffer holds the longest UDP datagram and every length is the real
// one.
#if defined(__linux__)
inline constexpr std::size_t kReceiveBuffer = kMaxLength + 1;
#else
inline constexpr std::size_t kReceiveBuffer = 65536;
#endif
// Horizon titles send exactly this many bytes: a 12-byte block of their own sits between the
// first block and the dash block, and the last byte is padding.
inline constexpr std::size_t kHorizonLength = 324;

#pragma pack(push, 1)

// Bytes 0..231, present in every accepted datagram.
struct Fh6SledBlock {
  std::int32_t race_on;
  std::uint32_t timestamp_ms;
  float engine_max_rpm;
  std::byte unread_12[4];
  float engine_rpm;
  float accel_x;  // lateral, m/s²
  float accel_y;  // vertical
  float accel_z;  // longitudinal
  float velocity_x;
  float velocity_y;
  float velocity_z;
  std::byte unread_44[12];
  float yaw;
  std::byte unread_60[24];
  float tire_slip_ratio[4];  // FL FR RL RR
  std::byte unread_100[96];
  float suspension_travel_m[4];
  std::int32_t car_ordinal;
  std::int32_t car_class;
  std::int32_t performance_index;
  std::int32_t drivetrain;
  std::int32_t cylinders;
};

// The dash block: at byte 232 in the long form, at byte 244 in the Horizon form.
struct Fh6DashBlock {
  float position_x;
  float position_y;  // vertical
  float position_z;
  float speed_mps;
  std::byte unread_16[8];
  float tire_temp[4];
  std::byte unread_40[4];
  float fuel_fraction;
  float distance_m;
  float best_lap_s;
  float last_lap_s;
  float current_lap_s;
  float race_time_s;
  std::uint16_t lap_number;
  std::uint8_t race_position;
  std::uint8_t throttle;
  std::uint8_t brake;
  std::uint8_t clutch;
  std::uint8_t handbrake;
  std::uint8_t gear;
  std::int8_t steering;
  std::byte unread_77[2];
};

#pragma pack(pop)

inline constexpr std::size_t kDashOffset = 232;
inline constexpr std::size_t kHorizonDashOffset = 244;

static_assert(sizeof(Fh6SledBlock) == 232);
static_assert(offsetof(Fh6SledBlock, race_on) == 0);
static_assert(offsetof(Fh6SledBlock, timestamp_ms) == 4);
static_assert(offsetof(Fh6SledBlock, engine_max_rpm) == 8);
static_assert(offsetof(Fh6SledBlock, engine_rpm) == 16);
static_assert(offsetof(Fh6SledBlock, accel_x) == 20);
static_assert(offsetof(Fh6SledBlock, accel_y) == 24);
static_assert(offsetof(Fh6SledBlock, accel_z) == 28);
static_assert(offsetof(Fh6SledBlock, velocity_x) == 32);
static_assert(offsetof(Fh6SledBlock, velocity_y) == 36);
static_assert(offsetof(Fh6SledBlock, velocity_z) == 40);
static_assert(offsetof(Fh6SledBlock, yaw) == 56);
static_assert(offsetof(Fh6SledBlock, tire_slip_ratio) == 84);
static_assert(offsetof(Fh6SledBlock, suspension_travel_m) == 196);
static_assert(offsetof(Fh6SledBlock, car_ordinal) == 212);
static_assert(offsetof(Fh6SledBlock, car_class) == 216);
static_assert(offsetof(Fh6SledBlock, performance_index) == 220);
static_assert(offsetof(Fh6SledBlock, drivetrain) == 224);
static_assert(offsetof(Fh6SledBlock, cylinders) == 228);

static_assert(sizeof(Fh6DashBlock) == 79);
static_assert(kDashOffset + offsetof(Fh6DashBlock, position_x) == 232);
static_assert(kDashOffset + offsetof(Fh6DashBlock, position_y) == 236);
static_assert(kDashOffset + offsetof(Fh6DashBlock, position_z) == 240);
static_assert(kDashOffset + offsetof(Fh6DashBlock, speed_mps) == 244);
static_assert(kDashOffset + offsetof(Fh6DashBlock, tire_temp) == 256);
static_assert(kDashOffset + offsetof(Fh6DashBlock, fuel_fraction) == 276);
static_assert(kDashOffset + offsetof(Fh6DashBlock, distance_m) == 280);
static_assert(kDashOffset + offsetof(Fh6DashBlock, best_lap_s) == 284);
static_assert(kDashOffset + offsetof(Fh6DashBlock, last_lap_s) == 288);
static_assert(kDashOffset + offsetof(Fh6DashBlock, current_lap_s) == 292);
static_assert(kDashOffset + offsetof(Fh6DashBlock, race_time_s) == 296);
static_assert(kDashOffset + offsetof(Fh6DashBlock, lap_number) == 300);
static_assert(kDashOffset + offsetof(Fh6DashBlock, race_position) == 302);
static_assert(kDashOffset + offsetof(Fh6DashBlock, throttle) == 303);
static_assert(kDashOffset + offsetof(Fh6DashBlock, brake) == 304);
static_assert(kDashOffset + offsetof(Fh6DashBlock, clutch) == 305);
static_assert(kDashOffset + offsetof(Fh6DashBlock, handbrake) == 306);
static_assert(kDashOffset + offsetof(Fh6DashBlock, gear) == 307);
static_assert(kDashOffset + offsetof(Fh6DashBlock, steering) == 308);
static_assert(kDashOffset + sizeof(Fh6DashBlock) == kLongMin);

// The Horizon form: every dash field 12 bytes later, then one byte of padding.
static_assert(kHorizonDashOffset + offsetof(Fh6DashBlock, position_x) == 244);
static_assert(kHorizonDashOffset + offsetof(Fh6DashBlock, speed_mps) == 256);
static_assert(kHorizonDashOffset + offsetof(Fh6DashBlock, tire_temp) == 268);
static_assert(kHorizonDashOffset + offsetof(Fh6DashBlock, lap_number) == 312);
static_assert(kHorizonDashOffset + offsetof(Fh6DashBlock, gear) == 319);
static_assert(kHorizonDashOffset + offsetof(Fh6DashBlock, steering) == 320);
static_assert(kHorizonDashOffset + sizeof(Fh6DashBlock) + 1 == kHorizonLength);

// Where the dash block of a long datagram of `length` bytes starts.
constexpr std::size_t dash_offset(std::size_t length) {
  return length == kHorizonLength ? kHorizonDashOffset : kDashOffset;
}

}  // namespace sim_bridge::fh6
