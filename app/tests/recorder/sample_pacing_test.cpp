// Frames of game clocks that are not a clean 60 Hz: how many become samples, and how far apart.
#include "pacefold/recorder/sample_pacing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace {

struct ClockCase {
  const char* name;
  int frames;
  std::function<double(int)> time_of_frame;  // game time of frame i
  std::size_t want_min;
  std::size_t want_max;
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class SamplePacingClocks : public ::testing::TestWithParam<ClockCase> {};

TEST_P(SamplePacingClocks, KeepsSixtyPerSecondHalfASliceApartAtLeast) {
  const ClockCase& c = GetParam();
  pacefold::SamplePacing pacing;
  std::vector<double> kept;
  for (int i = 0; i < c.frames; ++i) {
    const double t = c.time_of_frame(i);
    if (pacing.keep(t)) kept.push_back(t);
  }
  EXPECT_GE(kept.size(), c.want_min);
  EXPECT_LE(kept.size(), c.want_max);
  for (std::size_t i = 1; i < kept.size(); ++i) {
    const double gap = (kept[i] - kept[i - 1]) * 60.0;
    ASSERT_GE(gap, 0.5 - 1e-9) << "sample " << i;
    ASSERT_LT(gap, 2.0) << "sample " << i;
  }
}

// A clock summed from steps of 1/rate s, as the games keep theirs.
double summed(int frames, double rate) {
  double t = 0;
  for (int i = 0; i < frames; ++i) t += 1.0 / rate;
  return t;
}

// Arrival times of frames sent 1/60 s apart and seen up to 2 % of a frame early or 6 % late.
double arrival(int frames) {
  double t = 0;
  for (int i = 0; i < frames; ++i) t += (1.02 + 0.04 * std::sin(i * 1.3)) / 60.0;
  return t;
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, SamplePacingClocks,
    ::testing::Values(
        ClockCase{"SummedSixtyHz", 6000, [](int i) { return summed(i, 60.0); }, 6000, 6000},
        ClockCase{"SixtyHzJitteringAQuarterSlice", 6000,
                  [](int i) { return (i + 0.25 * std::sin(i * 1.7)) / 60.0; }, 6000, 6000},
        // Placed by arrival: a little under 60 Hz on average, each frame a scheduling jitter
        // early or late on the one before, so the frames walk across the slices.
        ClockCase{"ArrivalsJustUnderSixtyHz", 6000, [](int i) { return arrival(i); }, 6000, 6000},
        ClockCase{"FiftyHz", 5000, [](int i) { return i / 50.0; }, 5000, 5000},
        ClockCase{"SixtyOneHz", 6100, [](int i) { return i / 61.0; }, 5994, 6001},
        ClockCase{"HundredTwentyHz", 12000, [](int i) { return summed(i, 120.0); }, 5994, 6001},
        ClockCase{"FourHundredHz", 40000, [](int i) { return i / 400.0; }, 5994, 6001},
        ClockCase{"SixtyHzFromLateInASession", 600, [](int i) { return 86400.0 + i / 60.0; }, 600,
                  601}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SamplePacing, AClockThatStartsAgainStartsTheSlicesAgain) {
  pacefold::SamplePacing pacing;
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(pacing.keep(30.0 + i / 60.0));
  // The session restarted: its clock is back at zero and every 60 Hz frame is kept again.
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(pacing.keep(i / 60.0)) << i;
  // A frame a little behind the last one is jitter, not a new clock.
  EXPECT_FALSE(pacing.keep(599 / 60.0 - 0.001));
}

TEST(SamplePacing, AFrameWithoutAClockIsKeptAndMovesNothing) {
  pacefold::SamplePacing pacing;
  EXPECT_TRUE(pacing.keep(1.0));
  EXPECT_TRUE(pacing.keep(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(pacing.keep(1.0 + 0.2 / 60.0));
  EXPECT_TRUE(pacing.keep(1.0 + 1.0 / 60.0));
}

}  // namespace
