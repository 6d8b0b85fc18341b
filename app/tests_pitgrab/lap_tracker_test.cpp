/*
 * Drives LapTracker one telemetry frame at a time and checks which laps it hands out, drops or
 * refuses. For each frame before_sample gives the lap number to stamp on the sample, the sample
 * joins the shared buffer, and after_sample then decides with that buffer in hand. A lap that ends
 * stays pending until the game shows a new last lap time; then it comes out as a CleanLap, fails
 * the run for having too few samples, or is discarded. The closing tests cover the helpers that
 * split the buffer by lap and build the output file name.
 */
#include "pacefold/pitgrab/lap_tracker.hpp"

#include <gtest/gtest.h>

#include "pacefold/pitgrab/lap_output.hpp"
#include "pacefold/pitgrab/sample_conversion.hpp"

namespace {

using namespace pacefold::pitgrab;
using sim_bridge::TelemetryFrame;

// Feeds frames the way the capture loop does and keeps what came out.
struct Drive {
  LapTracker tracker;
  SampleBuffer buffer;
  // Counts all samples ever pushed, so unlike buffer.size() it does not shrink when the tracker
  // removes a lap from the buffer.
  std::uint64_t taken = 0;
  std::optional<CleanLap> clean;
  std::optional<std::string> failure;

  Drive() { tracker.reset(); }

  // The order matters: the lap number is fetched before after_sample can move on to the next lap,
  // and the sample must already be in the buffer when the lap is judged. A step holds an error,
  // nothing yet, or a finished lap, which is moved out.
  void frame(std::int32_t lap, std::optional<double> last, float pct = 0.5f) {
    TelemetryFrame f;
    f.lap = lap;
    f.lastLapTime = last;
    f.trackPct = pct;
    f.fuelLiters = 50.0f;
    const std::int32_t active = tracker.before_sample(f);
    buffer.push_back(frame_to_sample(f, active));
    taken += 1;
    auto step = tracker.after_sample(f, buffer, taken);
    if (!step) {
      failure = step.error();
    } else if (*step) {
      clean = std::move(**step);
    }
  }
  // Stops early once a lap or an error has come out, so that later frames cannot overwrite the
  // result.
  void frames(int n, std::int32_t lap, std::optional<double> last) {
    for (int i = 0; i < n && !clean && !failure; ++i) frame(lap, last);
  }
};

TEST(LapTracker, TheCapturesOwnLapCount) {
  // The capture's number is one above the game's counter, with negative counters treated as 0: -3
  // gives 1, not -2.
  for (const auto& [first, expected] : std::vector<std::pair<int, int>>{{0, 1}, {-3, 1}, {4, 5}}) {
    Drive d;
    d.frame(first, std::nullopt);
    EXPECT_EQ(d.buffer.back().lap, expected);
  }
  Drive d;
  d.frames(3, 2, std::nullopt);
  d.frame(4, std::nullopt);  // counter jumps by 2: one lap end
  EXPECT_EQ(d.tracker.active_lap(), 4);
  EXPECT_EQ(d.buffer.back().lap, 3) << "the ending frame's sample belongs to the ended lap";
  d.frame(1, std::nullopt);  // restart: the reference follows down, no lap end
  EXPECT_EQ(d.tracker.reference_lap(), 1);
  EXPECT_EQ(d.tracker.active_lap(), 4);
  d.frame(2, std::nullopt);
  EXPECT_EQ(d.tracker.active_lap(), 5);
}

TEST(LapTracker, OutLapWithoutTimeIsDroppedAfter121Samples) {
  Drive d;
  // The 400 frames and the ending one carry lap 2. The next 121 carry lap 3 and are all that
  // remains once the pending lap is dropped.
  d.frames(400, 1, std::nullopt);
  d.frame(2, std::nullopt);
  ASSERT_TRUE(d.tracker.pending());
  d.frames(120, 2, std::nullopt);
  EXPECT_TRUE(d.tracker.pending()) << "120 samples after the end is not yet more than 120";
  d.frame(2, std::nullopt);
  EXPECT_FALSE(d.tracker.pending());
  EXPECT_FALSE(d.clean);
  EXPECT_EQ(d.buffer.size(), 121u);
  for (const auto& s : d.buffer) EXPECT_EQ(s.lap, 3);
}

TEST(LapTracker, WaitsForTheGameToShowTheNewTime) {
  Drive d;
  // The 88.0 already on show during the lap is the reference. Only a value differing from it by
  // more than the tolerance counts as this lap's time, so 88.0005 is ignored and 91.25 accepted.
  d.frames(350, 3, 88.0);
  d.frame(4, 88.0);  // scoring still shows the lap before
  d.frames(5, 4, 88.0);
  EXPECT_FALSE(d.clean);
  d.frame(4, 88.0005);  // within 1 ms: unchanged
  EXPECT_FALSE(d.clean);
  d.frame(4, 91.25);
  ASSERT_TRUE(d.clean);
  EXPECT_EQ(d.clean->lap_time, 91.25);
  EXPECT_EQ(d.clean->lap.lap_number, 4);
  // 350 frames plus the one that showed the lap end. The seven frames after it stay in the buffer
  // as lap 5.
  EXPECT_EQ(d.clean->samples.size(), 351u);
  for (const auto& s : d.clean->samples) EXPECT_EQ(s.lap, 4);
  for (const auto& s : d.buffer) EXPECT_EQ(s.lap, 5);
}

// The game never published a time for the lap (track limits, pit lap): what it still shows after
// the sample limit or the next lap end is the previous lap's time, not this lap's.
TEST(LapTracker, AnUnchangedLastLapTimeIsNoTime) {
  Drive by_limit;
  by_limit.frames(350, 3, 88.0);
  by_limit.frame(4, 88.0);
  by_limit.frames(121, 4, 88.0);
  EXPECT_FALSE(by_limit.clean);
  EXPECT_FALSE(by_limit.tracker.pending());

  // Here the next lap ends while lap 4 is still waiting. Lap 4 is discarded with its samples, and
  // lap 5 takes its place as the pending one.
  Drive by_next_lap;
  by_next_lap.frames(350, 3, 88.0);
  by_next_lap.frame(4, 88.0);
  by_next_lap.frames(50, 4, 88.0);
  by_next_lap.frame(5, 88.0);
  EXPECT_FALSE(by_next_lap.clean);
  ASSERT_TRUE(by_next_lap.tracker.pending());
  EXPECT_EQ(by_next_lap.tracker.pending()->lap_number, 5);
  for (const auto& s : by_next_lap.buffer) EXPECT_NE(s.lap, 4);
}

TEST(LapTracker, ACleanLapWithTooFewSamplesEndsTheRun) {
  Drive d;
  // 298 frames and the ending one make 299 samples. No time was shown before, so 70.5 counts as
  // new and the lap is judged at once; the result is an error, not a silent drop.
  d.frames(298, 1, std::nullopt);
  d.frame(2, std::nullopt);
  d.frame(2, 70.5);
  ASSERT_TRUE(d.failure);
  EXPECT_EQ(*d.failure,
            "Lap 2 looked clean but only had 299 samples; aborting to avoid partial output");
}

TEST(LapTracker, LapStartValues) {
  TelemetryFrame f;
  // Fuel is kept in tenths of a litre, cut off and not rounded: 44.19 gives 441. Negative fuel
  // becomes 0, and huge values stop at the 16-bit maximum.
  f.fuelLiters = 44.19f;
  f.trackPct = 0.05f;
  f.incidents = 3;
  LapStart s = LapStart::from_frame(f);
  EXPECT_EQ(s.fuel_dl, 441);
  EXPECT_TRUE(s.started_mid_lap);
  EXPECT_EQ(s.incidents, 3);
  f.fuelLiters = -1.0f;
  // Just before the line counts as a lap start too, whereas 0.05 past it is already mid-lap.
  f.trackPct = 0.95f;
  s = LapStart::from_frame(f);
  EXPECT_EQ(s.fuel_dl, 0);
  EXPECT_FALSE(s.started_mid_lap);
  f.fuelLiters = 1e9f;
  EXPECT_EQ(LapStart::from_frame(f).fuel_dl, 65535);
}

TEST(LapTracker, IncidentsDuringTheLapMakeItUnclean) {
  LapTracker t;
  t.reset();
  SampleBuffer buffer;
  TelemetryFrame f;
  f.lap = 1;
  std::uint64_t n = 0;
  for (; n < 400; ++n) {
    buffer.push_back(frame_to_sample(f, t.before_sample(f)));
    ASSERT_TRUE(t.after_sample(f, buffer, n + 1));
  }
  // The incident count rises from 0 to 2 on the very frame that ends the lap, and that still
  // counts against it. When the time arrives the lap is dropped without an error, leaving only the
  // newest sample.
  f.lap = 2;
  f.incidents = 2;
  buffer.push_back(frame_to_sample(f, t.before_sample(f)));
  ASSERT_TRUE(t.after_sample(f, buffer, ++n));
  f.lastLapTime = 80.0;
  buffer.push_back(frame_to_sample(f, t.before_sample(f)));
  auto step = t.after_sample(f, buffer, ++n);
  ASSERT_TRUE(step);
  EXPECT_FALSE(*step);
  EXPECT_EQ(buffer.size(), 1u);
}

TEST(DrainLapSamples, KeepsBothOrders) {
  SampleBuffer buffer;
  // Laps 7 and 8 alternate, so times 0, 2, 4 must be taken and 1, 3, 5 must stay, each group in
  // its original order.
  for (int i = 0; i < 6; ++i) {
    activity_store::TelemetrySample s;
    s.lap = static_cast<std::uint16_t>(i % 2 == 0 ? 7 : 8);
    s.sessionTime = static_cast<float>(i);
    buffer.push_back(s);
  }
  const auto taken = drain_lap_samples(buffer, 7);
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].sessionTime, 0.0f);
  EXPECT_EQ(taken[2].sessionTime, 4.0f);
  ASSERT_EQ(buffer.size(), 3u);
  EXPECT_EQ(buffer[0].sessionTime, 1.0f);
  EXPECT_EQ(buffer[2].sessionTime, 5.0f);
  EXPECT_TRUE(drain_lap_samples(buffer, 7 + 65536).empty());
}

TEST(SlugifyFilePart, Cases) {
  // Each run of other characters becomes a single dash, and none is left at either end: the two
  // bytes of "é" and the space after it give "l-mans". Dots and path separators therefore cannot
  // survive into a file name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Circuit de la Sarthe", "circuit-de-la-sarthe"},
      {"Porsche 963 #6", "porsche-963-6"},
      {"Lé Mans", "l-mans"},
      {"__", ""},
      {"My Run!", "my-run"},
      {"../x", "x"},
      {"a/b", "a-b"},
      {"..", ""},
      {"/etc/passwd", "etc-passwd"},
      {"C:\\Windows", "c-windows"},
      {"日本", ""},
      {"a\xff", "a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(slugify_file_part(in), out) << in;
}

TEST(CaptureFileStem, PartsAndFallbacks) {
  sim_bridge::SessionInfo session;
  session.track.name = "Le Mans";
  session.track.displayName = "Circuit de la Sarthe";
  sim_bridge::Driver player;
  player.car.name = "Porsche 963";
  EXPECT_EQ(capture_file_stem("lmu-clean-lap", session, player, 3, 1700000000),
            "lmu-clean-lap-circuit-de-la-sarthe-porsche-963-lap3-1700000000");
  // A blank display name falls back to the track's plain name, and a blank car name to
  // "unknown-car".
  session.track.displayName = "  ";
  player.car.name = " ";
  EXPECT_EQ(capture_file_stem("../../etc", session, player, 1, 5),
            "etc-le-mans-unknown-car-lap1-5");
  // A prefix with nothing usable in it leaves an empty part, so the stem starts with the joining
  // dash.
  EXPECT_EQ(capture_file_stem("__", session, player, 1, 5), "-le-mans-unknown-car-lap1-5");
}

}  // namespace
