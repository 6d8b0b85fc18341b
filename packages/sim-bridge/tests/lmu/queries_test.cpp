/*
 * Checks the slower queries built from a snapshot: session, standings, driver and extra data, with
 * the code tables behind them. The tests fill an image, take a snapshot and compare one builder's
 * result. The image can be changed and used again, because a snapshot is a copy and a new one is
 * taken after the change. Scoring supplies places, names and lap times, and the player's telemetry
 * adds details such as the sector and boost state.
 */
#include <gtest/gtest.h>

#include "lmu_test_support.hpp"
#include "sim_bridge/adapters/lmu/lmu_translate.hpp"

namespace {

using namespace sim_bridge;
using namespace test_kit::lmu;

// Codes at the edges of the known ranges and just outside them. An unlisted session code becomes
// Unknown, an unlisted phase becomes Invalid, and neither is an error.
TEST(LmuSessionTables, KindsAndPhases) {
  const std::pair<int, SessionType> kinds[] = {
      {0, SessionType::OfflineTesting}, {1, SessionType::Practice}, {4, SessionType::Practice},
      {5, SessionType::Qualify},        {9, SessionType::Warmup},   {13, SessionType::Race},
      {14, SessionType::Unknown},       {-1, SessionType::Unknown}};
  for (auto [code, want] : kinds) EXPECT_EQ(lmu::lmu_session_type(code), want) << code;
  const std::pair<int, SessionState> phases[] = {
      {0, SessionState::GetInCar}, {2, SessionState::Warmup},   {3, SessionState::ParadeLaps},
      {6, SessionState::Racing},   {7, SessionState::Cooldown}, {8, SessionState::Checkered},
      {9, SessionState::Invalid},  {200, SessionState::Invalid}};
  for (auto [code, want] : phases) {
    EXPECT_EQ(lmu::lmu_session_state(static_cast<std::uint8_t>(code)), want) << code;
  }
  // 10 is the last cloud code with a name.
  EXPECT_EQ(lmu::lmu_cloud_cover_name(10), "Overcast with storm");
  EXPECT_EQ(lmu::lmu_cloud_cover_name(11), "Unknown");
}

// One row of the flag table. The raw inputs may contradict each other on purpose, so that a row
// shows which of them wins.
struct FlagCase {
  bool player;
  std::int8_t finish;
  std::uint8_t vehicle_flag;
  std::uint8_t yellow;
  FlagState want;
  friend void PrintTo(const FlagCase& c, std::ostream* os) {
    *os << "player " << c.player << " finish " << int{c.finish} << " flag " << int{c.vehicle_flag}
        << " yellow " << int{c.yellow};
  }
};

class LmuSessionFlag : public ::testing::TestWithParam<FlagCase> {};

// The car's own finish comes first, then its blue flag, then the session's yellow state. The first
// row has finish 1 and yellow state 7 and gives Checkered, not Red. The second has vehicle flag 6
// and yellow state 3 and gives Blue.
TEST_P(LmuSessionFlag, FirstRuleThatApplies) {
  const FlagCase& c = GetParam();
  LmuImage img = lmu_test::image_with_cars(2, c.player ? 0 : -1);
  img.put<std::int8_t>(LmuImage::scoring(0) + sc::finish, c.finish);
  img.put<std::uint8_t>(LmuImage::scoring(0) + sc::vehicle_flag, c.vehicle_flag);
  // Written as an unsigned byte so that a row can use 0xFF, which gives neither a yellow nor a red
  // flag.
  img.put<std::uint8_t>(info::yellow_flag_state, c.yellow);
  EXPECT_EQ(lmu::lmu_build_session(*lmu_test::snapshot_of(img)).flag, c.want);
}

INSTANTIATE_TEST_SUITE_P(Table, LmuSessionFlag,
                         ::testing::Values(FlagCase{true, 1, 0, 7, FlagState::Checkered},
                                           FlagCase{true, 0, 6, 3, FlagState::Blue},
                                           FlagCase{true, 0, 0, 3, FlagState::FullCourseYellow},
                                           FlagCase{true, 0, 0, 7, FlagState::Red},
                                           FlagCase{false, 0, 0, 0, FlagState::Green},
                                           FlagCase{true, 0, 2, 0, FlagState::None},
                                           FlagCase{true, 0, 0, 0xFF, FlagState::Green}));

TEST(LmuSession, TrackWeatherClockAndProperties) {
  LmuImage img = lmu_test::image_with_cars(3, 0);
  img.put_text(info::track, 64, "Sarthe (Mulsanne)");
  img.put<double>(info::lap_dist, 13626.0);
  // Speed is sqrt(9 + 9) = 4.2426 and the direction of (-3, -3) is -135 degrees, so the angle is
  // signed and not moved into 0 to 360.
  img.put3(info::wind, -3.0, 0.0, -3.0);
  img.put<double>(info::wetness, 0.1);
  img.put<std::uint8_t>(info::clouds, 4);
  // With no remaining time from the game, it is the end minus the current time: 300 - 120 = 180 s.
  img.put<double>(info::end_et, 300.0);
  img.put<double>(info::current_et, 120.0);
  img.put<std::uint8_t>(info::tl_per_point, 3);
  img.put<std::int16_t>(LmuImage::scoring(0) + sc::laps, 7);
  // Version 0 means not known and is left out of the result.
  img.put<std::int32_t>(gen::game_version, 0);
  SessionInfo s = lmu::lmu_build_session(*lmu_test::snapshot_of(img));
  EXPECT_EQ(s.track.id, "Sarthe (Mulsanne)");
  // The text in brackets becomes the configuration, and the display name joins both parts with a
  // dash, while the id keeps the game's text.
  EXPECT_EQ(s.track.name, "Sarthe");
  EXPECT_EQ(s.track.config, "Mulsanne");
  EXPECT_EQ(s.track.displayName, "Sarthe - Mulsanne");
  EXPECT_FLOAT_EQ(s.track.length, 13626.0f);
  EXPECT_NEAR(s.weather.windSpeed, 4.2426f, 1e-4);
  EXPECT_NEAR(s.weather.windDirection, -135.0f, 1e-4);
  EXPECT_FALSE(s.weather.isWet);
  EXPECT_EQ(s.weather.description, "Overcast");
  EXPECT_EQ(s.timeRemaining, 180.0);
  EXPECT_FALSE(s.lapsTotal);
  EXPECT_FALSE(s.gameVersion);
  EXPECT_EQ(s.lapsCompleted, 7);
  EXPECT_EQ(s.carCount, 3);
  EXPECT_EQ(s.properties.cloudCoverage, 4);
  // Left unwritten, unlike the steps per point, so it is absent rather than 0.
  EXPECT_FALSE(s.properties.trackLimitsStepsPerPenalty);
  EXPECT_EQ(s.properties.trackLimitsStepsPerPoint, 3);

  // The game's own remaining time now takes precedence over the 180 s that the two clocks still
  // give.
  img.put<float>(info::remaining, 42.5f);
  // At about 0.007 the wind is too weak to have a direction, so 0 is reported instead of 45
  // degrees.
  img.put3(info::wind, 0.005, 0.0, 0.005);
  // An empty track name removes the id, but the display name stays as an empty string.
  img.put_text(info::track, 64, "");
  s = lmu::lmu_build_session(*lmu_test::snapshot_of(img));
  EXPECT_EQ(s.timeRemaining, 42.5);
  EXPECT_EQ(s.weather.windDirection, 0.0f);
  EXPECT_FALSE(s.track.id);
  EXPECT_EQ(s.track.displayName, "");
}

TEST(LmuStandings, SortedByPlaceWithGapChainDriversInSlotOrder) {
  LmuImage img = lmu_test::image_with_cars(4, 2);
  const std::uint8_t places[] = {3, 1, 2, 0};
  const double gaps_ahead[] = {1.5, 0.0, 2.25, 9.0};
  for (int c = 0; c < 4; ++c) {
    img.put<std::uint8_t>(LmuImage::scoring(c) + sc::place, places[c]);
    img.put<double>(LmuImage::scoring(c) + sc::time_behind_next, gaps_ahead[c]);
  }
  // Without a track length the position fraction must be 0 and not the result of a division by
  // zero.
  img.put<double>(info::lap_dist, 0.0);
  lmu::VehicleLookup lookup;
  const Standings st = lmu::lmu_build_standings(*lmu_test::snapshot_of(img), lookup, 1234);
  ASSERT_EQ(st.standings.size(), 4u);
  std::vector<int> order;
  for (const auto& s : st.standings) order.push_back(s.carIdx);
  EXPECT_EQ(order, (std::vector<int>{103, 101, 102, 100}));
  EXPECT_EQ(st.standings[0].gapBehind, 0.0);  // gapAhead of the leader (place 1)
  EXPECT_EQ(st.standings[1].gapBehind, 2.25);
  EXPECT_EQ(st.standings[2].gapBehind, 1.5);
  EXPECT_FALSE(st.standings[3].gapBehind);
  EXPECT_EQ(st.standings[0].trackPct, 0.0f);
  // Drivers stay in slot order, so an index into standings does not fit drivers. Match them by
  // carIdx.
  EXPECT_EQ(st.drivers[0].carIdx, 100);
  // The leader is the car in place 1, not the first row, which here is the car with place 0.
  EXPECT_EQ(st.leaderIdx, 101);
  EXPECT_EQ(st.playerIdx, 102);
  EXPECT_EQ(st.updatedAt, 1234u);

  // With no cars the default player slot 0 is out of range and nothing is flagged. The missing
  // leader is an empty optional, but the missing player is -1.
  const Standings empty =
      lmu::lmu_build_standings(*lmu_test::snapshot_of(lmu_test::image_with_cars(0)), lookup, 0);
  EXPECT_TRUE(empty.standings.empty());
  EXPECT_FALSE(empty.leaderIdx);
  EXPECT_EQ(empty.playerIdx, -1);
}

TEST(LmuDriver, ControlCodesNamesAndUnknownIds) {
  LmuImage img = lmu_test::image_with_cars(4, 0);
  const std::int8_t controls[] = {0, 1, 2, 3};
  for (int c = 0; c < 4; ++c) img.put<std::int8_t>(LmuImage::scoring(c) + sc::control, controls[c]);
  img.put_text(LmuImage::scoring(1) + sc::driver, 32, "Bea Fold");
  // An empty file name is reported as absent in the metadata, not as an empty string.
  img.put_text(LmuImage::scoring(1) + sc::veh_filename, 32, "");
  // The trailing spaces are removed before the name is used as the car id.
  img.put_text(LmuImage::scoring(1) + sc::vehicle_name, 64, "Pacefold #2   ");
  img.put_text(LmuImage::scoring(1) + sc::vehicle_class, 32, "Hypercar");
  // The car's display name comes from the telemetry model, which is found through the id shared
  // with the scoring slot.
  img.put_text(LmuImage::telemetry(1) + tl::model, 30, "Pacefold P1");
  const auto snap = lmu_test::snapshot_of(img);
  lmu::VehicleLookup lookup;
  std::vector<bool> ai;
  for (int id = 100; id < 104; ++id)
    ai.push_back(lmu::lmu_build_driver_by_id(*snap, lookup, id).isAi);
  // Only local AI is AI: remote drivers (2) are people, replays (3) are not AI either.
  EXPECT_EQ(ai, (std::vector<bool>{false, true, false, false}));

  const Driver d = lmu::lmu_build_driver_by_id(*snap, lookup, 101);
  EXPECT_EQ(d.id, "101");
  EXPECT_EQ(d.name, "Bea Fold");
  EXPECT_EQ(d.car.id, "Pacefold #2");
  EXPECT_EQ(d.car.name, "Pacefold P1");
  EXPECT_EQ(d.car.carClass, "Hypercar");
  // std::get throws if the payload holds another type, which also fails the test.
  const auto& meta = std::get<LMUDriverMeta>(d.meta->payload);
  EXPECT_EQ(meta.vehicleModel, "Pacefold P1");
  EXPECT_FALSE(meta.vehFilename);

  // Ids start at 100 here, so 0 matches no slot and yields the empty driver, not an error.
  EXPECT_EQ(lmu::lmu_build_driver_by_id(*snap, lookup, 0), lmu::lmu_empty_driver());
}

TEST(LmuExtras, SectorsFromCurrentThenLastLap) {
  LmuImage img = lmu_test::image_with_cars(1, 0);
  const std::size_t s = LmuImage::scoring(0);
  img.put<double>(s + sc::cur_s1, 31.2);
  img.put<double>(s + sc::last_s1, 30.8);
  img.put<double>(s + sc::last_s2, 62.0);
  img.put<double>(s + sc::last_lap, 95.5);
  img.put<double>(s + sc::best_s1, 30.0);
  img.put<double>(s + sc::best_s2, 61.0);
  img.put<double>(s + sc::best_lap, 94.0);
  img.put<std::int16_t>(s + sc::energy_mode, -1);
  // The top bit is the pit-lane mark and is masked off. The remaining 1 counts from zero, so the
  // result is sector 2.
  img.put<std::uint32_t>(LmuImage::telemetry(0) + tl::current_sector, 0x80000001u);
  // Held by value, because the payload belongs to a temporary that is gone after this statement.
  const auto x =
      std::get<RF2Extras>(lmu::lmu_build_extras(*lmu_test::snapshot_of(img), {}).payload);
  EXPECT_EQ(x.currentSector, 2);
  EXPECT_EQ(x.sector1Time, 31.2);
  EXPECT_NEAR(*x.sector2Time, 31.2, 1e-9);
  EXPECT_NEAR(*x.sector3Time, 33.5, 1e-9);
  EXPECT_EQ(x.sector1Best, 30.0);
  EXPECT_NEAR(*x.sector2Best, 31.0, 1e-9);
  EXPECT_NEAR(*x.sector3Best, 33.0, 1e-9);
  EXPECT_EQ(x.energyMode, -1);
  EXPECT_FALSE(x.isReplay);

  const auto none = std::get<RF2Extras>(
      lmu::lmu_build_extras(*lmu_test::snapshot_of(lmu_test::image_with_cars(1, -1)), {}).payload);
  // Without a player the sector falls back to 1, while the times are absent.
  EXPECT_EQ(none.currentSector, 1);
  EXPECT_FALSE(none.sector1Time);
}

// State 1 is enough for the extended telemetry to report hybrid data, but it does not count as
// active here.
TEST(LmuExtras, PushToPassOnlyWhileTheBoostMotorPropels) {
  // 0 unavailable, 1 inactive (every hybrid when idle), 2 propulsion, 3 regeneration.
  const std::pair<std::uint8_t, bool> states[] = {{0, false}, {1, false}, {2, true}, {3, false}};
  for (auto [state, active] : states) {
    LmuImage img = lmu_test::image_with_cars(1, 0);
    img.put<std::uint8_t>(LmuImage::telemetry(0) + tl::boost_motor_state, state);
    const auto x =
        std::get<RF2Extras>(lmu::lmu_build_extras(*lmu_test::snapshot_of(img), {}).payload);
    EXPECT_EQ(x.pushToPassActive, active) << int{state};
  }
}

}  // namespace
