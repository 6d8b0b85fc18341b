/*
 * Checks the step from a decoded AcEvoSample to the bridge's own frame, session, extended
 * telemetry, driver and standings types. Every test starts from sample(), whose values are chosen
 * so that a wrong unit, a swapped axis or a missing clamp changes the result, and then alters only
 * the fields it is about. No game, page or adapter is involved, since the build functions take the
 * sample and, where a result carries one, a timestamp.
 */
#include <gtest/gtest.h>

#include <climits>

#include "sim_bridge/adapters/ac_evo/acevo_translate.hpp"

namespace {

using namespace sim_bridge;
using namespace sim_bridge::acevo;

// The four wear values cover above range, in range, below range and zero, and the three position
// values differ so that a swapped axis shows.
AcEvoSample sample() {
  AcEvoSample s;
  s.track_name = "Monza";
  s.track_layout = "GP";
  s.track_country = "Italy";
  s.session_key = "k1";
  s.game_version = "0.6";
  s.driver_name = "Alex Driver";
  s.car_name = "GT3";
  s.timestamp = 12.5;
  s.speed_kmh = 100.0f;
  s.lap = 1;
  s.current_lap_ms = 0;
  s.best_lap_ms = 83456;
  s.lap_fraction = 0.5f;
  s.track_length = 5000.0f;
  s.position = {1.0f, 2.0f, 3.0f};
  s.accel_g = {0.5f, 1.0f, -0.8f};  // lateral, vertical, longitudinal (braking)
  s.status = 2;
  s.race_position = 1;
  s.car_count = 24;
  s.flag_code = 5;
  s.lap_valid = true;
  s.brake_bias = 0.56f;
  s.tyre_pressure = {27.5f, 27.5f, 27.5f, 27.5f};
  s.tyre_wear = {1.3f, 0.5f, -1.0f, 0.0f};
  s.suspension_travel = {0.012f, 0.0f, 0.0f, 0.0f};
  return s;
}

TEST(AcEvoTranslate, Frame) {
  const auto f = acevo_build_frame(sample(), 777);
  EXPECT_EQ(f.timestampMs, 777u);
  EXPECT_EQ(f.sessionTime, 12.5);
  EXPECT_EQ(f.speedKph, 100.0f);
  // 100 km/h divided by 3.6 is 27.777779 m/s.
  EXPECT_EQ(f.speedMps, 27.777779f);
  EXPECT_EQ(f.speedMph, 62.137096f);
  EXPECT_EQ(f.bestLapTime, 83.456);
  // The sample sets no last lap, and the frame then leaves the field empty, while a current lap
  // time of 0 is a real value and stays 0.
  EXPECT_FALSE(f.lastLapTime);
  EXPECT_EQ(f.lapTime, 0.0);
  EXPECT_EQ(f.trackPct, 0.5f);
  // The distance is the lap fraction times the track length: 0.5 * 5000 = 2500.
  EXPECT_EQ(f.lapDist, 2500.0f);
  EXPECT_EQ(f.trackLength, 5000.0f);
  EXPECT_EQ(f.worldX, 1.0f);
  // The second and third axes trade places: the sample's third value, 3, becomes worldY and its
  // second, 2, becomes worldZ.
  EXPECT_EQ(f.worldY, 3.0f);
  EXPECT_EQ(f.worldZ, 2.0f);
  EXPECT_EQ(f.latG, 0.5f);
  EXPECT_EQ(f.lonG, -0.8f);
  EXPECT_TRUE(f.yellowFlag);
  EXPECT_FALSE(f.lapInvalid);
  EXPECT_EQ(f.drsActive, false);
  EXPECT_EQ(f.lap, 1);
}

TEST(AcEvoTranslate, SessionFields) {
  auto s = sample();
  auto info = acevo_build_session(s);
  EXPECT_EQ(info.sessionId, "acevo-Monza-k1");
  EXPECT_EQ(info.track.displayName, "Monza - GP");
  EXPECT_EQ(info.track.config, "GP");
  EXPECT_EQ(info.track.country, "Italy");
  EXPECT_EQ(info.sessionState, SessionState::Racing);
  EXPECT_TRUE(info.isActive);
  EXPECT_EQ(info.flag, FlagState::Yellow);
  EXPECT_EQ(info.carCount, 24);
  // Completed laps are the current lap minus one, so lap 1 gives 0.
  EXPECT_EQ(info.lapsCompleted, 0);
  EXPECT_EQ(info.gameVersion, "0.6");

  s.track_layout.clear();
  s.status = 1;
  // A car count of 0 is reported as 1, since the player's car is there.
  s.car_count = 0;
  // INT_MIN minus one would overflow, so the result has to stay at INT_MIN.
  s.lap = INT_MIN;
  info = acevo_build_session(s);
  EXPECT_EQ(info.track.displayName, "Monza");
  EXPECT_FALSE(info.track.config);
  EXPECT_EQ(info.sessionState, SessionState::Invalid);
  EXPECT_FALSE(info.isActive);
  EXPECT_EQ(info.carCount, 1);
  EXPECT_EQ(info.lapsCompleted, INT_MIN);

  struct TypeCase {
    std::int32_t code;
    SessionType type;
  };
  // Code 4 lies just past the known session types and falls back to Unknown.
  for (const TypeCase c :
       {TypeCase{0, SessionType::TimeTrial}, TypeCase{1, SessionType::Race},
        TypeCase{2, SessionType::Practice}, TypeCase{3, SessionType::LonePractice},
        TypeCase{4, SessionType::Unknown}}) {
    s.session_type_code = c.code;
    EXPECT_EQ(acevo_build_session(s).sessionType, c.type);
  }
  struct FlagCase {
    std::int32_t code;
    FlagState flag;
  };
  // Code 5, yellow, is missing here because sample() already carries it. Codes 7 and 9 give None,
  // and none of these codes may raise the frame's yellow flag.
  for (const FlagCase c :
       {FlagCase{1, FlagState::White}, FlagCase{2, FlagState::Green}, FlagCase{3, FlagState::Red},
        FlagCase{4, FlagState::Blue}, FlagCase{6, FlagState::Black}, FlagCase{7, FlagState::None},
        FlagCase{8, FlagState::Checkered}, FlagCase{9, FlagState::None}}) {
    s.flag_code = c.code;
    EXPECT_EQ(acevo_build_session(s).flag, c.flag);
    EXPECT_FALSE(acevo_build_frame(s, 0).yellowFlag);
  }
}

TEST(AcEvoTranslate, ExtendedConversions) {
  const auto e = acevo_build_extended(sample(), 1);
  // The bias goes from a fraction to a percentage, 0.56 to 56.
  EXPECT_EQ(e.brakeBias, 56.0f);
  // Pressure goes from psi to kPa: 27.5 times about 6.895 is about 189.6.
  EXPECT_FLOAT_EQ(e.tires.frontLeft.pressure, 189.6059f);
  EXPECT_EQ(e.tires.frontLeft.wear, 1.0f);
  EXPECT_EQ(e.tires.frontRight.wear, 0.5f);
  EXPECT_EQ(e.tires.rearLeft.wear, 0.0f);
  // Suspension travel goes from metres to millimetres, 0.012 to 12.
  EXPECT_EQ(e.suspensionTravel[0], 12.0f);
  // The order changes from lateral, vertical, longitudinal to lateral, longitudinal, vertical.
  EXPECT_EQ(e.gForces, (std::array<float, 3>{0.5f, -0.8f, 1.0f}));
  EXPECT_FALSE(e.setupName);
}

TEST(AcEvoTranslate, PlayerAndStandings) {
  auto s = sample();
  auto d = acevo_player_driver(s);
  EXPECT_EQ(d.name, "Alex Driver");
  EXPECT_EQ(d.car.id, "GT3");
  s.driver_name.clear();
  s.car_name.clear();
  d = acevo_player_driver(s);
  EXPECT_EQ(d.name, "Player");
  EXPECT_EQ(d.car.name, "AC EVO Vehicle");
  EXPECT_FALSE(d.car.id);

  auto st = acevo_build_standings(s, 99);
  EXPECT_EQ(st.leaderIdx, 0);
  EXPECT_EQ(st.playerIdx, 0);
  EXPECT_EQ(st.standings.at(0).position, 1);
  EXPECT_EQ(st.standings.at(0).lap, 1);
  EXPECT_EQ(st.standings.at(0).lapsCompleted, 0);
  EXPECT_EQ(st.standings.at(0).bestLapTime, 83.456);
  // The list's entry 0 is the player. Once the player is second, the leader is not that entry and
  // the index has to be empty.
  s.race_position = 2;
  EXPECT_FALSE(acevo_build_standings(s, 99).leaderIdx);
  EXPECT_EQ(acevo_capabilities().telemetryRate, 120u);
}

}  // namespace
