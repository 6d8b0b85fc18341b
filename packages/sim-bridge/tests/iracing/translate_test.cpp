// Frames, extended telemetry, session, extras, standings and the camera reports of single
// snapshots, as tables of the cases that decide each rule.
#include <gtest/gtest.h>

#include <cmath>

#include "iracing_test_support.hpp"

namespace {

using namespace iracing_test;
namespace sb = sim_bridge;

// Extends the scripted variable table with the optional channels that the frame, extended, session
// and extras tests set. The declared type matters as much as the name: dcABS is a float and
// dcTractionControl an int, so both kinds of level get read. For tyres it adds left-front channels
// only, and no LFwearR, which leaves the wear average with two readings.
std::vector<kit::VarSpec> frame_vars() {
  auto v = kit::iracing_scripted_vars();
  for (kit::VarSpec extra : std::vector<kit::VarSpec>{{"DRS_Status", kit::kInt},
                                                      {"YawNorth", kit::kFloat},
                                                      {"dcBrakeBias", kit::kFloat},
                                                      {"dcABS", kit::kFloat},
                                                      {"dcTractionControl", kit::kInt},
                                                      {"LFtempCL", kit::kFloat},
                                                      {"LFtempCM", kit::kFloat},
                                                      {"LFtempCR", kit::kFloat},
                                                      {"LFwearL", kit::kFloat},
                                                      {"LFwearM", kit::kFloat},
                                                      {"LFshockDefl", kit::kFloat},
                                                      {"OilPress", kit::kFloat},
                                                      {"LapDeltaToSessionBestLap_DD", kit::kDouble},
                                                      {"TrackWetness", kit::kInt},
                                                      {"RelativeHumidity", kit::kFloat},
                                                      {"WindDir", kit::kFloat},
                                                      {"AirPressure", kit::kFloat},
                                                      {"PitSvFlags", kit::kBitField}}) {
    v.push_back(extra);
  }
  return v;
}

// Shared session document whose odd values each decide a rule. Car 0 is a pace car by its screen
// name only, car 1 has a quoted number and a blank class name, and car 2 lacks a rating and
// colours. Official appears twice with opposite values, and the red line is a real while the fuel
// capacity is an integer. Changing one value can empty the point of several tests.
constexpr const char* kYaml =
    "---\nWeekendInfo:\n TrackID: 17\n TrackLength: 4.00 km\n TrackDisplayName: Circuit X\n"
    " TrackConfigName: GP\n TrackCity: Town\n TrackCountry: Land\n Official: 0\n"
    " WeekendOptions:\n  IncidentLimit: \"17\"\n  Official: 1\n"
    "SessionInfo:\n Sessions:\n - SessionNum: 0\n   SessionName: Lone Qualify\n"
    "DriverInfo:\n DriverCarIdx: 1\n DriverCarRedLine: 8000.5\n DriverCarFuelMaxLtr: 110\n"
    " Drivers:\n"
    " - CarIdx: 0\n   UserName: Pace\n   CarScreenName: Safety Car\n   CarIsPaceCar: 0\n"
    " - CarIdx: 1\n   UserName: Me\n   CarNumber: \"007\"\n   CarScreenName: GT3 Car\n"
    "   CarClassShortName: '  '\n   CarScreenNameShort: ' GT3 '\n   CarClassColor: 0xffda59\n"
    "   IRating: 2345\n   LicSubLevel: 349\n   LicString: A 3.49\n   LicColor: '0xFFDA59'\n"
    "   ClubName: '  '\n   TeamName: ''\n"
    " - CarIdx: 2\n   UserName: You\n   CarNumber: 12a\n   CarScreenName: GT3 Car\n"
    "   CarClassShortName: GT3\n"
    "CameraInfo:\n Groups:\n - GroupNum: 3\n   GroupName: TV1\n";

// The game's Clutch runs 0 disengaged to 1 fully engaged; the frame's the other way. Its
// push-to-pass status comes as an int (2 and up active) or, in recorded files, as a bool.
TEST(IRacingFrame, ClutchAndPushToPassAsTheGamePublishesThem) {
  struct Case {
    float clutch;
    std::int32_t p2p_type;
    std::int32_t p2p;
    float frame_clutch;
    bool active;
  };
  // The status value 1 appears under both types with opposite results: as an int it is below the
  // active threshold of 2, as a bool it is simply true. The reader must therefore look at the
  // declared type before comparing.
  for (const auto& c : std::vector<Case>{{1.0f, kit::kInt, 2, 0.0f, true},
                                         {0.0f, kit::kInt, 1, 1.0f, false},
                                         {0.25f, kit::kBool, 1, 0.75f, true},
                                         {1.0f, kit::kBool, 0, 0.0f, false}}) {
    SCOPED_TRACE(c.clutch);
    auto vars = kit::iracing_scripted_vars();
    // The type has to be settled before the builder is made, since the table is passed to its
    // constructor.
    vars.push_back({"P2P_Status", c.p2p_type});
    SnapshotBuilder b(vars);
    b.yaml(kYaml).set<float>("Clutch", c.clutch);
    // The setter's type follows the declared one, so the bool rows store a bool and not a
    // four-byte integer.
    if (c.p2p_type == kit::kBool) {
      b.set<bool>("P2P_Status", c.p2p != 0);
    } else {
      b.set<std::int32_t>("P2P_Status", c.p2p);
    }
    auto live = b.state();
    const auto f = ir::iracing_build_frame(live);
    EXPECT_FLOAT_EQ(f.clutch, c.frame_clutch);
    EXPECT_EQ(f.p2pActive, c.active);
  }
}

TEST(IRacingLiveState, ReplayAndCameraValuesFromEachSnapshot) {
  struct Case {
    std::int32_t speed;
    // An empty optional leaves the variable out of the table altogether, which differs from
    // publishing it as false.
    std::optional<bool> replay_playing;  // IsReplayPlaying, when the game publishes it
    float want_speed;
    bool want_playing;
  };
  // Without IsReplayPlaying the speed decides: 0 is not playing, -2 is. When the variable is
  // published its value wins, so speed 1 gives either answer.
  const std::vector<Case> cases = {
      {0, std::nullopt, 0.0f, false},
      {-2, std::nullopt, -2.0f, true},
      {1, false, 1.0f, false},  // the tape runs live at speed 1: not a replay
      {1, true, 1.0f, true},
  };
  for (const auto& c : cases) {
    std::vector<kit::VarSpec> vars = {{"ReplayPlaySpeed", kit::kInt},
                                      {"CamGroupNumber", kit::kInt}};
    if (c.replay_playing) vars.push_back({"IsReplayPlaying", kit::kBool});
    SnapshotBuilder b(vars);
    b.set<std::int32_t>("ReplayPlaySpeed", c.speed).set<std::int32_t>("CamGroupNumber", 4);
    if (c.replay_playing) b.set<bool>("IsReplayPlaying", *c.replay_playing);
    ir::IRacingLiveState live;
    // Seeds a value that take() has no source for, because ReplayFrameNum is not in this table.
    // Finding 99 afterwards shows that a missing variable leaves the earlier state alone instead
    // of resetting it.
    live.replay_frame = 99;
    live.take(b.build());
    EXPECT_EQ(live.replay_speed, c.want_speed) << c.speed;
    EXPECT_EQ(live.replay_playing, c.want_playing) << c.speed;
    EXPECT_EQ(live.camera_group, 4);
    EXPECT_EQ(live.replay_frame, 99);  // not published: kept
  }
}

// A live state that has taken no snapshot must still be accepted by the builders, which return
// plain defaults and leave optional values such as the replay frame empty.
TEST(IRacingFrame, NoSnapshotGivesTheDefaultFrame) {
  const auto f = ir::iracing_build_frame(ir::IRacingLiveState{});
  EXPECT_EQ(f, sb::TelemetryFrame{});
  EXPECT_FALSE(f.drsActive);
  EXPECT_FALSE(f.replayFrame);
  const auto x = ir::iracing_build_extended(ir::IRacingLiveState{});
  EXPECT_EQ(x.gForces, (std::array<float, 3>{0, 0, 0}));
}

// Puts one deciding value per rule into a single snapshot, so most expectations below can be
// traced to one set() call or one line of the shared document.
TEST(IRacingFrame, RulesTable) {
  SnapshotBuilder b(frame_vars());
  b.yaml(kYaml)
      .set<double>("SessionTime", 12.3456)
      .set<float>("Speed", 10.0f)
      .set<std::int32_t>("Gear", 300)
      .set<float>("SteeringWheelAngle", 3.0f)
      .set<float>("SteeringWheelAngleMax", -1.5f)
      .set<float>("LapBestLapTime", 0.0f)
      .set<float>("LapLastLapTime", 92.5f)
      .set<double>("LapDeltaToSessionBestLap_DD", -0.25)
      .set<std::int32_t>("PlayerTrackSurface", 1)
      .set<bool>("OnPitRoad", true)
      .set<std::int32_t>("DRS_Status", 2)
      .set<std::uint32_t>("SessionFlags", 0x4000)
      .set<std::uint32_t>("EngineWarnings", 0x10)
      .set<std::int32_t>("PlayerCarIdx", 1)
      .set<std::int32_t>("ReplayFrameNum", -3)
      .set<float>("LatAccel", 9.80665f)
      .set<std::uint32_t>("CarLeftRight", 1);
  auto live = b.state();
  auto f = ir::iracing_build_frame(live);
  // 12.3456 s is 12345.6 ms; the fraction is cut off, as rounding would give 12346.
  EXPECT_EQ(f.timestampMs, 12345u);
  EXPECT_FLOAT_EQ(f.speedKph, 36.0f);
  // 10 m/s times 2.237. The float comparison is tight enough that a longer factor such as 2.23694
  // would fail here.
  EXPECT_FLOAT_EQ(f.speedMph, 22.37f);
  // The gear is narrowed to eight bits, so 300 wraps to 300 - 256 = 44 instead of being clamped.
  EXPECT_EQ(f.gear, 44);
  // The angle is twice the size of the maximum, 3.0 against 1.5, so the ratio is limited to 1. The
  // negative maximum does not turn the result negative.
  EXPECT_EQ(f.steering, 1.0f);
  // A lap time of 0 means no lap has been set and leaves the field empty, while the positive last
  // lap passes through.
  EXPECT_FALSE(f.bestLapTime);
  EXPECT_EQ(f.lastLapTime, 92.5);
  EXPECT_EQ(f.lapDeltaBest, -0.25f);
  EXPECT_FALSE(f.lapDeltaOptimal);
  // The document holds the text "4.00 km"; the number is parsed out and converted to metres.
  EXPECT_EQ(f.trackLength, 4000.0f);
  EXPECT_EQ(f.rpmMax, 8000.5f);
  EXPECT_EQ(f.fuelCapacity, 0.0f);  // an integer node is not a real
  EXPECT_EQ(f.incidentLimit, 17);   // a quoted "17" is text and counts
  EXPECT_TRUE(f.inPits);
  EXPECT_TRUE(f.onPitRoad);
  EXPECT_EQ(f.drsActive, true);
  EXPECT_FALSE(f.p2pActive);
  // The single bit 0x4000 in SessionFlags is enough for a yellow, just as 0x10 in EngineWarnings
  // is enough for the pit limiter below.
  EXPECT_TRUE(f.yellowFlag);
  EXPECT_TRUE(f.pitLimiter);
  EXPECT_FALSE(f.replayFrame);  // negative replay frame
  // The acceleration was set to exactly one standard gravity in m/s², so dividing by 9.80665 gives
  // 1 g.
  EXPECT_FLOAT_EQ(f.latG, 1.0f);
  EXPECT_EQ(f.carLeftRight, 1);  // bitField passes through
  EXPECT_TRUE(f.nearbyCars.empty());

  // Steering: a max of 0 gives 0; SessionTime below 0 gives timestamp 0.
  b.set<float>("SteeringWheelAngleMax", 0.0f).set<double>("SessionTime", -5.0);
  // The builder keeps its earlier values, so this second state differs from the first only in the
  // two variables just set. The zero maximum must be caught before the division.
  f = ir::iracing_build_frame(b.state());
  EXPECT_EQ(f.steering, 0.0f);
  EXPECT_EQ(f.timestampMs, 0u);
}

// Distances come from the lap fraction times the 4000 m track. Car 3 is 0.005 - 0.99 = -0.985 of a
// lap away, which wraps to +0.015, or 60 m, and so falls outside the limit. Car 5 is at -0.0045,
// or -18 m; negative means behind.
TEST(IRacingFrame, NearbyCarsTakeTheShorterWayRoundAndStayWithin25Metres) {
  SnapshotBuilder b(frame_vars());
  b.yaml(kYaml)
      .set<std::uint32_t>("CarLeftRight", 2)
      .set<std::int32_t>("PlayerCarIdx", 1)
      .set<float>("LapDistPct", 0.99f)
      .set<float>("CarIdxLapDistPct", 0.995f, 0)  // 20 m ahead
      .set<float>("CarIdxLapDistPct", 0.99f, 1)   // the player
      .set<float>("CarIdxLapDistPct", 0.005f, 3)  // 60 m ahead across the line
      .set<float>("CarIdxLapDistPct", -1.0f, 4)
      .set<float>("CarIdxLapDistPct", 0.9855f, 5);  // 18 m behind
  // Fills the remaining slots with -1, the same value as car 4, which must not be listed. Car 2 is
  // placed half a lap away for the same reason.
  for (int i = 6; i < 64; ++i) b.set<float>("CarIdxLapDistPct", -1.0f, i);
  b.set<float>("CarIdxLapDistPct", 0.5f, 2);
  const auto f = ir::iracing_build_frame(b.state());
  // Car 5 is listed although the document names only cars 0 to 2, so the list is built from the
  // per-car array and not from the drivers. The player's own slot, at distance 0, is left out.
  ASSERT_EQ(f.nearbyCars.size(), 2u);
  EXPECT_EQ(f.nearbyCars[0].carIdx, 0);
  EXPECT_NEAR(f.nearbyCars[0].distMeters, 20.0f, 0.01f);
  EXPECT_EQ(f.nearbyCars[1].carIdx, 5);
  EXPECT_NEAR(f.nearbyCars[1].distMeters, -18.0f, 0.01f);
  // Clear (1): nothing listed.
  b.set<std::uint32_t>("CarLeftRight", 1);
  EXPECT_TRUE(ir::iracing_build_frame(b.state()).nearbyCars.empty());
}

// Covers unit conversions, averages over incomplete tyre readings, and the rounding and limits of
// the driver's adjustments.
TEST(IRacingExtended, TyresBiasAndLevels) {
  SnapshotBuilder b(frame_vars());
  b.yaml(kYaml)
      .set<float>("LFtempCL", 80.0f)
      .set<float>("LFtempCM", 0.0f)
      .set<float>("LFtempCR", 90.0f)
      .set<float>("LFwearL", 0.9f)
      .set<float>("LFwearM", 0.8f)
      .set<float>("LFshockDefl", 0.012f)
      .set<float>("OilPress", 4.5f)
      .set<float>("dcBrakeBias", 0.565f)
      .set<float>("dcABS", 2.5f)
      .set<std::int32_t>("dcTractionControl", 4)
      .set<std::int32_t>("PlayerCarIdx", 2)
      .set<std::int32_t>("CarIdxTireCompound", 2, 2);
  auto x = ir::iracing_build_extended(b.state());
  // The middle reading of 0 counts as missing: (80 + 90) / 2 = 85, where including it would give
  // about 56.7.
  EXPECT_EQ(x.tires.frontLeft.tempAvg, 85.0f);
  // On a left tyre the right-hand reading, CR, is the inner edge and CL the outer one.
  EXPECT_EQ(x.tires.frontLeft.tempInner, 90.0f);
  EXPECT_EQ(x.tires.frontLeft.tempOuter, 80.0f);
  // The variables give the tread remaining, the result gives the wear: 1 - (0.9 + 0.8) / 2 = 0.15.
  EXPECT_NEAR(x.tires.frontLeft.wear, 0.15f, 1e-6f);
  // The compound is read once from the player's slot, index 2, and appears on the other corners
  // too, although the rest of the tyre data here is left-front.
  EXPECT_EQ(x.tires.rearRight.compound, "Compound 2");
  // Metres become millimetres: 0.012 gives 12.
  EXPECT_NEAR(x.suspensionTravel[0], 12.0f, 1e-4f);
  // Scaled by 100, as from bar to kilopascal.
  EXPECT_EQ(x.oilPressure, 450.0f);
  EXPECT_NEAR(*x.brakeBias, 56.5f, 1e-4f);
  // 2.5 rounds up to 3; rounding halves to the even number would give 2.
  EXPECT_EQ(x.absLevel, 3);
  EXPECT_EQ(x.tcLevel, 4);
  EXPECT_EQ(x.brakeTemps, (std::array<float, 4>{}));
  // Bias may arrive as a fraction or as a percentage. 0.565 above is scaled to 56.5, while 57 is
  // kept, 150 is capped at 100 and -1 yields no value. Negative zero is not treated as negative,
  // so a value is still present.
  for (auto [bias, expected] : std::vector<std::pair<float, std::optional<float>>>{
           {57.0f, 57.0f}, {150.0f, 100.0f}, {-1.0f, std::nullopt}, {-0.0f, -0.0f}}) {
    b.set<float>("dcBrakeBias", bias);
    EXPECT_EQ(ir::iracing_build_extended(b.state()).brakeBias, expected) << bias;
  }
  // A negative compound index means unknown, so the field is left empty instead of reading
  // "Compound -1".
  b.set<std::int32_t>("CarIdxTireCompound", -1, 2);
  EXPECT_FALSE(ir::iracing_build_extended(b.state()).tires.frontLeft.compound);
}

// Names match by keyword without regard to case, and the order of the checks matters: "lone
// practice" is Practice and "Lone Qualify" is Qualify, so "Lone" may decide only when neither word
// is found.
TEST(IRacingSession, TypeTable) {
  const std::vector<std::pair<std::string, sb::SessionType>> cases = {
      {"RACE", sb::SessionType::Race},
      {"Lone Qualify", sb::SessionType::Qualify},
      {"Open Practice", sb::SessionType::Practice},
      {"lone practice", sb::SessionType::Practice},
      {"Time Trial", sb::SessionType::TimeTrial},
      {"Offline Testing", sb::SessionType::OfflineTesting},
      {"Warmup", sb::SessionType::Warmup},
      {"Lone", sb::SessionType::LonePractice},
      {"Heat 1", sb::SessionType::Unknown},
  };
  for (const auto& [name, type] : cases) {
    SnapshotBuilder b;
    b.yaml("SessionInfo:\n Sessions:\n - SessionName: " + name + "\n");
    EXPECT_EQ(ir::iracing_build_session(b.state()).sessionType, type) << name;
  }
  // Only one session is listed, so number 5 finds nothing. The result is Unknown, not a fallback
  // to the one race session.
  SnapshotBuilder b;
  b.yaml("SessionInfo:\n Sessions:\n - SessionName: RACE\n").set<std::int32_t>("SessionNum", 5);
  EXPECT_EQ(ir::iracing_build_session(b.state()).sessionType, sb::SessionType::Unknown);
}

TEST(IRacingSession, FlagPriorityTable) {
  // SessionFlags read as an integer: the scripted table has it as bitField, so use an int here.
  std::vector<kit::VarSpec> vars = {{"SessionFlags", kit::kInt}};
  // Most rows set two bits to show which wins: 0x0005 holds 0x1 and 0x4 and gives Checkered,
  // 0x0018 holds 0x10 and 0x8 and gives Red over Yellow, 0x0820 gives Blue over Black. The
  // single-bit rows show what the losing bit means alone, and 0x0040 maps to no flag.
  const std::vector<std::pair<std::int32_t, sb::FlagState>> cases = {
      {0x0005, sb::FlagState::Checkered},  {0x0108, sb::FlagState::YellowWaving},
      {0x0018, sb::FlagState::Red},        {0x0008, sb::FlagState::Yellow},
      {0x0006, sb::FlagState::Green},      {0x0002, sb::FlagState::White},
      {0x0820, sb::FlagState::Blue},       {0x0800, sb::FlagState::Black},
      {0x0600, sb::FlagState::StartReady}, {0x0400, sb::FlagState::StartHidden},
      {0x0040, sb::FlagState::None},
  };
  for (auto [bits, flag] : cases) {
    SnapshotBuilder b(vars);
    b.set<std::int32_t>("SessionFlags", bits);
    EXPECT_EQ(ir::iracing_build_session(b.state()).flag, flag) << bits;
  }
  // A bitField SessionFlags is not read by the session's flag.
  SnapshotBuilder bits;
  // The same bit 0x1 that takes part in Checkered above has no effect here, because the default
  // table declares the variable as a bitField.
  bits.set<std::uint32_t>("SessionFlags", 0x0001);
  EXPECT_EQ(ir::iracing_build_session(bits.state()).flag, sb::FlagState::None);
}

TEST(IRacingSession, TrackWeatherStateAndLaps) {
  std::vector<kit::VarSpec> vars = frame_vars();
  // Removes the two direct sources so that the fallbacks run: completed laps come from Lap, and
  // activity from the session state.
  vars.erase(std::remove_if(vars.begin(), vars.end(),
                            [](const kit::VarSpec& v) {
                              return v.name == "LapCompleted" || v.name == "IsOnTrack";
                            }),
             vars.end());
  SnapshotBuilder b(vars);
  b.yaml(kYaml)
      .set<std::int32_t>("SessionState", 4)
      .set<std::int32_t>("Lap", 5)
      .set<std::int32_t>("TrackWetness", 1)
      .set<float>("WindDir", 3.14159f)
      .set<float>("AirPressure", 29.92f);
  auto s = ir::iracing_build_session(b.state());
  EXPECT_EQ(s.track.name, "Circuit X");
  EXPECT_EQ(s.track.config, "GP");
  // Name and configuration are joined with " - "; further down, an empty configuration leaves the
  // name without a separator.
  EXPECT_EQ(s.track.displayName, "Circuit X - GP");
  EXPECT_EQ(s.track.id, "17");
  EXPECT_EQ(s.track.length, 4000.0f);
  EXPECT_EQ(s.sessionState, sb::SessionState::Racing);
  EXPECT_TRUE(s.isActive);  // no IsOnTrack: racing decides
  // The current lap is 5, so 5 - 1 = 4 laps are complete.
  EXPECT_EQ(s.lapsCompleted, 4);
  // The wetness step is divided by 6 to give a 0 to 1 scale.
  EXPECT_NEAR(s.weather.trackWetness, 1.0f / 6.0f, 1e-6f);
  EXPECT_TRUE(s.weather.isWet);
  // Radians become degrees, so pi is 180.
  EXPECT_NEAR(s.weather.windDirection, 180.0f, 0.01f);
  // 29.92 inches of mercury is about 1013.2 hPa; the tolerance absorbs small differences in the
  // factor.
  EXPECT_NEAR(s.weather.pressure, 1013.2f, 0.05f);
  EXPECT_EQ(s.weather.humidity, 0.0f);  // RelativeHumidity 0 is present
  EXPECT_EQ(s.incidentLimit, 17);

  // Values past the edges: state 9 is not a known state, lap 0 must not give -1 completed laps,
  // and wetness 9 / 6 = 1.5 is capped at 1.
  b.set<std::int32_t>("SessionState", 9)
      .set<std::int32_t>("Lap", 0)
      .set<std::int32_t>("TrackWetness", 9);
  s = ir::iracing_build_session(b.state());
  EXPECT_EQ(s.sessionState, sb::SessionState::Invalid);
  EXPECT_FALSE(s.isActive);
  EXPECT_EQ(s.lapsCompleted, 0);
  EXPECT_EQ(s.weather.trackWetness, 1.0f);

  // Without the weather variables the defaults apply; without a snapshot they do not.
  SnapshotBuilder bare({{"Nothing", kit::kInt}});
  bare.yaml("WeekendInfo:\n TrackDisplayName: Circuit X\n TrackConfigName: ''\n");
  s = ir::iracing_build_session(bare.state());
  EXPECT_EQ(s.weather.ambientTemp, 25.0f);
  EXPECT_EQ(s.weather.humidity, 50.0f);
  EXPECT_EQ(s.track.config, "");
  EXPECT_EQ(s.track.displayName, "Circuit X");
  EXPECT_EQ(s.track.length, 0.0f);
  const auto none = ir::iracing_build_session(ir::IRacingLiveState{});
  EXPECT_EQ(none.weather.ambientTemp, 0.0f);
  EXPECT_EQ(none.weather.pressure, 0.0f);
  EXPECT_EQ(none.sessionType, sb::SessionType::Unknown);
}

TEST(IRacingExtras, PlayerEntryPitFlagsAndOfficial) {
  SnapshotBuilder b(frame_vars());
  // 0x13 has bits 0, 1 and 4 set. The low four bits are the tyre requests, giving two true and two
  // false; bit 4 shows only in the raw value, 19.
  b.yaml(kYaml).set<std::uint32_t>("PitSvFlags", 0x13);
  auto live = b.state();
  // The replay frame is taken from the live state, so it is set there directly and not through a
  // variable.
  live.replay_frame = 77;
  const auto x = ir::iracing_build_extras(live);
  EXPECT_EQ(x.irating, 2345);
  // LicSubLevel is stored in hundredths: 349 becomes 3.49.
  EXPECT_NEAR(*x.safetyRating, 3.49f, 1e-5f);
  EXPECT_EQ(x.license, "A 3.49");
  EXPECT_FALSE(x.isOfficial);  // WeekendInfo Official 0 decides before WeekendOptions
  EXPECT_EQ(x.tireChangeRequested, (std::array<bool, 4>{true, true, false, false}));
  EXPECT_EQ(x.pitServiceFlags, 19u);
  EXPECT_EQ(x.subsessionId, std::nullopt);
  EXPECT_EQ(x.replayFrame, 77);
  EXPECT_TRUE(x.replayAvailable);
  // Without a DriverCarIdx no entry counts as the player's, so the rating of car 0 must not be
  // picked up.
  SnapshotBuilder no_player;
  no_player.yaml("DriverInfo:\n Drivers:\n - CarIdx: 0\n   IRating: 5\n");
  EXPECT_FALSE(ir::iracing_build_extras(no_player.state()).irating);
}

TEST(IRacingStandings, DriversPaceCarsColoursAndLicence) {
  SnapshotBuilder b(frame_vars());
  // Set to differ from the document's DriverCarIdx of 1, so the isPlayer checks reveal which of
  // the two is used.
  b.yaml(kYaml).set<std::int32_t>("PlayerCarIdx", 2);
  const auto s = ir::iracing_build_standings(b.state(), 1234);
  ASSERT_EQ(s.drivers.size(), 2u);  // the "Safety Car" is a pace car despite CarIsPaceCar 0
  const auto& me = s.drivers[0];
  EXPECT_EQ(me.carIdx, 1);
  EXPECT_EQ(me.car.number, "007");
  // The class name is only blanks, so the short screen name ' GT3 ' is used, trimmed.
  EXPECT_EQ(me.car.carClass, "GT3");
  // The 0x prefix is replaced by # and the letter case is kept, as the upper-case licence colour
  // shows next.
  EXPECT_EQ(me.car.classColor, "#ffda59");
  EXPECT_EQ(me.license->color, "#FFDA59");
  EXPECT_NEAR(*me.license->safetyRating, 3.49f, 1e-5f);
  EXPECT_EQ(me.license->skillRating, 2345);
  // Text that is blank or empty counts as absent, so neither club nor team gets a value.
  EXPECT_FALSE(me.clubName);
  EXPECT_FALSE(me.team);
  EXPECT_FALSE(me.isPlayer);
  EXPECT_TRUE(s.drivers[1].isPlayer);  // PlayerCarIdx, not DriverCarIdx
  // Car 2 has no class colour and no rating; the standings fill in white and 0 instead of leaving
  // them out.
  EXPECT_EQ(s.drivers[1].car.classColor, "#FFFFFF");
  EXPECT_EQ(s.drivers[1].license->skillRating, 0);
  EXPECT_EQ(s.playerIdx, 1);
  EXPECT_EQ(s.updatedAt, 1234u);
  EXPECT_EQ(ir::iracing_colour(nullptr), "#FFFFFF");
  // A repeated prefix is stripped completely, not just once.
  const auto text = ir::YamlNode::make_text("0x0x1a");
  EXPECT_EQ(ir::iracing_colour(&text), "#1a");
  // With no snapshot even the time passed in is dropped, and the result equals a default
  // Standings.
  EXPECT_EQ(ir::iracing_build_standings(ir::IRacingLiveState{}, 5), sb::Standings{});
}

TEST(IRacingStandings, PositionsSortAndGaps) {
  struct Car {
    std::int32_t position, laps;
    float est, best;
  };
  // Makes one driver per car, using the list index as CarIdx so that the document and the per-car
  // arrays line up. Leaving out CarIdxPosition, instead of setting it to 0, is what triggers the
  // fallback to list order.
  auto build = [](const std::vector<Car>& cars, bool with_positions) {
    std::vector<kit::VarSpec> vars = {{"CarIdxLapCompleted", kit::kInt, 64},
                                      {"CarIdxEstTime", kit::kFloat, 64},
                                      {"CarIdxBestLapTime", kit::kFloat, 64}};
    if (with_positions) vars.push_back({"CarIdxPosition", kit::kInt, 64});
    SnapshotBuilder b(vars);
    std::string yaml = "DriverInfo:\n Drivers:\n";
    for (std::size_t i = 0; i < cars.size(); ++i) {
      yaml += " - CarIdx: " + std::to_string(i) + "\n   CarScreenName: GT3\n";
      if (with_positions) b.set<std::int32_t>("CarIdxPosition", cars[i].position, std::int32_t(i));
      b.set<std::int32_t>("CarIdxLapCompleted", cars[i].laps, std::int32_t(i));
      b.set<float>("CarIdxEstTime", cars[i].est, std::int32_t(i));
      b.set<float>("CarIdxBestLapTime", cars[i].best, std::int32_t(i));
    }
    b.yaml(yaml);
    return ir::iracing_build_standings(b.state(), 0);
  };
  // Sorting is by plain ascending position, so 0 comes before 1 and 2. All best laps are 0 and
  // therefore unusable, which makes 90 seconds the reference lap.
  auto s = build({{2, 8, 30.0f, 0}, {0, 10, 50.0f, 0}, {1, 9, 40.0f, 0}}, true);
  ASSERT_EQ(s.standings.size(), 3u);
  EXPECT_EQ(s.standings[0].carIdx, 1);
  EXPECT_EQ(s.standings[1].carIdx, 2);
  EXPECT_EQ(s.standings[2].carIdx, 0);
  EXPECT_EQ(s.leaderIdx, 1);
  EXPECT_EQ(s.standings[0].gapToLeader, 0.0);
  EXPECT_EQ(s.standings[0].gapBehind, 80.0);  // (10-9)*90 + (40-50)
  EXPECT_EQ(s.standings[1].gapToLeader, 80.0);
  EXPECT_EQ(s.standings[1].gapAhead, 80.0);
  EXPECT_FALSE(s.standings[0].gapAhead);
  EXPECT_FALSE(s.standings[2].gapBehind);
  EXPECT_EQ(s.drivers[0].carIdx, 0);  // drivers stay in document order

  // The smallest best lap is the reference.
  s = build({{1, 2, 10.0f, 92.1f}, {2, 1, 5.0f, 91.7f}}, true);
  // The reference is 91.7 from the second car, giving 91.7 + (5 - 10) = 86.7; the leader's own
  // 92.1 would give 87.1.
  EXPECT_NEAR(*s.standings[1].gapToLeader, 91.7 - 5.0, 1e-4);
  // Equal positions keep their order; without positions the list index (plus one) counts.
  s = build({{3, 0, 0, 0}, {3, 0, 0, 0}}, true);
  EXPECT_EQ(s.standings[0].carIdx, 0);
  s = build({{0, 0, 0, 0}, {0, 0, 0, 0}}, false);
  EXPECT_EQ(s.standings[0].position, 1);
  EXPECT_EQ(s.standings[1].position, 2);
  // One car: no gaps at all.
  s = build({{1, 3, 10.0f, 0}}, true);
  // Even the leader's gap of 0 is missing when there is nobody to compare with, yet the leader
  // index is still set.
  EXPECT_FALSE(s.standings[0].gapToLeader);
  EXPECT_EQ(s.leaderIdx, 0);
}

TEST(IRacingCamera, ReportsAndCarNumbers) {
  SnapshotBuilder b;
  b.yaml(kYaml);
  auto live = b.state();
  // The camera group belongs to the live state, so it can be changed between calls without
  // building another snapshot.
  live.camera_group = 3;
  auto cam = ir::iracing_current_camera(live);
  EXPECT_EQ(cam.groupName, "TV1");
  EXPECT_EQ(cam.cameraName, "Cam1");
  live.camera_group = 4;
  EXPECT_EQ(ir::iracing_current_camera(live).groupName, "Unknown");
  const auto groups = ir::iracing_camera_groups(live);
  ASSERT_EQ(groups.size(), 1u);
  // The document's group lists no cameras, so one is made up with id 1 and the name "Cam" plus the
  // group name.
  EXPECT_EQ(groups[0].cameras, (std::vector<sb::CameraInfo>{{1, "CamTV1"}}));
  const auto defaults = ir::iracing_camera_groups(ir::IRacingLiveState{});
  // Without a snapshot a built-in list of groups is returned. Ids start at 1, so index 10 has id
  // 11, and spaces are dropped when a camera name is formed from the group name.
  ASSERT_EQ(defaults.size(), 11u);
  EXPECT_EQ(defaults[2].name, "Roll Bar");
  EXPECT_EQ(defaults[2].cameras[0].name, "CamRollBar");
  EXPECT_EQ(defaults[10].id, 11);
  // "007" is parsed as a number and loses its zeros, unlike the standings, which keep the text.
  EXPECT_EQ(ir::iracing_car_number(live, 1), 7);
  EXPECT_FALSE(ir::iracing_car_number(live, 2));  // "12a"
  // No driver entry has index 9.
  EXPECT_FALSE(ir::iracing_car_number(live, 9));
  // Rejected in turn: a negative number, one above 65535, an empty text, and a sign without
  // digits.
  for (const char* bad : {"-5", "70000", "", "+"}) {
    SnapshotBuilder n;
    n.yaml(std::string("DriverInfo:\n Drivers:\n - CarIdx: 4\n   CarNumber: \"") + bad + "\"\n");
    EXPECT_FALSE(ir::iracing_car_number(n.state(), 4)) << bad;
  }
  // The largest accepted number, with the optional plus sign; together with 70000 above it marks
  // out the 16-bit range.
  SnapshotBuilder plus;
  plus.yaml("DriverInfo:\n Drivers:\n - CarIdx: 4\n   CarNumber: \"+65535\"\n");
  EXPECT_EQ(ir::iracing_car_number(plus.state(), 4), 65535);
}

}  // namespace
