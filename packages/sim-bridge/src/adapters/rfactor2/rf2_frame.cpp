/*
 * Turns one rFactor 2 snapshot into the bridge's telemetry records. The scoring list says which
 * car is the player's, and that car's id then picks the matching telemetry entry. Speed, inputs
 * and forces come from telemetry, while lap times, track distance and pit state come from scoring.
 * Scoring, telemetry and the extended block may each be absent, and the fields fed by a missing
 * one keep their defaults. The extended record starts from the plain frame and adds tyres, brakes,
 * suspension and ride heights.
 */
#include <cmath>
#include <limits>

#include "sim_bridge/adapters/rfactor2/rf2_translate.hpp"

namespace sim_bridge::rf2 {
namespace {

constexpr float kG = 9.81f;
constexpr double kKelvin = 273.15;

// Casting a double outside the target's range is undefined, so both ends are cut off before the
// cast. 12.3456 s gives 12345, while -1 s gives 0.
std::uint64_t saturating_millis(double seconds) {
  const double ms = seconds * 1000.0;
  if (!(ms > 0.0)) return 0;  // negative and NaN
  // The literal rounds to 2^64 as a double, the first value that no longer fits, hence >= and not
  // >.
  if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

float length_of(const Rf2Vec3& v) {
  return static_cast<float>(std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z));
}

// The three temperatures run left, centre, right across the tread as seen from behind: on a left
// wheel the left one is the outer edge, on a right wheel the inner.
TireCorner tyre(const Rf2Wheel& w, bool left_wheel, const std::string& compound) {
  TireCorner c;
  // The subtraction runs in double and is narrowed afterwards: 363.15 K becomes 90 degrees
  // Celsius.
  const float left = static_cast<float>(w.temperature[0] - kKelvin);
  const float centre = static_cast<float>(w.temperature[1] - kKelvin);
  const float right = static_cast<float>(w.temperature[2] - kKelvin);
  c.tempInner = left_wheel ? right : left;
  c.tempMiddle = centre;
  c.tempOuter = left_wheel ? left : right;
  c.tempAvg = ((c.tempMiddle + c.tempInner) + c.tempOuter) / 3.0f;
  c.pressure = static_cast<float>(w.pressure);
  // The game publishes the tread left (1.0 on a new tyre); wear is the worn fraction.
  c.wear = static_cast<float>(1.0 - w.wear);
  if (!compound.empty()) c.compound = compound;
  return c;
}

}  // namespace

// The result points into the car list held by the snapshot, so it must not outlive that list. The
// first match wins, and null covers both missing telemetry and an unknown id.
const Rf2CarTelemetry* rf2_telemetry_of(const Rf2Snapshot& snapshot, std::int32_t id) {
  if (!snapshot.telemetry) return nullptr;
  for (const Rf2CarTelemetry& car : snapshot.telemetry->cars) {
    if (car.id == id) return &car;
  }
  return nullptr;
}

Rf2Player rf2_find_player(const Rf2Snapshot& snapshot) {
  Rf2Player p;
  if (snapshot.scoring) {
    for (const Rf2CarScoring& car : snapshot.scoring->cars) {
      if (car.is_player != 0) {
        p.scoring = &car;
        p.id = car.id;
        break;
      }
    }
  }
  // This lookup runs even when scoring named no player, with p.id still at its default. Callers
  // therefore test the scoring and telemetry pointers separately.
  p.telemetry = rf2_telemetry_of(snapshot, p.id);
  return p;
}

TelemetryFrame rf2_build_frame(const Rf2Snapshot& snapshot) {
  TelemetryFrame f;
  const Rf2Session* session = snapshot.scoring ? &snapshot.scoring->session : nullptr;
  const double now = session ? session->current_et : 0.0;
  f.timestampMs = saturating_millis(now);
  f.sessionTime = now;
  if (session) {
    f.trackLength = static_cast<float>(session->lap_dist);
    f.yellowFlag = session->yellow_flag_state > 0;
  }
  if (snapshot.extended) {
    f.absActive = snapshot.extended->anti_lock_brakes != 0;
    f.tcActive = snapshot.extended->traction_control != 0;
  }

  const Rf2Player player = rf2_find_player(snapshot);
  if (const Rf2CarTelemetry* t = player.telemetry) {
    f.speedMps = length_of(t->local_velocity);
    f.speedKph = f.speedMps * 3.6f;
    f.speedMph = f.speedMps * 2.23694f;
    f.rpm = static_cast<float>(t->engine_rpm);
    f.rpmMax = static_cast<float>(t->engine_max_rpm);
    // Keeps the low byte and reads it as signed, so negative gears survive: -1 masks to 0xFF and
    // comes back as -1.
    f.gear = static_cast<std::int8_t>(static_cast<std::uint8_t>(t->gear & 0xFF));
    f.throttle = static_cast<float>(t->throttle);
    f.brake = static_cast<float>(t->brake);
    f.clutch = static_cast<float>(t->clutch);
    f.steering = static_cast<float>(t->steering);
    f.fuelLiters = static_cast<float>(t->fuel);
    f.fuelCapacity = static_cast<float>(t->fuel_capacity);
    f.lap = t->lap_number;
    f.lapTime = t->elapsed_time - t->lap_start_et;
    f.worldX = static_cast<float>(t->position.x);
    // The game's y axis is vertical, so y and z change places here.
    f.worldY = static_cast<float>(t->position.z);
    f.worldZ = static_cast<float>(t->position.y);
    // The game's local axes point +x out of the left side and +z out of the back; the frame
    // counts right and forward as positive.
    f.latG = -static_cast<float>(t->local_accel.x) / kG;
    f.lonG = -static_cast<float>(t->local_accel.z) / kG;
    f.yawNorth = std::atan2(static_cast<float>(t->ori_row3_x), static_cast<float>(t->ori_row3_z));
    f.pitLimiter = t->speed_limiter != 0;
  }
  if (const Rf2CarScoring* s = player.scoring) {
    if (s->best_lap > 0.0) f.bestLapTime = s->best_lap;
    if (s->last_lap > 0.0) f.lastLapTime = s->last_lap;
    f.lapDist = static_cast<float>(s->lap_dist);
    // With no usable track length the share is 0 instead of a division by zero. At 2500 m of a
    // 5000 m lap it is 0.5.
    f.trackPct = f.trackLength > 0.0f ? f.lapDist / f.trackLength : 0.0f;
    // Compares the running lap with an even pace through the best one. Halfway round with a 100 s
    // best, 50 s is expected, so a lapTime of 52 s gives +2.
    if (s->best_lap > 0.0) {
      f.lapDeltaBest =
          static_cast<float>(f.lapTime - static_cast<double>(f.trackPct) * s->best_lap);
    }
    f.onPitRoad = s->in_pits != 0;
    f.lapInvalid = s->count_lap_and_time == 0;
  }
  f.inPits = f.onPitRoad;
  // The pit lane bit travels inside the telemetry sector number. It can set inPits when scoring
  // does not, while onPitRoad follows scoring alone.
  if (player.telemetry &&
      (static_cast<std::uint32_t>(player.telemetry->current_sector) & tcar::kPitLaneBit) != 0) {
    f.inPits = true;
  }
  return f;
}

ExtendedTelemetry rf2_build_extended(const Rf2Snapshot& snapshot) {
  ExtendedTelemetry x;
  x.base = rf2_build_frame(snapshot);
  x.gForces = {x.base.latG, x.base.lonG, 0.0f};
  const Rf2CarTelemetry* t = rf2_find_player(snapshot).telemetry;
  if (!t) return x;
  // The wheel array runs front left, front right, rear left, rear right, and the flag tells tyre()
  // which edge is the inner one.
  x.tires.frontLeft = tyre(t->wheels[0], true, t->front_compound_name);
  x.tires.frontRight = tyre(t->wheels[1], false, t->front_compound_name);
  x.tires.rearLeft = tyre(t->wheels[2], true, t->rear_compound_name);
  x.tires.rearRight = tyre(t->wheels[3], false, t->rear_compound_name);
  for (std::size_t w = 0; w < 4; ++w) {
    x.brakeTemps[w] = static_cast<float>(t->wheels[w].brake_temp);
    // Scaled by a thousand, as are the ride heights below: 0.025 becomes 25.
    x.suspensionTravel[w] = static_cast<float>(t->wheels[w].suspension_deflection * 1000.0);
  }
  x.rideHeightFront = static_cast<float>(t->front_ride_height) * 1000.0f;
  x.rideHeightRear = static_cast<float>(t->rear_ride_height) * 1000.0f;
  x.waterTemp = static_cast<float>(t->water_temp);
  x.oilTemp = static_cast<float>(t->oil_temp);
  // The vertical value needs telemetry, so it stays 0 on the early return above. Unlike the other
  // two axes it keeps the game's sign.
  x.gForces[2] = static_cast<float>(t->local_accel.y) / kG;
  return x;
}

}  // namespace sim_bridge::rf2
