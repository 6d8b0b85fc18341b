// Frames, extended telemetry, session, standings, drivers and extras built from one snapshot.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "sim_bridge/adapters/assetto_corsa/ac_translate.hpp"

namespace {

using namespace sim_bridge;
using namespace sim_bridge::ac;

struct Pages {
  AcStatic st;
  AcPhysics p;
  AcGraphics g;
  // Copies the pages into a new snapshot, so changing them afterwards does not touch a snapshot
  // already taken; tests call this again after each round of changes.
  AcSnapshot snap() const {
    return {std::make_shared<const AcStatic>(st), std::make_shared<const AcPhysics>(p),
            std::make_shared<const AcGraphics>(g)};
  }
};

// A live practice session that each test changes only where it needs to. The session is the
// decoded value, one above the raw one, and the 2000 m track length is what turns a lap position
// of 0.25 into 500 m.
Pages base() {
  Pages x;
  x.st.car_model = "ks_mazda_mx5_cup";
  x.st.track = "magione";
  x.st.player_name = "Alex";
  x.st.player_surname = "Driver";
  x.st.track_spline_length = 2000.0f;
  x.st.max_rpm = 7500;
  x.g.status = kStatusLive;
  x.g.session = 1;
  return x;
}

// The session clock from successive copies of the graphics page: (time left, live, ms since the
// first copy) in, seconds since the session began out.
TEST(AcSessionClock, RunsForwardWhateverThePageCounts) {
  struct Step {
    float left;
    bool live;
    int at_ms;
    double elapsed;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // While the time left moves, its change is what counts: 1798 down to 1745 gives 53 s, and the
  // jump of 52.5 s is not capped. The one-second cap holds for the reader's own clock, where a gap
  // of 30 s adds only 1 s. In the standstill case the paused copy adds nothing but still moves the
  // reference: 0.25 s plus the 500 ms from 5000 to 5500 gives 0.75 s.
  for (const auto& c : std::vector<Case>{
           {"a timed session counts down",
            {{1798.0f, true, 0, 0.0}, {1797.5f, true, 500, 0.5}, {1745.0f, true, 53000, 53.0}}},
           {"a paused game stops the clock",
            {{600.0f, true, 0, 0.0}, {599.0f, true, 1000, 1.0}, {599.0f, false, 9000, 1.0}}},
           {"time left that stands still: the reader's clock while live, not while paused",
            {{0.0f, true, 0, 0.0},
             {0.0f, true, 250, 0.25},
             {0.0f, false, 5000, 0.25},
             {0.0f, true, 5500, 0.75}}},
           {"a long hold-up of the reader moves the clock at most a second",
            {{-1.0f, true, 0, 0.0}, {-1.0f, true, 30000, 1.0}}},
           {"time left going up is a new session",
            {{100.0f, true, 0, 0.0},
             {90.0f, true, 10000, 10.0},
             {1800.0f, true, 11000, 0.0},
             {1799.0f, true, 12000, 1.0}}},
       }) {
    SCOPED_TRACE(c.what);
    // The clock carries state from one copy to the next, so each case needs its own, and its steps
    // must run in order.
    AcSessionClock clock;
    // A start far from zero shows that elapsed time counts from the first copy and not from the
    // clock's epoch.
    const AcSessionClock::TimePoint start{std::chrono::hours(5)};
    for (const auto& step : c.steps) {
      EXPECT_NEAR(clock.step(step.left, step.live, start + std::chrono::milliseconds(step.at_ms)),
                  step.elapsed, 1e-3)
          << step.at_ms;
    }
  }
}

TEST(AcFrame, SessionTimeIsTheSnapshotsForwardClock) {
  auto x = base();
  // The time left differs from the elapsed time on purpose: a frame that took its time from the
  // page could not give 53.
  x.g.session_time_left = 1745.0f;
  auto snap = x.snap();
  snap.session_elapsed = 53.0;
  EXPECT_EQ(ac_build_frame(snap).sessionTime, 53.0);
}

// The first snapshot mostly covers unit changes and values that are present, the second the
// opposite cases. Times on the page are in milliseconds and come out in seconds.
TEST(AcFrame, FieldRulesFromTheTables) {
  auto x = base();
  x.p.speed_kmh = 100.0f;
  x.p.gear = 0;
  x.p.clutch = 1.0f;
  x.g.packet_id = 25;
  x.g.i_current_time = 0;
  x.g.i_best_time = -1;
  x.g.i_last_time = 500;
  x.g.i_delta_lap_time = -250;
  x.g.normalized_car_position = 0.25f;
  x.g.flag = 2;
  x.g.is_in_pit_lane = 1;
  x.p.p2p_status = 3;
  x.p.heading = 1.5f;
  auto f = ac_build_frame(x.snap());
  // Packet 25 gives 400 ms, which is 16 ms a packet; the timestamp comes from the packet count,
  // not from a wall clock.
  EXPECT_EQ(f.timestampMs, 400u);
  EXPECT_FLOAT_EQ(f.speedMps, 27.777779f);
  EXPECT_FLOAT_EQ(f.speedMph, 62.137222f);
  // The page counts gears from reverse at 0, so the frame's gear is one lower: 0 becomes -1 here,
  // and 1 becomes 0, neutral, further down.
  EXPECT_EQ(f.gear, -1);
  // The clutch is turned round: 1 on the page is 0 in the frame.
  EXPECT_EQ(f.clutch, 0.0f);
  EXPECT_EQ(f.lapTime, 0.0);
  // A best time of -1 means there is none yet, so the frame leaves it out instead of showing a
  // negative time.
  EXPECT_FALSE(f.bestLapTime);
  EXPECT_EQ(f.lastLapTime, 0.5);
  EXPECT_FLOAT_EQ(*f.lapDeltaBest, -0.25f);
  EXPECT_FLOAT_EQ(f.lapDist, 500.0f);
  EXPECT_TRUE(f.yellowFlag);
  EXPECT_TRUE(f.onPitRoad);
  EXPECT_TRUE(f.inPits);
  EXPECT_FALSE(f.drsActive);  // the car has no DRS
  EXPECT_EQ(f.p2pActive, true);
  EXPECT_EQ(f.yawNorth, 1.5f);
  EXPECT_FALSE(f.fuelPerLap);

  x.p.gear = 1;
  x.st.has_drs = 1;
  x.p.drs_enabled = 0;
  x.p.p2p_status = 0;
  x.g.i_best_time = 500;
  x.g.i_delta_lap_time = 0;
  f = ac_build_frame(x.snap());
  EXPECT_EQ(f.gear, 0);
  EXPECT_EQ(f.drsActive, false);
  EXPECT_FALSE(f.p2pActive);
  EXPECT_EQ(f.bestLapTime, 0.5);
  // A delta of 0 ms counts as no delta, unlike the -250 ms above, which gives -0.25 s.
  EXPECT_FALSE(f.lapDeltaBest);
}

// The page puts height second and the frame puts it last, so {7, 8, 9} becomes x 7, y 9, z 8. An
// unlisted player gets the first car's position only when one car is active; with two it could be
// someone else's, so there is none.
TEST(AcFrame, PositionFromContactPointsElseTheCarList) {
  struct Case {
    const char* name;
    std::vector<std::array<float, 3>> coords;
    std::vector<std::int32_t> ids;
    std::int32_t player, active;
    bool has;
    float x, y, z;
  };
  const Case cases[] = {
      {"player third", {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, {3, 4, 5}, 5, 3, true, 7, 9, 8},
      {"not listed, two cars", {{1, 2, 3}, {4, 5, 6}}, {3, 4}, 5, 2, false, 0, 0, 0},
      {"not listed, one active", {{1, 2, 3}, {4, 5, 6}}, {3, 4}, 5, 1, true, 1, 3, 2},
      {"no coordinates", {}, {}, 0, 0, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto x = base();
    x.g.car_coordinates = c.coords;
    x.g.car_ids = c.ids;
    x.g.player_car_id = c.player;
    x.g.active_cars = c.active;
    const auto f = ac_build_frame(x.snap());
    // Only the height can be absent. An unknown position shows as a missing worldZ while x and y
    // read 0, so a reader must check worldZ before using them.
    EXPECT_EQ(f.worldZ.has_value(), c.has) << c.name;
    EXPECT_EQ(f.worldX, c.x) << c.name;
    EXPECT_EQ(f.worldY, c.y) << c.name;
    if (c.has) {
      EXPECT_EQ(*f.worldZ, c.z) << c.name;
    }
  }
  auto x = base();
  // Contact points win over the car list and are averaged over the four wheels: (14 + 10 + 10 +
  // 10) / 4 = 11.
  for (auto& w : x.p.tyre_contact_point) w = {10.0f, 1.0f, -20.0f};
  x.p.tyre_contact_point[0] = {14.0f, 1.0f, -20.0f};
  const auto f = ac_build_frame(x.snap());
  EXPECT_FLOAT_EQ(f.worldX, 11.0f);
  EXPECT_FLOAT_EQ(f.worldY, -20.0f);
  EXPECT_FLOAT_EQ(*f.worldZ, 1.0f);
}

// Wheels come in the order front left, front right, rear left, rear right, and the values differ
// per wheel so that a mix-up shows.
TEST(AcExtended, TyresUnitsAndSetup) {
  auto x = base();
  x.p.tyre_core_temp = {70, 71, 72, 73};
  x.p.tyre_temp_i = {80, 81, 82, 83};
  x.p.tyre_wear = {0.98f, 1, 1, 1};
  x.p.suspension_travel = {0.05f, 0, 0, 0};
  x.p.ride_height = {0.06f, 0.07f};
  x.p.acc_g = {1, 2, 3};
  x.p.brake_bias = 0.6f;
  x.g.tyre_compound = "";
  auto e = ac_build_extended(x.snap(), AcSetupFile{"race", "/s/race.ini"});
  EXPECT_EQ(e.tires.frontRight.tempAvg, 71.0f);
  EXPECT_EQ(e.tires.rearRight.tempInner, 83.0f);
  // The page gives the tread that is left and the output the part worn away: 1 - 0.98 = 0.02.
  EXPECT_NEAR(e.tires.frontLeft.wear, 0.02f, 1e-6);
  EXPECT_EQ(e.tires.rearLeft.compound, std::optional<std::string>(""));
  // Travel and ride height go from metres to millimetres, and brake bias from a fraction to
  // percent.
  EXPECT_FLOAT_EQ(e.suspensionTravel[0], 50.0f);
  EXPECT_FLOAT_EQ(e.rideHeightRear, 70.0f);
  // The second and third axes swap, as they do for positions.
  EXPECT_EQ(e.gForces, (std::array<float, 3>{1, 3, 2}));
  EXPECT_FLOAT_EQ(*e.brakeBias, 60.0f);
  EXPECT_EQ(e.setupName, "race");
  EXPECT_FALSE(ac_build_extended(x.snap(), std::nullopt).setupName);
}

TEST(AcSession, KindFlagStatusAndTrackTables) {
  const std::pair<std::int32_t, SessionType> kinds[] = {
      {-1, SessionType::Unknown},       {0, SessionType::Practice},
      {1, SessionType::Qualify},        {2, SessionType::Race},
      {3, SessionType::OfflineTesting}, {4, SessionType::OfflineTesting},
      {6, SessionType::OfflineTesting}, {7, SessionType::Practice},
      {8, SessionType::Qualify},        {9, SessionType::Unknown},
  };
  // These are the raw game values, one below what the decoded page stores.
  for (auto [raw, want] : kinds) EXPECT_EQ(ac_session_type(raw), want) << raw;
  const std::pair<std::int32_t, FlagState> flags[] = {
      {0, FlagState::Green}, {1, FlagState::Blue},  {2, FlagState::Yellow},
      {3, FlagState::Black}, {4, FlagState::White}, {5, FlagState::Checkered},
      {6, FlagState::Black}, {7, FlagState::Green}, {8, FlagState::Orange},
      {9, FlagState::Green},
  };
  // Two raw values give Black, and a value outside the table falls back to Green.
  for (auto [raw, want] : flags) EXPECT_EQ(ac_flag_state(raw), want) << raw;

  auto x = base();
  // Stored 5 is raw 4, which the table above maps to OfflineTesting, so the builder has to take
  // off the one that decoding added.
  x.g.session = 5;  // time attack
  x.g.status = kStatusPause;
  x.st.track_configuration = "gp";
  // A negative time left and a lap count of 0 both mean no limit to report, so both come out
  // absent and not as numbers.
  x.g.session_time_left = -1;
  x.g.number_of_laps = 0;
  auto s = ac_build_session(x.snap(), TrackMeta{"magione", "gp", "Magione", "", "2507"});
  EXPECT_EQ(s.sessionType, SessionType::OfflineTesting);
  // Activity and state are judged apart: this paused session is active with an Invalid state,
  // while the replay below is inactive with a Racing one.
  EXPECT_TRUE(s.isActive);
  EXPECT_EQ(s.sessionState, SessionState::Invalid);
  EXPECT_EQ(s.track.displayName, "Magione - gp (AC)");
  EXPECT_EQ(s.track.config, "gp");
  EXPECT_FALSE(s.track.country);
  EXPECT_FALSE(s.timeRemaining);
  EXPECT_FALSE(s.lapsTotal);

  x.g.status = kStatusReplay;
  x.st.track_configuration = "";
  x.g.session_time_left = 60;
  x.g.number_of_laps = 5;
  s = ac_build_session(x.snap(), std::nullopt);
  EXPECT_FALSE(s.isActive);
  EXPECT_EQ(s.sessionState, SessionState::Racing);
  // Without track metadata the page's own track id stands in for the name.
  EXPECT_EQ(s.track.name, "magione");
  EXPECT_EQ(s.track.displayName, "magione (AC)");
  EXPECT_FALSE(s.track.config);
  EXPECT_EQ(s.timeRemaining, 60.0);
  EXPECT_EQ(s.lapsTotal, 5);
  EXPECT_EQ(s.track.id, "magione");
}

TEST(AcStandings, PlayerFirstThenOtherCarsInListOrder) {
  auto x = base();
  x.g.car_ids = {0, 5, 7};
  x.g.car_coordinates = {{}, {}, {}};
  // The player sits in the middle of the id list, so coming first in the result proves a move and
  // not luck.
  x.g.player_car_id = 5;
  x.g.position = 4;
  x.g.flag = 5;
  x.g.penalty = 21;
  x.g.is_in_pit_lane = 1;
  x.p.is_ai_controlled = 1;
  const auto st = ac_build_standings(x.snap(), CarMeta{"ks_mazda_mx5_cup", "MX-5", "Mazda", ""}, 9);
  ASSERT_EQ(st.drivers.size(), 3u);
  EXPECT_EQ(st.drivers[0].name, "Alex Driver");
  EXPECT_EQ(st.drivers[0].car.name, "MX-5");
  EXPECT_FALSE(st.drivers[0].car.carClass);
  EXPECT_TRUE(st.drivers[0].isAi);
  EXPECT_EQ(st.drivers[1].name, "Car 0");
  EXPECT_EQ(st.drivers[2].name, "Car 7");
  // The player's position comes from the page. The others get their place in the id list plus one:
  // car 0 at index 0 is 1, car 7 at index 2 is 3.
  EXPECT_EQ(st.standings[0].position, 4);
  EXPECT_EQ(st.standings[1].position, 1);
  EXPECT_EQ(st.standings[2].position, 3);
  // The chequered flag on the page finishes the player only; the other cars are not marked by it.
  EXPECT_TRUE(st.standings[0].hasFinished);
  EXPECT_FALSE(st.standings[1].hasFinished);
  EXPECT_TRUE(st.standings[0].dsq);
  EXPECT_FALSE(st.standings[0].inPits);
  EXPECT_FALSE(st.standings[0].onTrack);
  // This is the player's car id, not an index into the drivers, where the player is at 0.
  EXPECT_EQ(st.playerIdx, 5);
  EXPECT_EQ(st.updatedAt, 9u);
  EXPECT_FALSE(ac_penalty_disqualifies(12));
  // The same snapshot, with AI control set, marks the player as AI in the standings but not here.
  EXPECT_FALSE(ac_player_driver(x.snap(), std::nullopt).isAi);
  const auto other = ac_other_driver(7);
  EXPECT_EQ(other.name, "Car 7");
  EXPECT_TRUE(other.isAi);
  EXPECT_FALSE(other.car.id);
}

TEST(AcExtras, PenaltiesReplayAndSetup) {
  auto x = base();
  x.g.penalty = 8;
  x.g.status = kStatusReplay;
  x.g.current_sector_index = 1;
  x.g.last_sector_time = 31500;
  x.st.sector_count = 3;
  x.st.is_online = 1;
  auto e = ac_build_extras(x.snap(), AcSetupFile{"race", "/s/race.ini"});
  EXPECT_TRUE(e.isReplay);
  EXPECT_TRUE(e.penaltyStopGo);
  EXPECT_FALSE(e.penaltyCutting);
  EXPECT_EQ(e.rawPenalty, "StopAndGo10PitSpeeding");
  // Sectors are counted from 0 on the page and from 1 in the extras; an index of -1, tried below,
  // gives no sector.
  EXPECT_EQ(e.currentSector, 2);
  EXPECT_EQ(e.lastSectorTime, 31.5);
  EXPECT_EQ(e.sectorCount, 3);
  EXPECT_TRUE(e.isOnline);
  EXPECT_EQ(e.setupName, "race");
  EXPECT_EQ(e.setupFilePath, "/s/race.ini");
  x.g.penalty = 22;
  x.g.current_sector_index = -1;
  e = ac_build_extras(x.snap(), std::nullopt);
  EXPECT_FALSE(e.penaltyStopGo || e.penaltyCutting || e.penaltyDriveThrough);
  EXPECT_EQ(e.rawPenalty, "None");
  EXPECT_FALSE(e.currentSector);
  EXPECT_FALSE(e.setupName);
}

// Both names are trimmed and compared without regard to case. When one already contains the other,
// the longer is used alone, so "Al" and "Alfonso" give "Alfonso"; otherwise they are joined with a
// space. A blank name adds nothing, not even the space.
TEST(AcDriverName, ComposeRules) {
  struct Case {
    const char *first, *second, *want;
  };
  const Case cases[] = {
      {"  Alex  ", "ALEX", "Alex"}, {"Alex Driver", "driver", "Alex Driver"},
      {"Al", "Alfonso", "Alfonso"}, {"Alex", "Driver", "Alex Driver"},
      {"", "Driver", "Driver"},     {"Alex", " ", "Alex"},
  };
  for (const auto& c : cases) EXPECT_EQ(compose_driver_name(c.first, c.second), c.want);
}

}  // namespace
