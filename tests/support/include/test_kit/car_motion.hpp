// What the player's car does, in the driver's terms: each game's side writes it in that game's
// own units and axes (pedal meanings, local axes, g or m/s²).
#pragma once

namespace test_kit {

struct CarMotion {
  double throttle = 0.0;   // 0 released .. 1 floored
  double brake = 0.0;      // 0 .. 1
  double clutch = 0.0;     // pedal: 0 released (engaged) .. 1 pressed (disengaged)
  double steering = 0.0;   // -1 full left .. 1 full right
  double forward_g = 0.0;  // acceleration along the car, forward positive (braking negative)
  double right_g = 0.0;    // acceleration across the car, towards its right positive
};

inline constexpr double kStandardGravity = 9.80665;

}  // namespace test_kit
