// The kit's scripted game, read back through the adapter's layout: what later recorder tests rely
// on (lap times reaching scoring a few frames after the lap counter moves).
#include <gtest/gtest.h>

#include "lmu_test_support.hpp"
#include "sim_bridge/adapters/lmu/lmu_translate.hpp"
#include "test_kit/lmu/lmu_game.hpp"

namespace {

namespace kit = test_kit::lmu;
using namespace sim_bridge;

TEST(LmuKitSession, CompletedLapsReachScoringAfterTheScriptedDelay) {
  kit::LmuScript script;
  script.player_lap_seconds = {1.0, 0.9};
  script.rate_hz = 100.0;
  script.scoring_delay_frames = 5;
  script.laps = 2;
  kit::LmuSession session(script);
  kit::LmuImage image;
  int lap_counter_frame = -1, scoring_frame = -1;
  std::optional<double> best;
  for (int frame = 0; frame < 300; ++frame) {
    session.step(image);
    const TelemetryFrame f = lmu::lmu_build_frame(*lmu_test::snapshot_of(image));
    if (lap_counter_frame < 0 && f.lap == 2) {
      lap_counter_frame = frame;
      EXPECT_FALSE(f.lastLapTime);  // the counter moved, scoring has not caught up yet
    }
    if (scoring_frame < 0 && f.lastLapTime) {
      scoring_frame = frame;
      EXPECT_DOUBLE_EQ(*f.lastLapTime, 1.0);
    }
    best = f.bestLapTime;
  }
  EXPECT_EQ(scoring_frame - lap_counter_frame, 5);
  EXPECT_EQ(best, 0.9);
  ASSERT_EQ(session.completed_laps().size(), 3u);
  const auto s = lmu::lmu_build_session(*lmu_test::snapshot_of(image));
  EXPECT_EQ(s.flag, FlagState::Checkered);  // the scripted two laps are done
  EXPECT_EQ(s.track.displayName, "Pacefold Ring - Short");
}

// A pause armed on the game's own clock falls on the first frame at or past it, whatever the
// test's thread is doing, and the clock stands there (frames still published) until resumed.
TEST(LmuKitSession, APauseArmedOnItsClockStopsTheClockThere) {
  kit::LmuScript script;
  script.rate_hz = 100.0;
  kit::LmuSession session(script);
  kit::LmuImage image;
  session.pause_at(0.5);
  for (int frame = 0; frame < 200; ++frame) session.step(image);
  EXPECT_NEAR(session.session_time(), 0.5, 0.01 + 1e-9);
  const auto frames = session.frames();
  session.set_paused(false);
  for (int frame = 0; frame < 10; ++frame) session.step(image);
  EXPECT_NEAR(session.session_time(), 0.6, 0.02);
  EXPECT_EQ(session.frames(), frames + 10);
}

TEST(LmuKitSession, ArgumentsRoundTripAndBadOnesAreRefused) {
  kit::LmuScript script;
  script.names = kit::LmuObjectNames::with_prefix("p_");
  script.player_lap_seconds = {20.0, 19.5};
  script.laps = 3;
  script.cars = 6;
  script.start_paused = true;
  auto back = kit::parse_lmu_sim_arguments(kit::lmu_sim_arguments(script));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->names.lock_event, "p_LMU_SharedMemoryLockEvent");
  EXPECT_EQ(back->player_lap_seconds, script.player_lap_seconds);
  EXPECT_EQ(back->cars, 6u);
  EXPECT_TRUE(back->start_paused);
  EXPECT_FALSE(kit::parse_lmu_sim_arguments({"--rate", "fast"}));
  EXPECT_FALSE(kit::parse_lmu_sim_arguments({"--laps"}));
  EXPECT_FALSE(kit::parse_lmu_sim_arguments({"--bogus"}));
}

}  // namespace
