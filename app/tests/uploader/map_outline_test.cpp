/*
 * Checks how the samples of a driven lap are turned into a track outline, how the best lap for a
 * map is chosen, and how a map is obtained for upload. Synthetic circular laps give results that
 * can be worked out by hand. Preparing samples is the common step: it drops bad points, rejects
 * incomplete laps and starts the lap at the line, and a lap it rejects can neither give an outline
 * nor become the best lap. The last test passes in its own map builder to see when one is called.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <pacefold/uploader/map_outline.hpp>

#include "uploader/cloud_test_support.hpp"

namespace pacefold {
namespace {

using activity_store::Simulator;
using activity_store::TelemetrySample;
using support::log::Level;

// With 1800 samples starting at 0.3, the remaining 0.7 of the lap takes 1260 samples, so index
// 1260 is the first one past the line and must come out in front.
TEST(MapOutline, LapThroughTheLineStartsAtTheLine) {
  // Starts 30 % into the lap and crosses the line once.
  const auto lap = test::circle_lap(1800, 0.3);
  const auto prepared = prepare_outline_samples(lap);
  ASSERT_EQ(prepared.size(), 1800u);
  EXPECT_EQ(prepared.front().trackPct, 0.0f);
  EXPECT_EQ(prepared.back().trackPct, 1.0f);
  // The first prepared sample is the first one after the crossing.
  EXPECT_EQ(prepared.front().worldX, lap[1260].worldX);

  const auto outline = lap_samples_outline(lap);
  ASSERT_EQ(outline.size(), 360u);
  EXPECT_NEAR(outline[0].x, 500.0, 1.0);  // the line lies at angle 0
  EXPECT_NEAR(outline[0].y, 0.0, 5.0);
  // Every outline point still lies on the circle of radius 500, so joining the two pieces of the
  // lap bent nothing.
  for (const auto& p : outline) EXPECT_NEAR(std::hypot(p.x, p.y), 500.0, 1.0);
}

TEST(MapOutline, UnusableLaps) {
  auto lap = test::circle_lap(200);
  // Points at the origin or not finite are passed over: 23 valid samples are too few.
  std::vector<TelemetrySample> sparse(lap.begin(), lap.begin() + 23);
  sparse.insert(sparse.end(), 5, TelemetrySample{});  // (0, 0)
  // Its position is good and only the time is not a number, which must be enough to discard it.
  auto bad = lap[100];
  bad.sessionTime = NAN;
  sparse.push_back(bad);
  EXPECT_TRUE(prepare_outline_samples(sparse).empty());

  // An aborted lap: 80 % of the fraction covered.
  std::vector<TelemetrySample> aborted(lap.begin(), lap.begin() + 160);
  EXPECT_TRUE(prepare_outline_samples(aborted).empty());

  // 40 samples: a usable preparation, but fewer than 64 filled bins, so no outline.
  const auto few = test::circle_lap(40);
  EXPECT_EQ(prepare_outline_samples(few).size(), 40u);
  EXPECT_TRUE(lap_samples_outline(few).empty());

  std::optional<std::vector<TelemetrySample>> best;
  std::int32_t score = -1;
  keep_best_map_lap(Simulator::LeMansUltimate, aborted, best, score);
  // A rejected lap leaves both outputs untouched, so the score stays at its starting value.
  EXPECT_FALSE(best);
  EXPECT_EQ(score, -1);
  keep_best_map_lap(Simulator::LeMansUltimate, few, best, score);
  // That is 40040, well above -1: the lap is kept although it is too sparse for an outline.
  EXPECT_EQ(score, 40 * 1000 + 40);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->size(), 40u);
}

// Neighbours in this lap lie about 0.01 apart; the twin follows sample 50 by only 0.0001. The
// count therefore stays 100, and the shifted X shows which of the two survived.
TEST(MapOutline, CloseNeighboursMergeIntoTheLaterOne) {
  auto lap = test::circle_lap(100);
  auto twin = lap[50];
  twin.trackPct += 0.0001f;
  twin.worldX += 7.0f;
  lap.insert(lap.begin() + 51, twin);
  const auto prepared = prepare_outline_samples(lap);
  ASSERT_EQ(prepared.size(), 100u);
  EXPECT_EQ(prepared[50].worldX, twin.worldX);
}

// Calls share `best` and `score`, so the order of laps matters: an equal score must not displace
// the lap already held.
TEST(MapOutline, BestLapKeepsTheFirstOfEqualScores) {
  const auto a = test::circle_lap(600);
  auto b = a;
  for (auto& s : b) s.worldX += 1000.0f;  // same score, other place
  std::optional<std::vector<TelemetrySample>> best;
  std::int32_t score = -1;
  keep_best_map_lap(Simulator::AssettoCorsa, a, best, score);
  keep_best_map_lap(Simulator::AssettoCorsa, b, best, score);
  ASSERT_TRUE(best);
  EXPECT_EQ((*best)[0].worldX, a[0].worldX);
  keep_best_map_lap(Simulator::AssettoCorsa, test::circle_lap(1200), best, score);
  EXPECT_EQ(best->size(), 1200u);  // strictly better replaces
  keep_best_map_lap(Simulator::IRacing, test::circle_lap(3000), best, score);
  EXPECT_EQ(best->size(), 1200u);  // no map strategy: ignored
}

TEST(MapOutline, NativeMapForUpload) {
  support::log::Capture log;
  auto ac = test::sample_session();
  ac.sim = Simulator::AssettoCorsa;
  // Without a native map the caller gets an empty map and a warning rather than an error.
  auto none = load_ac_native_map_for_upload(ac, {});
  EXPECT_TRUE(none.centerLine.empty());
  EXPECT_TRUE(log.contains(Level::Warn, "pacefold_lib::uploader",
                           "AC map loaded but center_line was empty (source=None) for Circuit de "
                           "la Sarthe / Some(\"24h\")"));

  NativeMapSources sources;
  int width_calls = 0;
  // Stands in for the real builder, so the test sees its arguments and how often it is called.
  sources.build_track_map_from_width = [&](auto samples, float length) {
    ++width_calls;
    EXPECT_EQ(length, 13626.0f);
    EXPECT_EQ(samples.size(), 3u);
    TrackMap m;
    m.centerLine = {{1.5f, 2.5f}};
    m.rightEdge = {{3.0f, 4.0f}};
    return std::optional<TrackMap>(m);
  };
  auto lmu = test::sample_session();
  const auto samples = test::circle_lap(3);
  auto map = load_ac_native_map_for_upload(lmu, samples, sources);
  // The builder's single-precision points come out as doubles; these values are exact in both, so
  // plain equality works.
  EXPECT_EQ(map.centerLine, (Outline{{1.5, 2.5}}));
  EXPECT_FALSE(map.leftEdge);  // empty edges become absent
  EXPECT_EQ(map.rightEdge, (Outline{{3.0, 4.0}}));
  log.clear();
  // A missing length and one of 99.9 both end before the builder is called, and without a log
  // record.
  for (std::optional<double> length : {std::optional<double>(), std::optional<double>(99.9)}) {
    lmu.trackLength = length;
    EXPECT_TRUE(load_ac_native_map_for_upload(lmu, samples, sources).centerLine.empty());
  }
  EXPECT_EQ(width_calls, 1);
  EXPECT_TRUE(log.records().empty());
}

}  // namespace
}  // namespace pacefold
