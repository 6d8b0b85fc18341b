// One decoded Data Out datagram, and the rule that tells a race event from free drive.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace sim_bridge::fh6 {

// Immutable once decoded; shared between the listener's cache and every reader.
struct Fh6Sample {
  std::array<float, 4> tire_slip_ratio{};    // FL FR RL RR
  std::array<float, 4> suspension_travel{};  // m
  std::array<float, 4> tire_temp{};          // 0 in the short form
  std::uint32_t timestamp_ms = 0;            // the game's clock
  float engine_max_rpm = 0.0f;
  float engine_rpm = 0.0f;
  std::array<float, 3> accel{};  // m/s²: X lateral, Y vertical, Z longitudinal
  float yaw = 0.0f;
  std::int32_t car_ordinal = 0;
  std::int32_t car_class = 0;
  std::int32_t performance_index = 0;
  std::int32_t drivetrain = 0;
  std::int32_t cylinders = 0;
  std::array<float, 3> position{};  // X, Y (vertical), Z
  float speed = 0.0f;               // m/s
  float fuel = 0.0f;                // 0..1
  float distance = 0.0f;            // m
  float best_lap = 0.0f;            // s
  float last_lap = 0.0f;
  float current_lap = 0.0f;
  float race_time = 0.0f;
  std::uint32_t lap = 0;  // the datagram's lap number + 1; 0 in the short form
  std::uint32_t race_position = 0;
  float throttle = 0.0f;  // 0..1
  float brake = 0.0f;
  float clutch = 0.0f;
  float handbrake = 0.0f;
  float steering = 0.0f;  // -1..1
  std::int8_t gear = 0;   // -1 reverse, 0 neutral
  bool race_on = false;
  bool long_form = false;
};

// Decodes a datagram; empty when its length is outside 232..1500. A datagram of exactly 324
// bytes is read with the Horizon layout, every other long one with the dash layout at byte 232.
std::optional<Fh6Sample> fh6_decode(std::span<const std::byte> datagram);

// The gear byte: 0 reverse (-1), 11 neutral (0), 1..10 the gear itself, anything above 11 one
// less, at most 127.
std::int8_t fh6_gear(std::uint8_t code);

// A race event: race on, long form, and at least one lap time above 0. Everything else is free
// drive.
bool fh6_is_event(const Fh6Sample& sample);

}  // namespace sim_bridge::fh6
