// One snapshot translated into the bridge's records: the frame, the extended telemetry, the
// session, the standings, the drivers and the extras, with the edge cases of each table.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "sim_bridge/adapters/rfactor2/rf2_translate.hpp"

namespace {

using namespace sim_bridge;
using namespace sim_bridge::rf2;

// Holds editable copies of the three game buffers. A test changes them in place and calls
// snapshot() again for the new state. Scoring and telemetry cars are separate lists joined by id,
// so adding a car to one list alone makes the half-missing cases.
struct Builder {
  Rf2TelemetryCopy telemetry;
  Rf2ScoringCopy scoring;
  Rf2ExtendedCopy extended;

  // References handed out stay valid while a test adds cars.
  Builder() {
    // A reference from car() or tel() points into the vector. Beyond 16 cars a push_back could
    // reallocate and leave earlier references dangling, and clear() ends them at once.
    telemetry.cars.reserve(16);
    scoring.cars.reserve(16);
  }

  Rf2CarScoring& car(std::int32_t id, std::uint8_t place = 1, bool player = false) {
    Rf2CarScoring c;
    c.id = id;
    c.place = place;
    c.is_player = player ? 1 : 0;
    c.driver_name = "Driver " + std::to_string(id);
    // The value 2 stands for a normal counted lap in these tests. The frame test sets it to 0 and
    // then expects lapInvalid.
    c.count_lap_and_time = 2;
    scoring.cars.push_back(c);
    return scoring.cars.back();
  }
  Rf2CarTelemetry& tel(std::int32_t id) {
    Rf2CarTelemetry t;
    t.id = id;
    telemetry.cars.push_back(t);
    return telemetry.cars.back();
  }
  // Copies the buffers into shared constant objects, so later edits to the builder do not reach a
  // snapshot taken earlier. Starting from empty() leaves whatever else the snapshot carries at its
  // empty value.
  Rf2Snapshot snapshot() const {
    Rf2Snapshot s = Rf2Snapshot::empty();
    s.telemetry = std::make_shared<const Rf2TelemetryCopy>(telemetry);
    s.scoring = std::make_shared<const Rf2ScoringCopy>(scoring);
    s.extended = std::make_shared<const Rf2ExtendedCopy>(extended);
    return s;
  }
};

TEST(Rf2Frame, ThePlayersCarsFillTheFrame) {
  Builder b;
  // The frame's clock comes from the session and not from the car's elapsed_time of 130: 123.456 s
  // becomes 123456 ms.
  b.scoring.session.current_et = 123.456;
  b.scoring.session.lap_dist = 4000.0;
  b.scoring.session.yellow_flag_state = 1;
  b.car(3, 2);
  auto& p = b.car(7, 1, true);
  // Car 8 has no telemetry entry, so choosing it would also leave speed, rpm and lap at zero
  // below.
  b.car(8, 3, true);  // a second car flagged as the player's: the first one wins
  p.best_lap = 100.0;
  p.last_lap = 101.5;
  p.lap_dist = 1000.0;
  p.in_pits = 0;
  p.count_lap_and_time = 0;
  auto& t = b.tel(7);
  // The speed is the length of the vector: sqrt(9 + 0 + 16) = 5 m/s, which is 18 km/h.
  t.local_velocity = {3.0, 0.0, -4.0};
  t.engine_rpm = 7000.0;
  t.engine_max_rpm = 8000.0;
  t.gear = -1;
  t.throttle = 0.5;
  t.brake = 0.25;
  t.clutch = 0.125;
  t.steering = -0.75;
  t.fuel = 40.0;
  t.fuel_capacity = 100.0;
  t.lap_number = 4;
  // The lap time is elapsed time less the lap's start, 130 - 100 = 30 s.
  t.elapsed_time = 130.0;
  t.lap_start_et = 100.0;
  t.position = {10.0, 2.0, -20.0};
  t.local_accel = {9.81, 0.0, -19.62};
  t.ori_row3_x = 1.0;
  t.ori_row3_z = 0.0;
  t.speed_limiter = 1;
  // The top bit is the pit-lane mark and the low bits hold the sector. The constant does not fit a
  // positive int32, hence the cast from unsigned.
  t.current_sector = static_cast<std::int32_t>(0x8000'0001u);
  // The two aids get different values so that a mix-up of absActive and tcActive would show.
  b.extended.anti_lock_brakes = 1;
  b.extended.traction_control = 0;

  const TelemetryFrame f = rf2_build_frame(b.snapshot());
  EXPECT_EQ(f.timestampMs, 123456u);
  EXPECT_DOUBLE_EQ(f.sessionTime, 123.456);
  EXPECT_FLOAT_EQ(f.speedMps, 5.0f);
  EXPECT_FLOAT_EQ(f.speedKph, 18.0f);
  EXPECT_FLOAT_EQ(f.speedMph, 5.0f * 2.23694f);
  EXPECT_EQ(f.rpm, 7000.0f);
  EXPECT_EQ(f.rpmMax, 8000.0f);
  EXPECT_EQ(f.gear, -1);
  EXPECT_EQ(f.throttle, 0.5f);
  EXPECT_EQ(f.brake, 0.25f);
  EXPECT_EQ(f.clutch, 0.125f);
  EXPECT_EQ(f.steering, -0.75f);
  EXPECT_EQ(f.fuelLiters, 40.0f);
  EXPECT_EQ(f.fuelCapacity, 100.0f);
  EXPECT_FALSE(f.fuelPerLap);
  EXPECT_EQ(f.lap, 4);
  EXPECT_DOUBLE_EQ(f.lapTime, 30.0);
  EXPECT_EQ(f.bestLapTime, 100.0);
  EXPECT_EQ(f.lastLapTime, 101.5);
  // Distance over track length, 1000 / 4000.
  EXPECT_FLOAT_EQ(f.trackPct, 0.25f);
  EXPECT_EQ(f.lapDist, 1000.0f);
  EXPECT_EQ(f.trackLength, 4000.0f);
  // The best lap is scaled to the distance covered: 100 s * 0.25 = 25 s, and 30 s on the clock is
  // 5 s slower than that.
  EXPECT_FLOAT_EQ(*f.lapDeltaBest, 5.0f);
  EXPECT_EQ(f.worldX, 10.0f);
  // The game's second coordinate is height. The frame puts height in worldZ and the game's z in
  // worldY, so (10, 2, -20) becomes (10, -20, 2).
  EXPECT_EQ(f.worldY, -20.0f);
  EXPECT_EQ(f.worldZ, 2.0f);
  // +x is the car's left and -z its front: 1 g to the left, 2 g forward.
  EXPECT_FLOAT_EQ(f.latG, -1.0f);
  // Accelerations are divided by 9.81 and change sign: -19.62 on z gives +2 g, and 9.81 on x gives
  // -1 g.
  EXPECT_FLOAT_EQ(f.lonG, 2.0f);
  EXPECT_FLOAT_EQ(*f.yawNorth, static_cast<float>(std::numbers::pi / 2));
  // The pit-lane bit alone puts the car in the pits, not on pit road.
  EXPECT_FALSE(f.onPitRoad);
  EXPECT_TRUE(f.inPits);
  EXPECT_TRUE(f.absActive);
  EXPECT_FALSE(f.tcActive);
  EXPECT_TRUE(f.yellowFlag);
  EXPECT_TRUE(f.pitLimiter);
  EXPECT_TRUE(f.lapInvalid);
  EXPECT_FALSE(f.replayFrame);
  EXPECT_FALSE(f.drsActive);
  EXPECT_TRUE(f.nearbyCars.empty());
}

TEST(Rf2Frame, MissingCarsZeroTrackLengthAndNegativeTime) {
  Builder b;
  // A negative session time must be clamped to 0 before it becomes an unsigned millisecond count,
  // where it could not be represented.
  b.scoring.session.current_et = -1.0;
  // With no track length there is nothing to divide 500 m by, so trackPct must fall back to 0
  // instead of infinity.
  b.scoring.session.lap_dist = 0.0;
  auto& p = b.car(7, 1, true);
  p.best_lap = 90.0;
  p.lap_dist = 500.0;
  // This is the opposite of the first test: the scoring flag is set and the pit-lane bit is not.
  // It must set both onPitRoad and inPits.
  p.in_pits = 1;
  auto& t = b.tel(7);
  t.elapsed_time = 20.0;
  t.lap_start_et = 10.0;
  TelemetryFrame f = rf2_build_frame(b.snapshot());
  EXPECT_EQ(f.timestampMs, 0u);
  EXPECT_EQ(f.trackPct, 0.0f);
  // With trackPct at 0 the expected share of the best lap is 90 * 0 = 0, which leaves 20 - 10 = 10
  // s.
  EXPECT_FLOAT_EQ(*f.lapDeltaBest, 10.0f);  // lapTime itself
  EXPECT_TRUE(f.onPitRoad);
  EXPECT_TRUE(f.inPits);

  // A scoring player without a telemetry car: the car's values stay at zero.
  b.telemetry.cars.clear();
  f = rf2_build_frame(b.snapshot());
  EXPECT_EQ(f.lap, 0);
  EXPECT_EQ(f.lapTime, 0.0);
  // Position and heading are optional, so a missing car leaves them unset, while plain numbers
  // such as lap read 0.
  EXPECT_FALSE(f.worldZ);
  EXPECT_FALSE(f.yawNorth);
  EXPECT_TRUE(f.inPits);  // as onPitRoad
  // Lap records come from the scoring car and survive the loss of telemetry.
  EXPECT_EQ(f.bestLapTime, 90.0);

  // No player at all: the telemetry search looks for id -1.
  b.scoring.cars.clear();
  b.car(3);
  // An entry with id -1 makes the fallback visible: its lap number 9 reaches the frame although no
  // scoring car is the player.
  b.tel(-1).lap_number = 9;
  f = rf2_build_frame(b.snapshot());
  EXPECT_EQ(f.lap, 9);
  EXPECT_EQ(f.lapDist, 0.0f);
  EXPECT_FALSE(f.bestLapTime);
  // Without a best lap there is nothing to compare with, so the delta is unset and not 0.
  EXPECT_FALSE(f.lapDeltaBest);
  EXPECT_FALSE(f.onPitRoad);
  EXPECT_FALSE(f.lapInvalid);
  EXPECT_EQ(rf2_build_frame(Rf2Snapshot::empty()), TelemetryFrame{});
}

// The game publishes the tread left on each tyre; wear is the worn fraction.
TEST(Rf2Extended, WearIsTheWornFractionOfTheTreadLeft) {
  struct Case {
    double tread_left;
    float wear;
  };
  // The expected wear is one minus the tread left, for example 1 - 0.984 = 0.016. The ends 1.0 and
  // 0.0 show that a new tyre reads 0 and a bald one 1.
  for (const Case c : {Case{1.0, 0.0f}, Case{0.984, 0.016f}, Case{0.5, 0.5f}, Case{0.0, 1.0f}}) {
    Builder b;
    b.car(7, 1, true);
    auto& t = b.tel(7);
    for (std::size_t w = 0; w < 4; ++w) t.wheels[w].wear = c.tread_left;
    const ExtendedTelemetry x = rf2_build_extended(b.snapshot());
    for (const TireCorner* corner :
         {&x.tires.frontLeft, &x.tires.frontRight, &x.tires.rearLeft, &x.tires.rearRight}) {
      // The subtraction and the narrowing to float both round, so exact equality would be too
      // strict here.
      EXPECT_NEAR(corner->wear, c.wear, 1e-6) << c.tread_left;
    }
  }
}

TEST(Rf2Extended, TyresBrakesSuspensionAndTheInnerEdgeOfEachSide) {
  Builder b;
  b.car(7, 1, true);
  auto& t = b.tel(7);
  t.front_compound_name = "Soft";
  // The front and rear names differ so that the test can see which axle each corner reads. An
  // empty name must come out as an unset compound, not as an empty string.
  t.rear_compound_name = "";
  for (std::size_t w = 0; w < 4; ++w) {
    // Tyre temperatures arrive in kelvin and leave in Celsius: 373.15 - 273.15 = 100. Three
    // different values also reveal swapped edges.
    t.wheels[w].temperature = {373.15, 363.15, 353.15};
    // Adding the wheel index makes each wheel recognisable. The rear left tyre expects 172, so it
    // is wheel 2 in the order front left, front right, rear left, rear right.
    t.wheels[w].pressure = 170.0 + w;
    t.wheels[w].wear = 0.9;
    t.wheels[w].brake_temp = 400.0 + w;
    t.wheels[w].suspension_deflection = 0.01 * (w + 1);
  }
  t.front_ride_height = 0.05;
  t.rear_ride_height = 0.07;
  t.water_temp = 90.0;
  t.oil_temp = 110.0;
  t.local_accel = {0.0, 19.62, 0.0};
  const ExtendedTelemetry x = rf2_build_extended(b.snapshot());
  // Left, centre, right seen from behind: on the right wheels the left edge is the inner one, on
  // the left wheels the outer one.
  EXPECT_FLOAT_EQ(x.tires.frontRight.tempInner, 100.0f);
  EXPECT_FLOAT_EQ(x.tires.frontRight.tempMiddle, 90.0f);
  EXPECT_FLOAT_EQ(x.tires.frontRight.tempOuter, 80.0f);
  EXPECT_FLOAT_EQ(x.tires.rearRight.tempInner, 100.0f);
  EXPECT_FLOAT_EQ(x.tires.frontLeft.tempInner, 80.0f);
  EXPECT_FLOAT_EQ(x.tires.frontLeft.tempOuter, 100.0f);
  EXPECT_FLOAT_EQ(x.tires.rearLeft.tempOuter, 100.0f);
  EXPECT_FLOAT_EQ(x.tires.frontLeft.tempAvg, 90.0f);
  EXPECT_EQ(x.tires.rearLeft.pressure, 172.0f);
  EXPECT_FLOAT_EQ(x.tires.frontLeft.wear, 0.1f);
  EXPECT_EQ(x.tires.frontRight.compound, "Soft");
  EXPECT_FALSE(x.tires.rearRight.compound);
  // Brake temperatures pass through without the kelvin shift that the tyres get, and so do water
  // and oil below.
  EXPECT_EQ(x.brakeTemps, (std::array<float, 4>{400.f, 401.f, 402.f, 403.f}));
  // Wheel 2 has 0.01 * 3 = 0.03 m of deflection, reported as 30 mm. The ride heights are scaled by
  // 1000 in the same way.
  EXPECT_FLOAT_EQ(x.suspensionTravel[2], 30.0f);
  EXPECT_FLOAT_EQ(x.rideHeightFront, 50.0f);
  EXPECT_FLOAT_EQ(x.rideHeightRear, 70.0f);
  EXPECT_EQ(x.waterTemp, 90.0f);
  EXPECT_EQ(x.oilTemp, 110.0f);
  EXPECT_EQ(x.oilPressure, 0.0f);
  // The vertical axis comes last in gForces: 19.62 on the game's y is 2 g at index 2.
  EXPECT_FLOAT_EQ(x.gForces[2], 2.0f);
  EXPECT_EQ(x.damage, (std::array<float, 5>{}));
  EXPECT_FALSE(x.brakeBias);
  EXPECT_FALSE(x.setupName);

  // The scoring player is still there, but tyres and forces are read from telemetry, so they fall
  // back to their defaults.
  b.telemetry.cars.clear();
  const ExtendedTelemetry none = rf2_build_extended(b.snapshot());
  EXPECT_EQ(none.tires, TireData{});
  EXPECT_EQ(none.gForces, (std::array<float, 3>{}));
}

TEST(Rf2Session, SessionNumbersPhasesAndFlags) {
  struct Type {
    std::int32_t number;
    SessionType type;
  };
  // The rows sit on the edges of the ranges: 1 to 4 is practice, 5 to 8 qualifying and 10 to 13
  // race. Numbers past either end must give Unknown.
  for (const Type c : {Type{0, SessionType::OfflineTesting}, Type{1, SessionType::Practice},
                       Type{4, SessionType::Practice}, Type{5, SessionType::Qualify},
                       Type{8, SessionType::Qualify}, Type{9, SessionType::Warmup},
                       Type{10, SessionType::Race}, Type{13, SessionType::Race},
                       Type{14, SessionType::Unknown}, Type{-1, SessionType::Unknown}}) {
    EXPECT_EQ(rf2_session_type(c.number), c.type) << c.number;
  }
  struct Phase {
    std::uint8_t phase;
    SessionState state;
  };
  for (const Phase c : {Phase{0, SessionState::GetInCar}, Phase{2, SessionState::Warmup},
                        Phase{3, SessionState::ParadeLaps}, Phase{6, SessionState::Racing},
                        Phase{7, SessionState::Cooldown}, Phase{8, SessionState::Checkered},
                        Phase{9, SessionState::Invalid}, Phase{12, SessionState::Invalid}}) {
    EXPECT_EQ(rf2_session_state(c.phase), c.state) << int(c.phase);
  }

  struct Flag {
    std::int8_t yellow;
    std::uint8_t player_flag;
    std::int8_t finish;
    bool player;
    FlagState want;
  };
  // The rows fix the precedence. A finished player shows Checkered even with flag 6 set, flag 6
  // shows Blue even when the session state 7 would give Red, and the session state counts after
  // those. A player flag of 2 gives None instead of Green.
  for (const Flag c :
       {Flag{-1, 0, 0, true, FlagState::Green}, Flag{0, 0, 0, false, FlagState::Green},
        Flag{3, 0, 0, true, FlagState::FullCourseYellow}, Flag{7, 0, 0, true, FlagState::Red},
        Flag{7, 6, 0, true, FlagState::Blue}, Flag{7, 6, 1, true, FlagState::Checkered},
        Flag{0, 2, 0, true, FlagState::None}}) {
    Builder b;
    b.scoring.session.yellow_flag_state = c.yellow;
    // Without a player the flag has to come from the session alone.
    if (c.player) {
      auto& p = b.car(1, 1, true);
      p.flag = c.player_flag;
      p.finish_status = c.finish;
    }
    EXPECT_EQ(rf2_build_session(b.snapshot()).flag, c.want)
        << int(c.yellow) << " " << int(c.player_flag) << " " << int(c.finish);
  }
}

TEST(Rf2Session, TrackWeatherTimeAndLaps) {
  Builder b;
  // The reference edits the builder in place, so both halves of the test use the same session and
  // differ by the fields set again below.
  Rf2Session& s = b.scoring.session;
  // The name is split at the parenthesis into name and config, while track.id keeps the whole
  // text.
  s.track_name = "Spa (GP)";
  s.session = 10;
  s.game_phase = 5;
  s.lap_dist = 7004.0;
  s.ambient_temp = 18.0;
  s.track_temp = 25.0;
  s.wind = {3.0, 0.0, -4.0};
  s.raining = 0.5;
  s.avg_path_wetness = 0.2;
  s.end_et = 600.0;
  s.current_et = 100.0;
  s.max_laps = 12;
  s.in_realtime = 1;
  b.car(4, 1, true).total_laps = 3;
  b.car(5, 2);
  SessionInfo info = rf2_build_session(b.snapshot());
  EXPECT_FALSE(info.sessionId);
  EXPECT_EQ(info.sessionType, SessionType::Race);
  EXPECT_EQ(info.sessionState, SessionState::Racing);
  EXPECT_EQ(info.track.id, "Spa (GP)");
  EXPECT_EQ(info.track.name, "Spa");
  EXPECT_EQ(info.track.config, "GP");
  EXPECT_EQ(info.track.displayName, "Spa - GP");
  EXPECT_EQ(info.track.length, 7004.0f);
  EXPECT_EQ(info.weather.ambientTemp, 18.0f);
  EXPECT_EQ(info.weather.trackTemp, 25.0f);
  EXPECT_FLOAT_EQ(info.weather.windSpeed, 5.0f);
  // The direction is atan2(x, z) in degrees, about 143.13 for (3, -4). The order of the arguments
  // matters, since swapping them gives another angle.
  EXPECT_FLOAT_EQ(info.weather.windDirection,
                  static_cast<float>(std::atan2(3.0, -4.0) * 57.29577951308232));
  EXPECT_EQ(info.weather.rain, 0.5f);
  EXPECT_EQ(info.weather.trackWetness, 0.2f);
  EXPECT_TRUE(info.weather.isWet);
  // The end less the current time, 600 - 100.
  EXPECT_EQ(info.timeRemaining, 500.0);
  EXPECT_EQ(info.lapsTotal, 12);
  // Laps completed are those of the player's car, so they drop to 0 below once the cars are
  // cleared.
  EXPECT_EQ(info.lapsCompleted, 3);
  EXPECT_EQ(info.carCount, 2);
  EXPECT_TRUE(info.isActive);

  s.track_name = "";
  s.wind = {0.0, 0.0, 0.005};
  s.end_et = 600.0;
  // The clock is now 50 s past the end. The remaining time must become unset, not -50.
  s.current_et = 650.0;
  // A lap limit of 0 means no limit, so lapsTotal is unset.
  s.max_laps = 0;
  b.scoring.cars.clear();
  info = rf2_build_session(b.snapshot());
  EXPECT_FALSE(info.track.id);
  EXPECT_EQ(info.track.displayName, "");
  EXPECT_FLOAT_EQ(info.weather.windSpeed, 0.005f);
  EXPECT_EQ(info.weather.windDirection, 0.0f);
  EXPECT_FALSE(info.timeRemaining);
  EXPECT_FALSE(info.lapsTotal);
  EXPECT_EQ(info.lapsCompleted, 0);
  s.end_et = 0.0;
  EXPECT_FALSE(rf2_build_session(b.snapshot()).timeRemaining);
  EXPECT_EQ(rf2_default_session(), SessionInfo{});
}

TEST(Rf2Standings, RaceOrderGapsLeaderAndPlayer) {
  Builder b;
  b.scoring.session.lap_dist = 2000.0;
  auto& a = b.car(11, 2);
  auto& lead = b.car(12, 1, true);
  // Cars 11 and 13 share place 2. The sort must keep their buffer order, so 11 comes before 13.
  auto& c = b.car(13, 2);
  // The game gives each car the gap to the one ahead. A row's gapBehind is therefore taken from
  // the next row: the leader gets 1.5 from car 11, car 11 gets 2.5 from car 13, and the last row
  // has none.
  a.time_behind_next = 1.5;
  lead.time_behind_next = 0.0;
  c.time_behind_next = 2.5;
  a.lap_dist = 500.0;
  a.last_lap = 80.0;
  // A lap time of 0 means that no lap was set and must come out as unset.
  a.best_lap = 0.0;
  a.est_lap_time = 81.0;
  a.time_behind_leader = 1.5;
  a.num_pitstops = 2;
  a.in_pits = 1;
  c.finish_status = 3;
  auto& lead_tel = b.tel(12);
  lead_tel.local_velocity = {0.0, 0.0, -50.0};
  lead_tel.front_compound_index = 2;
  const Standings s = rf2_build_standings(b.snapshot(), 1234);
  ASSERT_EQ(s.standings.size(), 3u);
  EXPECT_EQ(s.standings[0].carIdx, 12);
  EXPECT_EQ(s.standings[1].carIdx, 11);
  EXPECT_EQ(s.standings[2].carIdx, 13);
  EXPECT_EQ(s.standings[0].gapBehind, 1.5);
  EXPECT_EQ(s.standings[1].gapBehind, 2.5);
  EXPECT_FALSE(s.standings[2].gapBehind);
  EXPECT_EQ(s.leaderIdx, 12);
  EXPECT_EQ(s.playerIdx, 12);
  EXPECT_EQ(s.updatedAt, 1234u);
  const DriverStanding& sa = s.standings[1];
  EXPECT_EQ(sa.driverId, "11");
  EXPECT_EQ(sa.position, 2);
  EXPECT_EQ(sa.lastLapTime, 80.0);
  EXPECT_FALSE(sa.bestLapTime);
  EXPECT_EQ(sa.gapToLeader, 1.5);
  EXPECT_EQ(sa.estTime, 81.0);
  EXPECT_FLOAT_EQ(sa.trackPct, 0.25f);
  EXPECT_TRUE(sa.inPits);
  // A car in the pits does not count as on track.
  EXPECT_FALSE(sa.onTrack);
  EXPECT_EQ(sa.pitStops, 2);
  // A car without a telemetry car: no speed, no compound.
  EXPECT_EQ(sa.speed, 0.0f);
  EXPECT_FALSE(sa.tireCompound);
  EXPECT_EQ(s.standings[0].speed, 50.0f);
  EXPECT_EQ(s.standings[0].tireCompound, 2);
  EXPECT_TRUE(s.standings[2].dsq);
  // Drivers stay in buffer order.
  ASSERT_EQ(s.drivers.size(), 3u);
  EXPECT_EQ(s.drivers[0].carIdx, 11);

  // The leader is the car in place 1, not the first row after sorting, so with everyone in place 3
  // there is none. A missing leader is unset, but a missing player is -1.
  for (auto& car : b.scoring.cars) car.place = 3;
  b.scoring.cars[1].is_player = 0;
  const Standings none = rf2_build_standings(b.snapshot(), 1);
  EXPECT_FALSE(none.leaderIdx);
  EXPECT_EQ(none.playerIdx, -1);
}

TEST(Rf2Drivers, WhoDrivesEachCar) {
  Builder b;
  // This refers to the car inside the builder, so the change of id further down also reaches the
  // snapshots taken there.
  auto& c = b.car(17, 1, true);
  c.vehicle_name = "Pacefold GT";
  c.vehicle_class = "";
  c.pit_group = "";
  c.control = kControlPlayer;
  const Driver d = rf2_build_driver(c);
  EXPECT_EQ(d.id, "17");
  EXPECT_EQ(d.name, "Driver 17");
  EXPECT_EQ(d.carIdx, 17);
  // An empty pit group stays an empty team name, while an empty class becomes unset.
  EXPECT_EQ(d.team, "");
  EXPECT_EQ(d.car.id, "Pacefold GT");
  EXPECT_EQ(d.car.name, "Pacefold GT");
  EXPECT_FALSE(d.car.carClass);
  EXPECT_TRUE(d.isPlayer);
  EXPECT_FALSE(d.isAi);
  ASSERT_TRUE(d.meta);
  EXPECT_EQ(std::get<RF2DriverMeta>(d.meta->payload).vehicleName, "Pacefold GT");

  // Control 1 is the local AI; a remote human (2) and a replay (3) are not.
  struct Case {
    std::int8_t control;
    bool ai;
  };
  for (const Case k :
       {Case{-1, false}, Case{0, false}, Case{1, true}, Case{2, false}, Case{3, false}}) {
    c.control = k.control;
    EXPECT_EQ(rf2_build_driver(c).isAi, k.ai) << int(k.control);
  }

  // Here -1 is an ordinary id to look up and must find this car, not be taken for "no car".
  c.id = -1;
  EXPECT_EQ(rf2_driver_by_id(b.snapshot(), -1).id, "-1");
  const Driver unknown = rf2_driver_by_id(b.snapshot(), 99);
  EXPECT_EQ(unknown, rf2_empty_driver());
  // The empty driver has carIdx 0, which a real car may also have, so the index alone does not
  // tell that the lookup failed.
  EXPECT_EQ(unknown.carIdx, 0);
}

TEST(Rf2Extras, SectorsFromThePlayersTimes) {
  Builder b;
  auto& p = b.car(7, 1, true);
  // Zero means that the sector is not finished on the current lap, so the last lap's splits are
  // used instead.
  p.cur_sector1 = 0.0;
  p.cur_sector2 = 0.0;
  p.last_sector1 = 31.2;
  // Sector 2 is stored as the time from the start of the lap. Its own time is 65.0 - 31.2 = 33.8,
  // and sector 3 is the lap less this split, 98.7 - 65.0.
  p.last_sector2 = 65.0;
  p.last_lap = 98.7;
  p.best_sector1 = 30.0;
  p.best_sector2 = 63.0;
  p.best_lap = 96.0;
  p.control = kControlReplay;
  // The pit-lane bit must be masked off before the sector is read. The rest is 2, counted from 0,
  // so the result is sector 3.
  b.tel(7).current_sector = static_cast<std::int32_t>(0x8000'0002u);
  b.extended.auto_clutch = 1;
  RF2Extras x = rf2_build_extras(b.snapshot());
  EXPECT_EQ(x.currentSector, 3);
  EXPECT_DOUBLE_EQ(*x.sector1Time, 31.2);
  EXPECT_DOUBLE_EQ(*x.sector2Time, 33.8);
  EXPECT_DOUBLE_EQ(*x.sector3Time, 98.7 - 65.0);
  EXPECT_DOUBLE_EQ(*x.sector1Best, 30.0);
  EXPECT_DOUBLE_EQ(*x.sector2Best, 33.0);
  EXPECT_DOUBLE_EQ(*x.sector3Best, 33.0);
  EXPECT_TRUE(x.antiStallActive);
  EXPECT_TRUE(x.isReplay);

  p.cur_sector1 = 29.0;
  // Now both current splits exist and win over the last lap: 61 - 29 = 32.
  p.cur_sector2 = 61.0;
  x = rf2_build_extras(b.snapshot());
  EXPECT_DOUBLE_EQ(*x.sector1Time, 29.0);
  EXPECT_DOUBLE_EQ(*x.sector2Time, 32.0);

  b.telemetry.cars.clear();
  b.scoring.cars.clear();
  x = rf2_build_extras(b.snapshot());
  // Without cars the raw sector 0 still becomes 1, whereas the default extras hold 0.
  EXPECT_EQ(x.currentSector, 1);
  EXPECT_FALSE(x.sector1Time);
  EXPECT_FALSE(x.sector3Best);
  EXPECT_FALSE(x.isReplay);
  EXPECT_EQ(rf2_default_extras().currentSector, 0);
}

}  // namespace
