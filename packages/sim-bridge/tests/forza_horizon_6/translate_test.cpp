/*
 * Checks how a decoded sample is turned into the bridge's own types: frame, session, standings,
 * driver, extended data and extras. Samples are built by hand, so no datagram or socket is
 * involved. One event sample is the starting point, and clearing its three lap times turns it into
 * free drive, which changes the results of several builders at once. The rest pins unit
 * conversions, axis order and the text form of floats.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sim_bridge/adapters/forza_horizon_6/fh6_translate.hpp"

namespace {

using namespace sim_bridge;
using namespace sim_bridge::fh6;

// Accelerations are multiples of 9.80665 m/s², so they convert to exactly 1, 0.5 and -2 g.
Fh6Sample event_sample() {
  Fh6Sample s;
  s.race_on = true;
  s.long_form = true;
  s.timestamp_ms = 987654;
  s.speed = 10.0f;
  s.accel = {9.80665f, 4.903325f, -19.6133f};
  s.position = {1.0f, 2.0f, 3.0f};
  s.yaw = 0.5f;
  s.lap = 5;
  s.current_lap = 12.5f;
  s.last_lap = 84.5f;
  s.best_lap = 83.25f;
  s.race_time = 200.0f;
  s.race_position = 1;
  s.gear = 3;
  s.car_ordinal = 2345;
  s.car_class = 5;
  s.performance_index = 800;
  s.tire_slip_ratio = {0.1f, 0.25f, 0.0f, 1.0f};
  s.suspension_travel = {0.012f, 0.0f, 0.0f, 0.0f};
  s.tire_temp = {194.0f, 176.0f, 212.0f, 32.0f};  // °F
  return s;
}

// Speed arrives in m/s: 10 gives 36 km/h and about 22.37 mph.
TEST(Fh6Translate, EventFrame) {
  const auto f = fh6_build_frame(event_sample());
  EXPECT_EQ(f.timestampMs, 987654u);
  EXPECT_EQ(f.sessionTime, 200.0);
  EXPECT_EQ(f.speedMps, 10.0f);
  EXPECT_EQ(f.speedKph, 36.0f);
  EXPECT_EQ(f.speedMph, 22.369362f);
  EXPECT_EQ(f.lap, 5);
  EXPECT_EQ(f.lapTime, 12.5);
  EXPECT_EQ(f.lastLapTime, 84.5);
  EXPECT_EQ(f.bestLapTime, 83.25);
  EXPECT_EQ(f.worldX, 1.0f);
  // The second and third axes swap: the sample's {1, 2, 3} becomes X 1, Y 3, Z 2.
  EXPECT_EQ(f.worldY, 3.0f);
  EXPECT_EQ(f.worldZ, 2.0f);
  // Lateral g comes from the first acceleration component and longitudinal g from the third; the
  // second is vertical.
  EXPECT_EQ(f.latG, 1.0f);
  EXPECT_EQ(f.lonG, -2.0f);
  EXPECT_EQ(f.yawNorth, 0.5f);
  EXPECT_EQ(f.fuelLiters, 0.0f);
  EXPECT_FALSE(f.drsActive.has_value());
}

// Race on is still set here, so the missing lap times alone must hide the lap, even though the
// sample says 5. The session time is kept, as it does not depend on an event.
TEST(Fh6Translate, FreeDriveHidesLapsAndStandings) {
  auto s = event_sample();
  s.current_lap = s.last_lap = s.best_lap = 0;  // race on, yet no lap times: free drive
  const auto f = fh6_build_frame(s);
  EXPECT_EQ(f.lap, 0);
  EXPECT_EQ(f.lapTime, 0.0);
  EXPECT_FALSE(f.bestLapTime);
  EXPECT_FALSE(f.lastLapTime);
  EXPECT_EQ(f.sessionTime, 200.0);

  const auto session = fh6_build_session(s);
  EXPECT_EQ(session.sessionType, SessionType::LonePractice);
  EXPECT_EQ(session.track.name, "Forza Horizon 6 Free Drive");
  EXPECT_EQ(session.track.displayName, "Forza Horizon 6 Free Drive");
  EXPECT_EQ(session.lapsCompleted, 0);

  auto standings = fh6_build_standings(s, 1);
  ASSERT_FALSE(standings);
  EXPECT_EQ(standings.error(),
            BridgeError::feature_unavailable("Standings are unavailable during FH6 Free Drive"));
  EXPECT_EQ(fh6_build_extras(s).payload.index(), 4u);
  EXPECT_EQ(std::get<GenericExtras>(fh6_build_extras(s).payload).data.at("freeDrive"), "true");
}

TEST(Fh6Translate, EventSessionStandingsAndPlayer) {
  auto s = event_sample();
  const auto session = fh6_build_session(s);
  EXPECT_EQ(session.sessionType, SessionType::Race);
  EXPECT_EQ(session.sessionState, SessionState::Racing);
  EXPECT_EQ(session.track.name, "Forza Horizon 6 Event");
  // The current lap is unfinished, so lap 5 means 4 completed.
  EXPECT_EQ(session.lapsCompleted, 4);
  EXPECT_EQ(session.carCount, 1);
  EXPECT_TRUE(session.isActive);

  auto standings = fh6_build_standings(s, 42);
  ASSERT_TRUE(standings);
  ASSERT_EQ(standings->standings.size(), 1u);
  EXPECT_EQ(standings->standings[0].lap, 5);
  EXPECT_EQ(standings->standings[0].lapsCompleted, 4);
  EXPECT_EQ(standings->standings[0].position, 1);
  EXPECT_EQ(standings->leaderIdx, 0);
  EXPECT_EQ(standings->playerIdx, 0);
  EXPECT_EQ(standings->updatedAt, 42u);
  // The table holds only the player's car. In third place the leader is not in it, so the leader
  // index is empty, while the player index stays 0.
  s.race_position = 3;
  EXPECT_FALSE(fh6_build_standings(s, 42)->leaderIdx);
  EXPECT_EQ(fh6_build_standings(s, 42)->playerIdx, 0);

  const auto d = fh6_player_driver(s);
  EXPECT_EQ(d.id, "player");
  EXPECT_EQ(d.name, "Player");
  EXPECT_EQ(d.car.id, "2345");
  EXPECT_EQ(d.car.name, "Forza car #2345");
  EXPECT_EQ(d.car.carClass, "Class 5 / PI 800");
  EXPECT_TRUE(d.isPlayer);
}

// Tyres are ordered front left, front right, rear left, rear right. (194 - 32) * 5 / 9 gives 90 °C
// for the first, and 32 °F gives 0 for the last.
TEST(Fh6Translate, ExtendedAndExtras) {
  auto s = event_sample();
  const auto e = fh6_build_extended(s);
  // Fahrenheit from the game, Celsius in the frame.
  EXPECT_FLOAT_EQ(e.tires.frontLeft.tempInner, 90.0f);
  EXPECT_FLOAT_EQ(e.tires.frontRight.tempOuter, 80.0f);
  EXPECT_FLOAT_EQ(e.tires.rearLeft.tempAvg, 100.0f);
  EXPECT_FLOAT_EQ(e.tires.rearRight.tempAvg, 0.0f);
  // Without the long form there are no tyre temperatures. Converting the zeros as Fahrenheit would
  // report about -17.8 °C, so 0 must come out instead.
  auto short_form = s;
  short_form.long_form = false;
  short_form.tire_temp = {};
  EXPECT_EQ(fh6_build_extended(short_form).tires.frontLeft.tempAvg, 0.0f);
  EXPECT_EQ(e.tires.rearRight.pressure, 0.0f);
  // Metres become millimetres: 0.012 gives 12.
  EXPECT_EQ(e.suspensionTravel[0], 12.0f);
  // The order is lateral, longitudinal, vertical, not the order of the sample's acceleration.
  EXPECT_EQ(e.gForces, (std::array<float, 3>{1.0f, -2.0f, 0.5f}));
  EXPECT_FALSE(e.brakeBias);

  const auto extras = fh6_build_extras(s);
  const auto& data = std::get<GenericExtras>(extras.payload).data;
  EXPECT_EQ(data.size(), 8u);
  EXPECT_EQ(data.at("tireSlipRatio"), "0.1,0.25,0,1");
  EXPECT_EQ(data.at("freeDrive"), "false");
  EXPECT_EQ(data.at("isRaceOn"), "true");
}

// The text is plain decimal without an exponent, however small or large the value, and uses the
// short digits rather than the exact stored value: the float nearest 3e10 is really 30000001024,
// yet prints as 30000000000. NaN and the infinities have fixed spellings.
TEST(Fh6Translate, FloatText) {
  struct Case {
    float value;
    const char* text;
  };
  const float inf = std::numeric_limits<float>::infinity();
  for (const Case c : {Case{1.0f, "1"}, Case{0.5f, "0.5"}, Case{0.0f, "0"}, Case{0.1f, "0.1"},
                       Case{-2.25f, "-2.25"}, Case{1234.5f, "1234.5"}, Case{1e-7f, "0.0000001"},
                       Case{3e10f, "30000000000"}, Case{16777216.0f, "16777216"},
                       Case{std::numeric_limits<float>::quiet_NaN(), "NaN"}, Case{inf, "inf"},
                       Case{-inf, "-inf"}}) {
    EXPECT_EQ(fh6_float_text(c.value), c.text);
  }
}

}  // namespace
