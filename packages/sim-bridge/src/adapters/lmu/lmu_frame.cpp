/*
 * Builds the basic telemetry frame from one snapshot, converting units, axes and flags on the way.
 * Session values come from the scoring header and are set first, so they survive when find_player
 * finds no car and the function returns early. The car's values then combine its scoring and
 * telemetry entries.
 */
#include <cmath>
#include <limits>

#include "sim_bridge/adapters/lmu/lmu_translate.hpp"

namespace sim_bridge::lmu {
namespace {

// Casting a double outside the target's range is undefined behaviour, so both ends are handled
// before the cast. Fractions are cut off: 12.3456 s gives 12345 ms. Positive infinity gives the
// maximum.
std::uint64_t saturating_millis(double seconds) {
  const double ms = seconds * 1000.0;
  if (!(ms > 0.0)) return 0;  // negative and NaN
  if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

}  // namespace

TelemetryFrame lmu_build_frame(const LmuData& data) {
  const LmuScoringInfo& info = data.scoring_info;
  TelemetryFrame f;
  f.timestampMs = saturating_millis(info.current_et);
  f.sessionTime = info.current_et;
  f.trackLength = static_cast<float>(info.lap_dist);
  f.yellowFlag = info.yellow_flag_state > 0;

  const auto player = find_player(data);
  if (!player) return f;
  const LmuScoringEntry& s = *player->scoring;
  const LmuTelemetryEntry& t = *player->telemetry;

  const LmuVec3 v = t.local_velocity;
  f.speedMps = static_cast<float>(std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z));
  f.speedKph = f.speedMps * 3.6f;
  f.speedMph = f.speedMps * 2.23694f;
  f.rpm = static_cast<float>(t.rpm);
  f.rpmMax = static_cast<float>(t.max_rpm);
  // Keeps the low byte and reads it as signed, so 0xFF becomes -1.
  f.gear = static_cast<std::int8_t>(static_cast<std::uint8_t>(t.gear & 0xFF));
  f.throttle = static_cast<float>(t.throttle);
  f.brake = static_cast<float>(t.brake);
  f.steering = static_cast<float>(t.steering);
  f.clutch = static_cast<float>(t.clutch);
  f.fuelLiters = static_cast<float>(t.fuel);
  f.fuelCapacity = static_cast<float>(t.fuel_capacity);
  f.lap = t.lap_number;
  f.lapTime = t.elapsed_time - t.lap_start_et;
  if (s.best_lap > 0.0) f.bestLapTime = copy_of(s.best_lap);
  if (s.last_lap > 0.0) f.lastLapTime = copy_of(s.last_lap);
  f.lapDist = static_cast<float>(s.lap_dist);
  f.trackPct = f.trackLength > 0.0f ? f.lapDist / f.trackLength : 0.0f;
  // The delta compares the lap time with an even pace through the best lap: 50 s at half distance
  // against a best of 96 s gives 50 - 48 = +2, slower than that pace. Without a best lap it stays
  // unset.
  if (s.best_lap > 0.0) {
    f.lapDeltaBest = static_cast<float>(f.lapTime - static_cast<double>(f.trackPct) * s.best_lap);
  }
  f.worldX = static_cast<float>(t.position.x);
  // The frame's Y and Z are swapped against the game's: the game's y goes to worldZ.
  f.worldY = static_cast<float>(t.position.z);
  f.worldZ = static_cast<float>(t.position.y);
  // rFactor 2's local axes: +x out of the car's left side, +z out of its back. The frame counts
  // right and forward as positive.
  f.latG = -static_cast<float>(t.local_accel.x) / 9.81f;
  f.lonG = -static_cast<float>(t.local_accel.z) / 9.81f;
  f.onPitRoad = s.in_pits != 0;
  // Either source is enough here, while onPitRoad follows the scoring entry alone.
  f.inPits = s.in_pits != 0 || (static_cast<std::uint32_t>(t.current_sector) & kPitLaneBit) != 0;
  f.drsActive = s.drs_active != 0;
  f.yawNorth = std::atan2(static_cast<float>(t.heading_x), static_cast<float>(t.heading_z));
  f.absActive = t.abs != 0;
  f.tcActive = t.tc != 0;
  f.pitLimiter = t.pit_limiter_active != 0 || t.pit_limiter != 0;
  f.lapInvalid = t.invalid != 0 || s.count_lap == 0;
  f.pathLateral = static_cast<float>(s.path_lateral);
  f.trackEdge = static_cast<float>(s.track_edge);
  return f;
}

}  // namespace sim_bridge::lmu
