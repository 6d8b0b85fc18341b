/*
 * Decodes one datagram into a sample, choosing between a short and a long form by its length. The
 * first block is common to both; the long form adds a second block with position, inputs, lap data
 * and the game's own speed. Lengths outside the accepted range give an empty optional. Most
 * quantities that cannot be negative are floored at 0 on the way in, and inputs are scaled to unit
 * ranges.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "sim_bridge/adapters/forza_horizon_6/fh6_layout.hpp"
#include "sim_bridge/adapters/forza_horizon_6/fh6_sample.hpp"

namespace sim_bridge::fh6 {
namespace {

// NaN and everything up to 0 become 0.
float positive_or_zero(float v) { return v > 0.0f ? v : 0.0f; }

template <std::size_t N>
std::array<float, 4> four(const float (&values)[N]) {
  static_assert(N == 4);
  return {values[0], values[1], values[2], values[3]};
}

}  // namespace

// Code 0 becomes -1 and 11 becomes 0. As 11 is taken, codes above it move down by one: 12 gives
// 11, and 255 is capped at 127 to fit the signed byte.
std::int8_t fh6_gear(std::uint8_t code) {
  if (code == 0) return -1;
  if (code == 11) return 0;
  if (code <= 10) return static_cast<std::int8_t>(code);
  return static_cast<std::int8_t>(std::min(code - 1, 127));
}

std::optional<Fh6Sample> fh6_decode(std::span<const std::byte> datagram) {
  const std::size_t length = datagram.size();
  if (length < kShortMin || length > kMaxLength) return std::nullopt;

  Fh6SledBlock sled;
  // Copied rather than cast, because the datagram's bytes need not be aligned for the block's
  // fields.
  std::memcpy(&sled, datagram.data(), sizeof sled);

  Fh6Sample s;
  s.race_on = sled.race_on != 0;
  s.timestamp_ms = sled.timestamp_ms;
  s.engine_max_rpm = positive_or_zero(sled.engine_max_rpm);
  s.engine_rpm = positive_or_zero(sled.engine_rpm);
  s.accel = {sled.accel_x, sled.accel_y, sled.accel_z};
  s.yaw = sled.yaw;
  s.tire_slip_ratio = four(sled.tire_slip_ratio);
  s.suspension_travel = four(sled.suspension_travel_m);
  s.car_ordinal = sled.car_ordinal;
  s.car_class = sled.car_class;
  s.performance_index = sled.performance_index;
  s.drivetrain = sled.drivetrain;
  s.cylinders = sled.cylinders;

  // The short form carries no speed, so it is the length of the velocity vector: (3, 0, 4) gives
  // 5. Fields of the second block keep their defaults.
  if (length < kLongMin) {
    s.speed = std::sqrt(sled.velocity_x * sled.velocity_x + sled.velocity_y * sled.velocity_y +
                        sled.velocity_z * sled.velocity_z);
    return s;
  }

  Fh6DashBlock dash;
  // Where the second block begins depends on the datagram's length.
  std::memcpy(&dash, datagram.data() + dash_offset(length), sizeof dash);
  s.long_form = true;
  s.position = {dash.position_x, dash.position_y, dash.position_z};
  s.speed = positive_or_zero(dash.speed_mps);
  s.tire_temp = four(dash.tire_temp);
  // max then min, so a NaN passes through as the game sent it.
  s.fuel = std::min(std::max(0.0f, dash.fuel_fraction), 1.0f);
  // std::max(0.0f, NaN) returns its first argument, so the NaN has to be put back here.
  if (std::isnan(dash.fuel_fraction)) s.fuel = dash.fuel_fraction;
  s.distance = positive_or_zero(dash.distance_m);
  s.best_lap = positive_or_zero(dash.best_lap_s);
  s.last_lap = positive_or_zero(dash.last_lap_s);
  s.current_lap = positive_or_zero(dash.current_lap_s);
  s.race_time = positive_or_zero(dash.race_time_s);
  // The game counts laps from 0, so its 0 becomes lap 1.
  s.lap = static_cast<std::uint32_t>(dash.lap_number) + 1;
  s.race_position = dash.race_position;
  s.throttle = static_cast<float>(dash.throttle) / 255.0f;
  s.brake = static_cast<float>(dash.brake) / 255.0f;
  s.clutch = static_cast<float>(dash.clutch) / 255.0f;
  s.handbrake = static_cast<float>(dash.handbrake) / 255.0f;
  // A raw -128 would give about -1.008, hence the clamp.
  s.steering = std::clamp(static_cast<float>(dash.steering) / 127.0f, -1.0f, 1.0f);
  s.gear = fh6_gear(dash.gear);
  return s;
}

// An event needs at least one lap time above 0, so a running race flag alone is not enough. Short
// samples never qualify, as their lap times are not filled in.
bool fh6_is_event(const Fh6Sample& s) {
  return s.race_on && s.long_form &&
         (s.current_lap > 0.0f || s.last_lap > 0.0f || s.best_lap > 0.0f);
}

}  // namespace sim_bridge::fh6
