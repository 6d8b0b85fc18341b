/*
 * Builds the extended telemetry record from one snapshot. It starts with the basic frame from
 * lmu_build_frame, then looks up the player's car with find_player and adds tyres, brakes,
 * temperatures, energy, strategy and gaps. Without a player it returns early, holding just that
 * frame, the g-forces taken from it and the setup name. Values whose presence check fails keep
 * their defaults.
 */
#include <cmath>

#include "sim_bridge/adapters/lmu/lmu_translate.hpp"

namespace sim_bridge::lmu {
namespace {

constexpr double kKelvin = 273.15;
constexpr float kRegenEpsilon = 1.1920929e-7f;

// Temperatures arrive in kelvin and leave in Celsius, so 363.15 becomes 90. An empty compound name
// leaves c.compound at its default instead of storing an empty string.
TireCorner tire(const LmuWheel& w, const char (&compound)[18]) {
  TireCorner c;
  c.tempInner = static_cast<float>(w.temp[0] - kKelvin);
  c.tempMiddle = static_cast<float>(w.temp[1] - kKelvin);
  c.tempOuter = static_cast<float>(w.temp[2] - kKelvin);
  c.tempAvg = (c.tempInner + c.tempMiddle + c.tempOuter) / 3.0f;
  c.pressure = static_cast<float>(w.pressure);
  // The game publishes the tread left (1.0 on a new tyre); wear is the worn fraction.
  c.wear = static_cast<float>(1.0 - w.wear);
  std::string name = fixed_cstr_to_string(compound);
  if (!name.empty()) c.compound = std::move(name);
  return c;
}

// Zero, negative and NaN gaps all become nullopt, because comparing NaN with 0 is false.
std::optional<float> positive(float v) {
  if (v > 0.0f) return v;
  return std::nullopt;
}

}  // namespace

ExtendedTelemetry lmu_build_extended(const LmuData& data, std::optional<std::string> setup_name) {
  ExtendedTelemetry x;
  x.base = lmu_build_frame(data);
  // The vertical part stays 0 until the player's telemetry is read below.
  x.gForces = {x.base.latG, x.base.lonG, 0.0f};
  x.setupName = std::move(setup_name);

  const auto player = find_player(data);
  if (!player) return x;
  const LmuScoringEntry& s = *player->scoring;
  const LmuTelemetryEntry& t = *player->telemetry;

  x.tires.frontLeft = tire(t.wheels[0], t.front_compound);
  x.tires.frontRight = tire(t.wheels[1], t.front_compound);
  x.tires.rearLeft = tire(t.wheels[2], t.rear_compound);
  x.tires.rearRight = tire(t.wheels[3], t.rear_compound);
  for (std::size_t i = 0; i < 4; ++i) {
    x.brakeTemps[i] = static_cast<float>(t.wheels[i].brake_temp);
    x.suspensionTravel[i] = static_cast<float>(t.wheels[i].suspension_deflection * 1000.0);
  }
  x.rideHeightFront = static_cast<float>(t.front_ride_h) * 1000.0f;
  x.rideHeightRear = static_cast<float>(t.rear_ride_h) * 1000.0f;
  x.waterTemp = static_cast<float>(t.water_temp);
  x.oilTemp = static_cast<float>(t.oil_temp);
  x.gForces[2] = static_cast<float>(t.local_accel.y) / 9.81f;
  // The source is the rear share as a fraction and the result is the front share in percent: 0.44
  // becomes 56.
  x.brakeBias = (1.0f - static_cast<float>(t.rear_brake_bias)) * 100.0f;
  if (t.abs_level_present != 0) x.absLevel = copy_of(t.abs_level);
  if (t.tc_level_present != 0) x.tcLevel = copy_of(t.tc_level);
  if (s.energy_mode != 0) x.energyMode = copy_of(s.energy_mode);

  // Any boost motor state but "unavailable" means the car carries energy data.
  const bool hybrid = t.boost_motor_state != kBoostUnavailable || t.battery > 0.0 ||
                      t.state_of_charge > 0.0f || t.virtual_energy > 0.0f ||
                      std::fabs(t.regen) > kRegenEpsilon;
  // When none of the signs above is present, these four fields keep their defaults rather than
  // reporting zeros.
  if (hybrid) {
    x.energy.batteryChargeFraction = static_cast<float>(t.battery);
    x.energy.stateOfChargePercent = copy_of(t.state_of_charge);
    x.energy.regenKw = copy_of(t.regen);
    x.energy.virtualEnergyFraction = copy_of(t.virtual_energy);
  }
  // The motor map has its own presence flag, so it is filled even when the hybrid test fails.
  if (t.motor_map_present != 0) x.energy.motorMap = copy_of(t.motor_map);
  x.strategy.liftAndCoastProgress = copy_of(t.lift_and_coast);
  x.strategy.trackLimitsSteps = copy_of(t.track_limits_steps);
  x.timingGaps.gapCarAhead = positive(t.gap_car_ahead);
  x.timingGaps.gapCarBehind = positive(t.gap_car_behind);
  x.timingGaps.gapPlaceAhead = positive(t.gap_place_ahead);
  x.timingGaps.gapPlaceBehind = positive(t.gap_place_behind);
  return x;
}

}  // namespace sim_bridge::lmu
