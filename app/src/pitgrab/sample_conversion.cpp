/*
 * Turns one telemetry frame into the compact stored sample, and tells whether a frame shows the
 * car being driven. frame_to_sample passes most analogue channels through scaled, which limits
 * them to a range that fits the integer field and applies a fixed factor. The two predicates read
 * the frame directly, and no state is kept between calls.
 */
#include "pacefold/pitgrab/sample_conversion.hpp"

#include <algorithm>
#include <cmath>

namespace pacefold::pitgrab {
namespace {

// Limits first, then scale in single precision (the frame's own width), then truncate toward
// zero; NaN becomes 0 so no conversion is undefined.
template <class T>
T scaled(float v, float lo, float hi, float scale) {
  if (std::isnan(v)) return T{0};
  // A throttle of 0.5 gives 127.5 and is stored as 127; a steering value of -0.5 gives -63.5 and
  // is stored as -63.
  return static_cast<T>(std::trunc(std::clamp(v, lo, hi) * scale));
}

}  // namespace

activity_store::TelemetrySample frame_to_sample(const sim_bridge::TelemetryFrame& f,
                                                std::int32_t lap) {
  activity_store::TelemetrySample s;
  s.sessionTime = static_cast<float>(f.sessionTime);
  s.trackPct = f.trackPct;
  // A negative lap becomes 0; a lap above 65535 keeps its low 16 bits, so 65537 is stored as 1.
  s.lap = static_cast<std::uint16_t>(static_cast<std::uint32_t>(std::max(lap, 0)) & 0xFFFFu);
  if (f.replayFrame && *f.replayFrame > 0) {
    s.replayFrame = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*f.replayFrame));
  }
  s.throttle = scaled<std::uint8_t>(f.throttle, 0.0f, 1.0f, 255.0f);
  s.brake = scaled<std::uint8_t>(f.brake, 0.0f, 1.0f, 255.0f);
  s.clutch = scaled<std::uint8_t>(f.clutch, 0.0f, 1.0f, 255.0f);
  s.steering = scaled<std::int8_t>(f.steering, -1.0f, 1.0f, 127.0f);
  s.gear = f.gear < 0 ? std::int8_t{-1} : std::min<std::int8_t>(f.gear, 10);
  s.speedKmh = scaled<std::uint16_t>(f.speedKph, 0.0f, 655.0f, 1.0f);
  s.rpm = scaled<std::uint16_t>(f.rpm, 0.0f, 65535.0f, 1.0f);
  s.fuelDl = scaled<std::uint16_t>(f.fuelLiters, 0.0f, 6553.5f, 10.0f);
  s.worldX = f.worldX;
  s.worldY = f.worldY;
  s.latG = scaled<std::int8_t>(f.latG, -12.7f, 12.7f, 10.0f);
  s.lonG = scaled<std::int8_t>(f.lonG, -12.7f, 12.7f, 10.0f);
  s.tireTempAvg = 30;  // the frame carries no tyre temperature
  std::uint8_t flags = 0;
  if (!f.inPits) flags |= activity_store::kFlagOnTrack;
  if (f.inPits) flags |= activity_store::kFlagInPits;
  if (f.yellowFlag) flags |= activity_store::kFlagYellow;
  if (f.absActive) flags |= activity_store::kFlagAbs;
  if (f.tcActive) flags |= activity_store::kFlagTc;
  if (f.drsActive.value_or(false)) flags |= activity_store::kFlagDrs;
  if (f.pitLimiter) flags |= activity_store::kFlagPitLimiter;
  if (f.lapInvalid) flags |= activity_store::kFlagLapInvalid;
  s.flags = flags;
  s.pathLateral = scaled<std::int16_t>(f.pathLateral.value_or(0.0f), -327.0f, 327.0f, 100.0f);
  // The sign is dropped before limiting, so -2.5 is stored as 250; the largest result, 65500,
  // still fits 16 bits.
  s.trackEdge = scaled<std::uint16_t>(std::fabs(f.trackEdge.value_or(0.0f)), 0.0f, 655.0f, 100.0f);
  return s;
}

bool frame_on_track(const sim_bridge::TelemetryFrame& f) {
  // Speed is tested first, so 30 km/h in the pit lane counts here but not in
  // frame_shows_meaningful_drive.
  if (f.speedKph > 5.0f) return true;
  return !f.inPits && !f.onPitRoad && (f.trackPct > 0.01f || f.lapTime > 1.0);
}

bool frame_shows_meaningful_drive(const sim_bridge::TelemetryFrame& f) {
  return !f.inPits && !f.onPitRoad && (f.speedKph > 20.0f || f.trackPct > 0.02f || f.lapTime > 5.0);
}

}  // namespace pacefold::pitgrab
