/*
 * Checks the translation of a snapshot into one telemetry frame. A base image of a normal driving
 * moment is built first, a case then changes the bytes it cares about, and its check looks at the
 * frame made from the result. Because the changes go on top of the base, a case states just its
 * difference, and values it does not touch keep their meaning from the base. The cases cover unit
 * and axis changes, clamping, absent lap times, pit and flag states, and a session without a
 * player.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "lmu_test_support.hpp"
#include "sim_bridge/adapters/lmu/lmu_translate.hpp"

namespace {

using namespace sim_bridge;
using namespace test_kit::lmu;

// Byte offsets of slot 1, where the base image puts the player. Slot 0 holds another car, so
// reading the wrong slot would show up as zeros.
constexpr std::size_t S1 = LmuImage::scoring(1);
constexpr std::size_t T1 = LmuImage::telemetry(1);

// Two cars, the player in slot 1, on a 4,000 m track at 62 s into the session.
LmuImage driving_image() {
  LmuImage img = lmu_test::image_with_cars(2, 1);
  img.put<double>(info::current_et, 62.0);
  img.put<double>(info::lap_dist, 4000.0);
  img.put<double>(S1 + sc::lap_dist, 1000.0);
  img.put<double>(S1 + sc::best_lap, 100.0);
  img.put<double>(S1 + sc::last_lap, 101.5);
  img.put<double>(T1 + tl::elapsed_time, 62.0);
  // The lap time is the elapsed time minus this start: 62 - 32 = 30 s.
  img.put<double>(T1 + tl::lap_start_et, 32.0);
  img.put<std::int32_t>(T1 + tl::lap_number, 3);
  // Speed is the length of this vector: sqrt(9 + 16) = 5 m/s, which is 18 km/h.
  img.put3(T1 + tl::local_velocity, 3.0, 0.0, -4.0);
  img.put3(T1 + tl::local_accel, 9.81, 0.0, -19.62);
  img.put3(T1 + tl::position, 10.0, 2.0, -30.0);
  // A heading of x 1 and z 0 comes out as a quarter turn, pi / 2, in yawNorth.
  img.put<double>(T1 + tl::heading_x, 1.0);
  img.put<double>(T1 + tl::heading_z, 0.0);
  img.put<std::int32_t>(T1 + tl::gear, 4);
  img.put<double>(T1 + tl::rpm, 7012.6);
  img.put<double>(T1 + tl::throttle, 0.75);
  img.put<double>(T1 + tl::fuel, 40.5);
  return img;
}

// One row of the table: setup edits the base image, check holds the expectations. PrintTo makes a
// failure show the name, since the two functions have no readable form.
struct FrameCase {
  const char* name;
  std::function<void(LmuImage&)> setup;
  std::function<void(const TelemetryFrame&)> check;
  friend void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }
};

class LmuBuildFrame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(LmuBuildFrame, Table) {
  LmuImage img = driving_image();
  // Runs after the base values are in place, so a case can overwrite them, and before the snapshot
  // copies the bytes.
  GetParam().setup(img);
  GetParam().check(lmu::lmu_build_frame(*lmu_test::snapshot_of(img)));
}

// Two rows depend on how a byte is read: gear 0x1FF keeps 0xFF, which is -1 as a signed byte, and
// yellow state 0x80 is -128, which does not count as a yellow.
INSTANTIATE_TEST_SUITE_P(
    Cases, LmuBuildFrame,
    ::testing::Values(
        FrameCase{"player", [](LmuImage&) {},
                  [](const TelemetryFrame& f) {
                    EXPECT_EQ(f.timestampMs, 62000u);
                    EXPECT_FLOAT_EQ(f.speedMps, 5.0f);
                    EXPECT_FLOAT_EQ(f.speedKph, 18.0f);
                    EXPECT_EQ(f.gear, 4);
                    EXPECT_FLOAT_EQ(f.rpm, 7012.6f);
                    EXPECT_EQ(f.lap, 3);
                    EXPECT_DOUBLE_EQ(f.lapTime, 30.0);
                    EXPECT_EQ(f.bestLapTime, 100.0);
                    EXPECT_EQ(f.lastLapTime, 101.5);
                    // 1000 m into a 4000 m lap.
                    EXPECT_FLOAT_EQ(f.trackPct, 0.25f);
                    // Must stop the check when absent, because the next line dereferences the
                    // optional.
                    ASSERT_TRUE(f.lapDeltaBest);
                    EXPECT_FLOAT_EQ(*f.lapDeltaBest, 5.0f);  // 30 s at a quarter of a 100 s lap
                    EXPECT_FLOAT_EQ(f.worldX, 10.0f);
                    // The game's y axis is height, so its z becomes worldY and its y becomes
                    // worldZ.
                    EXPECT_FLOAT_EQ(f.worldY, -30.0f);
                    EXPECT_EQ(f.worldZ, 2.0f);
                    // +x is the car's left and -z its front: 1 g to the left, 2 g forward.
                    EXPECT_FLOAT_EQ(f.latG, -1.0f);
                    EXPECT_FLOAT_EQ(f.lonG, 2.0f);
                    EXPECT_NEAR(*f.yawNorth, 1.5707964f, 1e-6);
                    EXPECT_FALSE(f.inPits);
                    EXPECT_FALSE(f.lapInvalid);
                    EXPECT_EQ(f.incidents, 0);
                    EXPECT_FALSE(f.p2pActive);
                  }},
        FrameCase{"negative session clock",
                  [](LmuImage& img) { img.put<double>(info::current_et, -5.0); },
                  [](const TelemetryFrame& f) {
                    // The timestamp is unsigned, so a clock before zero is held at 0, while
                    // sessionTime keeps the sign.
                    EXPECT_EQ(f.timestampMs, 0u);
                    EXPECT_EQ(f.sessionTime, -5.0);
                  }},
        FrameCase{"huge session clock",
                  [](LmuImage& img) { img.put<double>(info::current_et, 1e300); },
                  [](const TelemetryFrame& f) {
                    // The product is far beyond 64 bits. It has to saturate, since converting an
                    // out-of-range double to an integer is undefined behaviour in C++.
                    EXPECT_EQ(f.timestampMs, std::numeric_limits<std::uint64_t>::max());
                  }},
        FrameCase{"no best lap",
                  [](LmuImage& img) {
                    // Zero and a negative number both mean that no time has been set. Without a
                    // best lap there is also nothing to compute a delta against.
                    img.put<double>(S1 + sc::best_lap, 0.0);
                    img.put<double>(S1 + sc::last_lap, -1.0);
                  },
                  [](const TelemetryFrame& f) {
                    EXPECT_FALSE(f.bestLapTime);
                    EXPECT_FALSE(f.lapDeltaBest);
                    EXPECT_FALSE(f.lastLapTime);
                  }},
        FrameCase{"zero track length", [](LmuImage& img) { img.put<double>(info::lap_dist, 0.0); },
                  [](const TelemetryFrame& f) {
                    // There is no length to divide by, so the fraction is 0 rather than infinite
                    // or NaN.
                    EXPECT_EQ(f.trackPct, 0.0f);
                    EXPECT_EQ(f.trackLength, 0.0f);
                  }},
        FrameCase{
            "pit-lane bit without in_pits",
            [](LmuImage& img) { img.put<std::uint32_t>(T1 + tl::current_sector, 0x80000002u); },
            [](const TelemetryFrame& f) {
              // The top bit of current_sector marks the pit lane and is enough for inPits, but
              // onPitRoad does not follow it.
              EXPECT_TRUE(f.inPits);
              EXPECT_FALSE(f.onPitRoad);
            }},
        FrameCase{"in pits", [](LmuImage& img) { img.put<std::uint8_t>(S1 + sc::in_pits, 1); },
                  [](const TelemetryFrame& f) {
                    // The scoring flag alone sets both values.
                    EXPECT_TRUE(f.inPits);
                    EXPECT_TRUE(f.onPitRoad);
                  }},
        FrameCase{"full-course yellow",
                  [](LmuImage& img) { img.put<std::int8_t>(info::yellow_flag_state, 3); },
                  [](const TelemetryFrame& f) { EXPECT_TRUE(f.yellowFlag); }},
        FrameCase{"yellow state byte 0x80 reads negative",
                  [](LmuImage& img) { img.put<std::uint8_t>(info::yellow_flag_state, 0x80); },
                  [](const TelemetryFrame& f) { EXPECT_FALSE(f.yellowFlag); }},
        FrameCase{"lap does not count",
                  [](LmuImage& img) { img.put<std::uint8_t>(S1 + sc::count_lap, 0); },
                  [](const TelemetryFrame& f) { EXPECT_TRUE(f.lapInvalid); }},
        FrameCase{"gear keeps only its low byte",
                  [](LmuImage& img) { img.put<std::int32_t>(T1 + tl::gear, 0x1FF); },
                  [](const TelemetryFrame& f) { EXPECT_EQ(f.gear, -1); }},
        FrameCase{"no player keeps the session values",
                  [](LmuImage& img) {
                    // Clearing the flag leaves slot 1 otherwise filled, so the zero speed below
                    // shows that its telemetry is ignored, not that it is empty.
                    img.put<std::uint8_t>(S1 + sc::is_player, 0);
                    img.put<std::int8_t>(info::yellow_flag_state, 1);
                  },
                  [](const TelemetryFrame& f) {
                    EXPECT_EQ(f.timestampMs, 62000u);
                    EXPECT_EQ(f.trackLength, 4000.0f);
                    EXPECT_TRUE(f.yellowFlag);
                    EXPECT_EQ(f.speedMps, 0.0f);
                    EXPECT_FALSE(f.worldZ);
                    EXPECT_FALSE(f.yawNorth);
                  }}),
    [](const auto& info) {
      // GoogleTest accepts letters, digits and underscores in these names, so "in pits" becomes
      // "in_pits". Names must still differ after the replacement, or the suite gets duplicates.
      std::string n = info.param.name;
      for (char& c : n) {
        // The cast matters because isalnum is undefined for negative char values.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return n;
    });

}  // namespace
