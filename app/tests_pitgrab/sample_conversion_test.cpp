/*
 * Checks how a telemetry frame is squeezed into the small fields of a stored sample, and how
 * frames are judged as driving. The conversion cases feed values outside the range, missing or not
 * a number, and expect clamping, truncation or zero rather than an error. The driving cases change
 * one field at a time around the thresholds, so the order of the assignments matters: later
 * expectations build on earlier fields.
 */
#include "pacefold/pitgrab/sample_conversion.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace pacefold::pitgrab;
using sim_bridge::TelemetryFrame;

TEST(FrameToSample, LimitsAndScales) {
  TelemetryFrame f;
  f.sessionTime = 12.5;
  f.trackPct = 0.25f;
  f.speedKph = 700.0f;
  f.rpm = -5.0f;
  f.throttle = 1.2f;
  f.brake = 0.5f;
  f.clutch = std::numeric_limits<float>::quiet_NaN();
  f.steering = -1.5f;
  f.gear = 12;
  f.fuelLiters = 44.19f;
  f.latG = 13.0f;
  f.lonG = -3.24f;
  f.pathLateral = 400.0f;
  f.trackEdge = -1.5f;
  f.replayFrame = -3;
  f.worldX = 1.5f;
  f.worldY = -2.5f;
  const auto s = frame_to_sample(f, 70000);
  EXPECT_EQ(s.sessionTime, 12.5f);
  EXPECT_EQ(s.trackPct, 0.25f);
  // The lap keeps its low 16 bits, 70000 - 65536 = 4464, whereas the negative lap further down
  // becomes 0.
  EXPECT_EQ(s.lap, 70000 & 0xFFFF);
  EXPECT_EQ(s.replayFrame, 0u);
  EXPECT_EQ(s.speedKmh, 655);
  EXPECT_EQ(s.rpm, 0);
  EXPECT_EQ(s.throttle, 255);
  // Scaled by 255 and cut off, not rounded: 0.5 gives 127.5, then 127.
  EXPECT_EQ(s.brake, 127);
  EXPECT_EQ(s.clutch, 0);
  EXPECT_EQ(s.steering, -127);
  EXPECT_EQ(s.gear, 10);
  // Tenths, cut off: 44.19 gives 441.9, then 441.
  EXPECT_EQ(s.fuelDl, 441);
  EXPECT_EQ(s.latG, 127);
  EXPECT_EQ(s.lonG, -32);
  EXPECT_EQ(s.pathLateral, 32700);
  // Hundredths without the sign: -1.5 becomes 150. Further down, 700 would be 70000 and is held at
  // 65500.
  EXPECT_EQ(s.trackEdge, 150);
  EXPECT_EQ(s.tireTempAvg, 30);
  EXPECT_EQ(s.worldX, 1.5f);
  EXPECT_EQ(s.worldY, -2.5f);

  f.gear = -3;
  f.fuelLiters = -2.0f;
  f.trackEdge = 700.0f;
  f.pathLateral.reset();
  f.replayFrame = (std::int64_t{1} << 32) + 7;
  const auto t = frame_to_sample(f, -4);
  EXPECT_EQ(t.gear, -1);
  EXPECT_EQ(t.fuelDl, 0);
  EXPECT_EQ(t.trackEdge, 65500);
  EXPECT_EQ(t.pathLateral, 0);
  // 2^32 + 7 wraps to its low 32 bits, while a negative frame gave 0 above.
  EXPECT_EQ(t.replayFrame, 7u);
  EXPECT_EQ(t.lap, 0);
}

TEST(FrameToSample, Flags) {
  TelemetryFrame f;
  EXPECT_EQ(frame_to_sample(f, 1).flags, activity_store::kFlagOnTrack);
  f.inPits = true;
  f.onPitRoad = true;  // not a flag of its own
  f.yellowFlag = f.absActive = f.tcActive = f.pitLimiter = f.lapInvalid = true;
  // `drsActive` is still untouched here, and that must give the same missing bit as the explicit
  // false below.
  EXPECT_EQ(frame_to_sample(f, 1).flags, 0xFE & ~activity_store::kFlagDrs);
  f.drsActive = false;
  EXPECT_EQ(frame_to_sample(f, 1).flags & activity_store::kFlagDrs, 0);
  f.drsActive = true;
  EXPECT_EQ(frame_to_sample(f, 1).flags, 0xFE);
}

TEST(FrameTests, OnTrackAndMeaningfulDrive) {
  TelemetryFrame pit;
  pit.inPits = pit.onPitRoad = true;
  pit.speedKph = 6.0f;
  EXPECT_TRUE(frame_on_track(pit));  // rolling in the pit lane counts
  EXPECT_FALSE(frame_shows_meaningful_drive(pit));
  // At 5 km/h the car in the pits no longer counts, even with a track position of 0.5.
  pit.speedKph = 5.0f;
  pit.trackPct = 0.5f;
  EXPECT_FALSE(frame_on_track(pit));

  TelemetryFrame still;
  EXPECT_FALSE(frame_on_track(still));
  still.trackPct = 0.01f;
  EXPECT_FALSE(frame_on_track(still));
  // Only the lap time changes, so it alone turns the answer; just over 1 is on track, but a
  // meaningful drive needs more.
  still.lapTime = 1.0001;
  EXPECT_TRUE(frame_on_track(still));
  EXPECT_FALSE(frame_shows_meaningful_drive(still));
  still.lapTime = 5.001;
  EXPECT_TRUE(frame_shows_meaningful_drive(still));
}

}  // namespace
