// Byte-exact JSON of every record: once with every value present, once with every optional
// value absent, and the cases where a value must turn into null.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "samples.hpp"

namespace sim_bridge {
namespace {

using samples::json;

// JSON has no notation for NaN or infinity, so the tests below expect null wherever one of these
// is stored.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The surrounding braces are left out so that two tests can share the text: TelemetryFrame wraps
// it as it is, and ExtendedTelemetry continues it with its own members. Some values have a
// purpose: 5000000000 doesn't fit in 32 bits, 0.1 has to appear in its short form although a float
// can't hold it exactly, and whole floats such as 50.0 keep their ".0" while integers such as lap
// have none.
const std::string kFullFrameMembers =
    R"("timestampMs":5000000000,"sessionTime":1234.5,"speedMps":50.0,"speedKph":180.0,)"
    R"("speedMph":111.85,"rpm":7500.0,"rpmMax":8000.0,"gear":-1,"throttle":0.1,"brake":0.25,)"
    R"("clutch":0.0,"steering":-0.5,"fuelLiters":42.5,"fuelCapacity":90.0,"fuelPerLap":2.75,)"
    R"("lap":3,"lapTime":61.125,"bestLapTime":90.0,"lastLapTime":91.5,"lapDeltaBest":-0.25,)"
    R"("lapDeltaOptimal":0.125,"trackPct":0.5,"lapDist":2500.0,"trackLength":5000.0,)"
    R"("worldX":100.5,"worldY":-200.25,"worldZ":12.0,"latG":1.5,"lonG":-0.75,)"
    R"("replayFrame":-42,"onPitRoad":true,"inPits":false,"drsActive":true,"p2pActive":false,)"
    R"("carLeftRight":2,"yawNorth":3.0,"nearbyCars":[{"carIdx":7,"distMeters":-3.5}],)"
    R"("absActive":true,"tcActive":false,"yellowFlag":true,"pitLimiter":false,)"
    R"("lapInvalid":true,"pathLateral":0.75,"trackEdge":1.25,"incidents":4,"incidentLimit":17)";

// What a default-constructed frame gives. The 13 nulls are the same fields that the type export
// describes as nullable; the others show zero, false or an empty list. A key is not dropped
// because its value is absent.
const std::string kEmptyFrameMembers =
    R"("timestampMs":0,"sessionTime":0.0,"speedMps":0.0,"speedKph":0.0,"speedMph":0.0,)"
    R"("rpm":0.0,"rpmMax":0.0,"gear":0,"throttle":0.0,"brake":0.0,"clutch":0.0,"steering":0.0,)"
    R"("fuelLiters":0.0,"fuelCapacity":0.0,"fuelPerLap":null,"lap":0,"lapTime":0.0,)"
    R"("bestLapTime":null,"lastLapTime":null,"lapDeltaBest":null,"lapDeltaOptimal":null,)"
    R"("trackPct":0.0,"lapDist":0.0,"trackLength":0.0,"worldX":0.0,"worldY":0.0,)"
    R"("worldZ":null,"latG":0.0,"lonG":0.0,"replayFrame":null,"onPitRoad":false,)"
    R"("inPits":false,"drsActive":null,"p2pActive":null,"carLeftRight":null,"yawNorth":null,)"
    R"("nearbyCars":[],"absActive":false,"tcActive":false,"yellowFlag":false,)"
    R"("pitLimiter":false,"lapInvalid":false,"pathLateral":null,"trackEdge":null,)"
    R"("incidents":0,"incidentLimit":0)";

// Builds the expected text of one tyre from a whole-number temperature. For 80 it gives an average
// and middle of 80.0, an inner of 79.0 and an outer of 81.0; pressure, wear and compound are
// fixed. The ".0" is appended by hand because std::to_string of an int has no fraction, while the
// writer gives whole floats one.
std::string corner_json(int base) {
  const std::string b = std::to_string(base);
  return R"({"tempAvg":)" + b + R"(.0,"tempInner":)" + std::to_string(base - 1) +
         R"(.0,"tempMiddle":)" + b + R"(.0,"tempOuter":)" + std::to_string(base + 1) +
         R"(.0,"pressure":180.5,"wear":0.125,"compound":"Medium"})";
}

const std::string kEmptyCorner =
    R"({"tempAvg":0.0,"tempInner":0.0,"tempMiddle":0.0,"tempOuter":0.0,"pressure":0.0,)"
    R"("wear":0.0,"compound":null})";

// Shared by the driver and the standings tests. In a raw string the backslashes are literal, so \"
// here is the two-character escape that must appear in the JSON. The meta object at the end starts
// with its "sim" tag, followed by the fields of that variant.
const std::string kFullDriver =
    R"({"id":"d7","name":"Ana \"Flash\" Ruiz","carIdx":7,"team":"Team Blue",)"
    R"("car":{"id":"bmw_m4_gt3","name":"BMW M4 GT3","class":"GT3","classColor":"#ffaa00",)"
    R"("number":"007","numberColor":"#ffffff","teamColor":"#0000ff","isPaceCar":false},)"
    R"("license":{"level":"A","color":"#0153db","safetyRating":0.1,"skillRating":2500,)"
    R"("incidents":3,"incidentsMax":17},"isPlayer":true,"isSpectator":false,"isAi":false,)"
    R"("clubName":"DE-AT-CH","meta":{"sim":"leMansUltimate","vehicleModel":"Ferrari 499P",)"
    R"("vehicleName":"Ferrari 499P #50","vehFilename":"S1_24_AFC03157E2F9"}})";

// Shared by the single-standing and the whole-standings test. gapToLeader is 0.0 for the car in
// first place, which must stay distinct from null, the text for an unknown gap.
const std::string kFullStanding =
    R"({"driverId":"d7","carIdx":7,"position":1,"positionInClass":1,"lap":5,"lapsCompleted":4,)"
    R"("lastLapTime":90.0,"bestLapTime":89.5,"gapToLeader":0.0,"gapAhead":1.5,)"
    R"("gapBehind":-2.25,"estTime":3600.5,"trackPct":0.5,"speed":55.5,"inPits":true,)"
    R"("pitStops":2,"onTrack":true,"distanceDriven":12345.5,"hasFinished":false,"dnf":false,)"
    R"("dsq":true,"tireCompound":3})";

TEST(ConnectionJson, FullAndEmpty) {
  // The last piece uses the delimiter x because the adapter text contains a closing parenthesis
  // followed by a quote, which would end an ordinary raw string early.
  EXPECT_EQ(json(samples::full_connection()),
            R"({"simulator":"leMansUltimate","detected":true,"connected":true,"quality":0.25,)"
            R"("lastUpdate":1734300000123,"error":"late \"data\"",)"
            R"("warnings":["Vehicle lookup not loaded yet"],)"
            R"x("adapter":"LMU (native shared memory)"})x");
  // No warnings: the key is left out and adapter follows error directly.
  EXPECT_EQ(json(samples::empty_connection()),
            R"({"simulator":"acc","detected":false,"connected":false,"quality":0.0,)"
            R"("lastUpdate":null,"error":null,"adapter":"ACC"})");
}

// Contrasts two ways of having no value: a NaN quality keeps its key and turns into null, whereas
// an empty warnings list takes its key with it. Here the list is filled, so the key is back
// between error and adapter.
TEST(ConnectionJson, NonFiniteQualityKeepsItsKey) {
  // Starts from the empty sample, so the expected text differs from the previous test just in the
  // three members changed below.
  SimConnection status = samples::empty_connection();
  status.quality = kNaN;
  status.simulator = Simulator::IRacing;
  status.warnings = {"a", "b"};
  EXPECT_EQ(json(status),
            R"({"simulator":"iRacing","detected":false,"connected":false,"quality":null,)"
            R"("lastUpdate":null,"error":null,"warnings":["a","b"],"adapter":"ACC"})");
  // A list at the top level stays a list when it is empty; it does not become null.
  EXPECT_EQ(json(std::vector<SimConnection>{}), "[]");
}

// Comparing the whole text also fixes the order of the keys, so moving a member in the writer
// fails here even if the values are right.
TEST(TelemetryFrameJson, FullAndEmpty) {
  EXPECT_EQ(json(samples::full_frame()), "{" + kFullFrameMembers + "}");
  EXPECT_EQ(json(TelemetryFrame{}), "{" + kEmptyFrameMembers + "}");
}

TEST(TelemetryFrameJson, NonFiniteValuesBecomeNull) {
  TelemetryFrame f;
  f.speedMps = kNaN;
  // sessionTime is a double while most of its neighbours are floats, so this covers the wider type
  // and the negative sign of infinity.
  f.sessionTime = -std::numeric_limits<double>::infinity();
  // The optional does hold a value here. Infinity inside it gives the same null as an empty
  // optional, so a reader can't tell the two apart.
  f.lapDeltaBest = kInf;
  f.carLeftRight = 4;
  // The car with the NaN distance must stay in the list with its index, as
  // {"carIdx":3,"distMeters":null}. Dropping it would lose the fact that the car is near.
  f.nearbyCars = {{3, kNaN}, {5, 2.5f}};
  const std::string text = json(f);
  // The fragment spans two neighbouring keys, so it also checks that sessionTime comes directly
  // before speedMps. Streaming the text prints the whole JSON when the search fails.
  EXPECT_NE(text.find(R"("sessionTime":null,"speedMps":null,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("lapDeltaBest":null,)"), std::string::npos) << text;
  EXPECT_NE(
      text.find(R"("nearbyCars":[{"carIdx":3,"distMeters":null},{"carIdx":5,"distMeters":2.5}])"),
      std::string::npos)
      << text;
}

TEST(TelemetryFrameJson, IntegerExtremes) {
  TelemetryFrame f;
  // gear is an 8-bit integer, a type that C++ streams print as a character; the JSON needs the
  // digits.
  f.gear = -128;
  // The smallest 64-bit value has no positive counterpart, so a writer that negates it first and
  // then prints the digits would overflow.
  f.replayFrame = std::numeric_limits<std::int64_t>::min();
  // Must come out digit for digit. A detour through a double, which holds whole numbers exactly up
  // to 2^53, would round it.
  f.timestampMs = std::numeric_limits<std::uint64_t>::max();
  const std::string text = json(f);
  EXPECT_NE(text.find(R"("timestampMs":18446744073709551615,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("gear":-128,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("replayFrame":-9223372036854775808,)"), std::string::npos) << text;
}

TEST(ExtendedTelemetryJson, FullAndEmpty) {
  // The frame's members come first and at the top level, with no "base" key around them. Each tyre
  // has a different base temperature (80, 82, 84, 86), so swapped corners show up in the
  // comparison. absLevel and motorMap are 0, which must be written as 0 and not be mistaken for an
  // absent value.
  EXPECT_EQ(json(samples::full_extended()),
            "{" + kFullFrameMembers + R"(,"tires":{"frontLeft":)" + corner_json(80) +
                R"(,"frontRight":)" + corner_json(82) + R"(,"rearLeft":)" + corner_json(84) +
                R"(,"rearRight":)" + corner_json(86) +
                R"(},"brakeTemps":[400.0,410.0,300.0,310.0],)"
                R"("suspensionTravel":[10.5,11.5,12.5,13.5],"rideHeightFront":45.0,)"
                R"("rideHeightRear":60.0,"waterTemp":90.0,"oilTemp":105.0,"oilPressure":350.0,)"
                R"("gForces":[1.5,-0.75,1.0],"damage":[0.0,0.5,0.0,0.25,1.0],"brakeBias":57.0,)"
                R"("absLevel":0,"tcLevel":-2,"energyMode":3,)"
                R"("energy":{"batteryChargeFraction":0.5,"stateOfChargePercent":50.0,)"
                R"("regenKw":120.5,"virtualEnergyFraction":0.75,"motorMap":0},)"
                R"("strategy":{"liftAndCoastProgress":12,"trackLimitsSteps":3},)"
                R"("timingGaps":{"gapCarAhead":1.5,"gapCarBehind":-2.25,"gapPlaceAhead":0.5,)"
                R"("gapPlaceBehind":-0.5},"setupName":"spa \"qualy\".svm"})");
  // The nested records are plain members, not optionals: energy, strategy and timingGaps stay
  // objects whose members are null, and the arrays keep their full length filled with 0.0.
  EXPECT_EQ(json(ExtendedTelemetry{}),
            "{" + kEmptyFrameMembers + R"(,"tires":{"frontLeft":)" + kEmptyCorner +
                R"(,"frontRight":)" + kEmptyCorner + R"(,"rearLeft":)" + kEmptyCorner +
                R"(,"rearRight":)" + kEmptyCorner +
                R"(},"brakeTemps":[0.0,0.0,0.0,0.0],"suspensionTravel":[0.0,0.0,0.0,0.0],)"
                R"("rideHeightFront":0.0,"rideHeightRear":0.0,"waterTemp":0.0,"oilTemp":0.0,)"
                R"("oilPressure":0.0,"gForces":[0.0,0.0,0.0],"damage":[0.0,0.0,0.0,0.0,0.0],)"
                R"("brakeBias":null,"absLevel":null,"tcLevel":null,"energyMode":null,)"
                R"("energy":{"batteryChargeFraction":null,"stateOfChargePercent":null,)"
                R"("regenKw":null,"virtualEnergyFraction":null,"motorMap":null},)"
                R"("strategy":{"liftAndCoastProgress":null,"trackLimitsSteps":null},)"
                R"("timingGaps":{"gapCarAhead":null,"gapCarBehind":null,"gapPlaceAhead":null,)"
                R"("gapPlaceBehind":null},"setupName":null})");
}

// The 46 members of the frame and the 18 of the extended record share one object, which makes 64.
// If the frame were nested under a key of its own, the count would be 19.
TEST(ExtendedTelemetryJson, HasSixtyFourKeys) {
  auto parsed = support::json::parse(json(samples::full_extended()));
  // Stops the test on a parse error, since the next line dereferences the result.
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->size(), 64u);
}

TEST(ExtendedTelemetryJson, NonFiniteArrayElementsKeepTheirPlace) {
  ExtendedTelemetry x;
  // The position in the array is the meaning of the value, so a NaN has to leave a null in its
  // slot. Skipping it would give [1.0,2.0,4.0] and move the fourth value into the third place.
  x.brakeTemps = {1.0f, 2.0f, kNaN, 4.0f};
  // Covers both signs of infinity and NaN in one array, with finite values in between to show that
  // the slots stay put.
  x.damage = {kInf, 0.0f, -kInf, 0.0f, kNaN};
  x.oilPressure = kInf;
  x.energy.regenKw = kNaN;
  x.tires.rearLeft.wear = kNaN;
  const std::string text = json(x);
  EXPECT_NE(text.find(R"("brakeTemps":[1.0,2.0,null,4.0])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("damage":[null,0.0,null,0.0,null])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("oilPressure":null,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("regenKw":null,)"), std::string::npos) << text;
  // Reaching up to the "rearRight" key pins the null to the rear left tyre, because that is the
  // object written directly before it.
  EXPECT_NE(text.find(R"("wear":null,"compound":null},"rearRight":)"), std::string::npos) << text;
  // The fragments above say nothing about the rest of the text, so parsing confirms that it is
  // well-formed as a whole.
  EXPECT_TRUE(support::json::parse(text)) << text;
}

// The same three records appear inside ExtendedTelemetry; here they are written on their own, each
// as a complete object with its braces.
TEST(EnergyStrategyGapsJson, EmptyRecords) {
  EXPECT_EQ(json(EnergyTelemetry{}),
            R"({"batteryChargeFraction":null,"stateOfChargePercent":null,"regenKw":null,)"
            R"("virtualEnergyFraction":null,"motorMap":null})");
  EXPECT_EQ(json(StrategyTelemetry{}), R"({"liftAndCoastProgress":null,"trackLimitsSteps":null})");
  EXPECT_EQ(json(TimingGapTelemetry{}),
            R"({"gapCarAhead":null,"gapCarBehind":null,"gapPlaceAhead":null,)"
            R"("gapPlaceBehind":null})");
}

TEST(NumberText, PlainAndExponentEdges) {
  // 0.000001 stays plain for f32; 1e-7 and 1.5e13 switch to the exponent form.
  ExtendedTelemetry x;
  // The float nearest to this value isn't exactly 0.000001, so the expected text is the shortest
  // one that leads back to the same float, not its full decimal expansion.
  x.rideHeightFront = 0.000001f;
  x.rideHeightRear = 1e-7f;
  // A large value gets an explicit plus sign in its exponent, 1.5e+13. In the exponent form a
  // whole mantissa has no ".0" either, as 1e-7 shows.
  x.waterTemp = 1.5e13f;
  // The sign of negative zero is kept.
  x.oilTemp = -0.0f;
  const std::string text = json(x);
  EXPECT_NE(text.find(R"("rideHeightFront":0.000001,"rideHeightRear":1e-7,"waterTemp":1.5e+13,)"
                      R"("oilTemp":-0.0,)"),
            std::string::npos)
      << text;
}

TEST(SessionJson, FullAndEmpty) {
  // Enumerations appear as their names, and "warmup" is a valid value for both the type and the
  // state of a session. The nested track, weather and properties records stay objects in the empty
  // sample as well. Since capturedAt is the last key, leaving it out makes the text end directly
  // after the properties object.
  EXPECT_EQ(
      json(samples::full_session()),
      R"({"sessionId":"s-42","sessionType":"warmup","sessionState":"warmup",)"
      R"("track":{"id":"spa","name":"Spa-Francorchamps","config":"GP",)"
      R"("displayName":"Spa-Francorchamps - GP","length":7004.0,"turns":19,"city":"Stavelot",)"
      R"("country":"Belgium","altitude":401.5,"latitude":50.4372,"longitude":5.9714},)"
      R"("weather":{"ambientTemp":18.5,"trackTemp":27.0,"windSpeed":3.5,"windDirection":270.0,)"
      R"("humidity":65.0,"pressure":1013.25,"airDensity":1.225,"fog":0.1,"rain":0.0,)"
      R"("trackWetness":0.0,"description":"Light clouds","isWet":false},)"
      R"("timeRemaining":1800.0,"lapsTotal":30,"gameVersion":"1.2","carVersion":"0.9",)"
      R"("lapsCompleted":5,"flag":"checkered","carCount":24,"isActive":true,"incidentLimit":17,)"
      R"("properties":{"timeOfDaySeconds":43200.0,"isFixedSetup":true,"trackGripLevel":3,)"
      R"("cloudCoverage":2,"trackLimitsStepsPerPenalty":4,"trackLimitsStepsPerPoint":1},)"
      R"("capturedAt":"2026-12-15T20:00:00Z"})");
  // No capture time: the key is left out, every other absent value is null.
  EXPECT_EQ(
      json(samples::empty_session()),
      R"({"sessionId":null,"sessionType":"unknown","sessionState":"invalid",)"
      R"("track":{"id":null,"name":"Unknown track","config":null,"displayName":"Unknown track",)"
      R"("length":0.0,"turns":null,"city":null,"country":null,"altitude":null,"latitude":null,)"
      R"("longitude":null},"weather":{"ambientTemp":0.0,"trackTemp":0.0,"windSpeed":0.0,)"
      R"("windDirection":0.0,"humidity":0.0,"pressure":0.0,"airDensity":null,"fog":0.0,)"
      R"("rain":0.0,"trackWetness":0.0,"description":null,"isWet":false},)"
      R"("timeRemaining":null,"lapsTotal":null,"gameVersion":null,"carVersion":null,)"
      R"("lapsCompleted":0,"flag":"none","carCount":0,"isActive":false,"incidentLimit":0,)"
      R"("properties":{"timeOfDaySeconds":null,"isFixedSetup":null,"trackGripLevel":null,)"
      R"("cloudCoverage":null,"trackLimitsStepsPerPenalty":null,"trackLimitsStepsPerPoint":null}})");
}

// Covers one float inside a nested record and one optional double at the top level, so the null
// rule holds at both depths.
TEST(SessionJson, NonFiniteValuesBecomeNull) {
  SessionInfo s = samples::empty_session();
  s.weather.trackTemp = kNaN;
  s.timeRemaining = std::numeric_limits<double>::infinity();
  const std::string text = json(s);
  EXPECT_NE(text.find(R"("trackTemp":null,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("timeRemaining":null,)"), std::string::npos) << text;
}

// Enumerations are written on their own here, without a record around them. The names are part of
// the format that readers depend on, so renaming an enumerator must not change them.
TEST(SessionJson, EnumerationWireNames) {
  struct Case {
    SessionType type;
    SessionState state;
    FlagState flag;
    const char* type_text;
    const char* state_text;
    const char* flag_text;
  };
  // The first row holds the values the empty session shows. Each later row has at least one name
  // of several words, to fix the camel case: GetInCar becomes "getInCar" and StartGo becomes
  // "startGo".
  const Case cases[] = {
      {SessionType::Unknown, SessionState::Invalid, FlagState::None, "unknown", "invalid", "none"},
      {SessionType::TimeTrial, SessionState::GetInCar, FlagState::YellowWaving, "timeTrial",
       "getInCar", "yellowWaving"},
      {SessionType::OfflineTesting, SessionState::ParadeLaps, FlagState::FullCourseYellow,
       "offlineTesting", "paradeLaps", "fullCourseYellow"},
      {SessionType::LonePractice, SessionState::Cooldown, FlagState::BlackWhite, "lonePractice",
       "cooldown", "blackWhite"},
      {SessionType::HotLap, SessionState::Checkered, FlagState::StartGo, "hotLap", "checkered",
       "startGo"},
  };
  for (const Case& c : cases) {
    // The quotes are added because the JSON of an enumeration value is a string, not a bare word.
    EXPECT_EQ(json(c.type), std::string("\"") + c.type_text + "\"");
    EXPECT_EQ(json(c.state), std::string("\"") + c.state_text + "\"");
    EXPECT_EQ(json(c.flag), std::string("\"") + c.flag_text + "\"");
  }
}

TEST(DriverJson, FullAndEmpty) {
  EXPECT_EQ(json(samples::full_driver(samples::full_lmu_meta())), kFullDriver);
  // car is a required record and stays an object full of nulls, while license and meta are
  // optional as a whole and shrink to a single null.
  EXPECT_EQ(json(samples::empty_driver()),
            R"({"id":"0","name":"AI","carIdx":0,"team":null,"car":{"id":null,"name":"Car",)"
            R"("class":null,"classColor":null,"number":null,"numberColor":null,"teamColor":null,)"
            R"("isPaceCar":false},"license":null,"isPlayer":false,"isSpectator":false,)"
            R"("isAi":false,"clubName":null,"meta":null})");
}

TEST(DriverJson, MetaVariantsAreTaggedFirst) {
  struct Case {
    DriverMeta meta;
    const char* text;
  };
  // The inner pair of braces builds the DriverMeta around the chosen variant. Variants without
  // fields give an object with nothing but the tag, so a reader can still tell iRacing from
  // assettoCorsa. For the others the tag comes before the fields, and an absent name stays as
  // null.
  const Case cases[] = {
      {{IRacingDriverMeta{}}, R"({"sim":"iRacing"})"},
      {{ACDriverMeta{}}, R"({"sim":"assettoCorsa"})"},
      {{LMUDriverMeta{}},
       R"({"sim":"leMansUltimate","vehicleModel":null,"vehicleName":null,"vehFilename":null})"},
      {{RF2DriverMeta{}}, R"({"sim":"rFactor2","vehicleName":null})"},
      {{RF2DriverMeta{"Oreca 07"}}, R"({"sim":"rFactor2","vehicleName":"Oreca 07"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json(c.meta), c.text);
}

TEST(DriverJson, NaNSafetyRatingIsNull) {
  // The values go in by position, in the order of the keys below: level, color, safetyRating and
  // so on. The NaN is the third, so it lands in safetyRating.
  LicenseInfo license{"B", std::nullopt, kNaN, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(json(license), R"({"level":"B","color":null,"safetyRating":null,"skillRating":null,)"
                           R"("incidents":null,"incidentsMax":null})");
}

// Also builds the complete Standings text from the shared driver and standing texts, so a change
// to either record must be made in one place. An empty Standings has two empty lists, null for
// both indexes and 0 for updatedAt, which is a plain number and has no absent state.
TEST(StandingsJson, FullAndEmpty) {
  EXPECT_EQ(json(samples::full_standing()), kFullStanding);
  EXPECT_EQ(json(samples::empty_standing()),
            R"({"driverId":"d1","carIdx":0,"position":0,"positionInClass":null,"lap":0,)"
            R"("lapsCompleted":0,"lastLapTime":null,"bestLapTime":null,"gapToLeader":null,)"
            R"("gapAhead":null,"gapBehind":null,"estTime":null,"trackPct":0.0,"speed":0.0,)"
            R"("inPits":false,"pitStops":0,"onTrack":false,"distanceDriven":0.0,)"
            R"("hasFinished":false,"dnf":false,"dsq":false,"tireCompound":null})");
  EXPECT_EQ(json(samples::full_standings()),
            R"({"drivers":[)" + kFullDriver + R"(],"standings":[)" + kFullStanding +
                R"(],"leaderIdx":7,"playerIdx":7,"updatedAt":1734300000123})");
  EXPECT_EQ(json(Standings{}),
            R"({"drivers":[],"standings":[],"leaderIdx":null,"playerIdx":null,"updatedAt":0})");
}

TEST(StandingsJson, NaNTrackPctIsNull) {
  DriverStanding s = samples::empty_standing();
  // trackPct is a plain float, so null can appear in a member that a reader might expect to be a
  // number.
  s.trackPct = kNaN;
  EXPECT_NE(json(s).find(R"("trackPct":null,)"), std::string::npos);
}

TEST(StandingsClock, MillisecondsSince1970) {
  using namespace std::chrono;
  // The extra 999 microseconds test the rounding: 1734300000123.999 milliseconds must be cut to
  // 1734300000123, not rounded up to ...124. Building the time point this way needs a system clock
  // that ticks at least once per microsecond.
  const system_clock::time_point at{microseconds{1734300000123999}};
  EXPECT_EQ(unix_millis(at), 1734300000123u);
  // Five seconds before 1970 would be -5000 milliseconds. The result is unsigned, so it has to
  // stop at 0; a plain conversion would wrap to a huge number.
  EXPECT_EQ(unix_millis(system_clock::time_point{} - seconds{5}), 0u);
  EXPECT_EQ(unix_millis(system_clock::time_point{}), 0u);
}

TEST(ExtrasJson, FullAndEmptyPayloads) {
  struct Case {
    SimExtras extras;
    const char* text;
  };
  // For each simulator there is a filled payload and then a default one, all written through
  // SimExtras so that the "sim" tag leads. Large values are deliberate tests of width:
  // subsessionId 4000000000 exceeds a signed 32-bit integer, and pitServiceFlags 4294967295 is the
  // largest unsigned one. In the default AC payload rawPenalty is "" while setupName is null,
  // because the first is a plain string and the second an optional. isReplay is written even when
  // false, although the type export marks it as optional.
  const Case cases[] = {
      {{samples::full_iracing_extras()},
       R"({"sim":"iRacing","irating":2500,"safetyRating":3.5,"license":"A",)"
       R"("subsessionId":4000000000,"isOfficial":true,"fastRepairsRemaining":2,)"
       R"("fastRepairsUsed":1,"jokerTaken":true,"jokerRequired":1,)"
       R"("tireChangeRequested":[true,false,true,false],"fuelRequested":45.5,)"
       R"("pitServiceFlags":4294967295,"replayAvailable":true,"replayFrame":1200,)"
       R"("replayFrameCount":5000,"replaySpeed":2.0,"replayPlaying":true,"cameraGroup":4,)"
       R"("camera":1,"cameraTargetIdx":12})"},
      {{IRacingExtras{}},
       R"({"sim":"iRacing","irating":null,"safetyRating":null,"license":null,)"
       R"("subsessionId":null,"isOfficial":false,"fastRepairsRemaining":0,)"
       R"("fastRepairsUsed":0,"jokerTaken":false,"jokerRequired":0,)"
       R"("tireChangeRequested":[false,false,false,false],"fuelRequested":0.0,)"
       R"("pitServiceFlags":0,"replayAvailable":false,"replayFrame":null,)"
       R"("replayFrameCount":null,"replaySpeed":null,"replayPlaying":null,"cameraGroup":null,)"
       R"("camera":null,"cameraTargetIdx":null})"},
      {{samples::full_ac_extras()},
       R"({"sim":"assettoCorsa","currentSector":2,"lastSectorTime":31.5,"splitTime":62.25,)"
       R"("sectorCount":3,"penaltyTime":5.0,"penaltyDriveThrough":true,"penaltyStopGo":false,)"
       R"("penaltyCutting":true,"isValidLap":1,"rawPenalty":"PenaltyCut","numberOfTyresOut":3,)"
       R"("drsZones":2,"inDrsZone":true,"kersCharge":0.5,"kersMaxJoules":400.0,)"
       R"("sessionBestTime":89.5,"setupName":"spa.ini","setupFilePath":"/setups/spa.ini",)"
       R"("isOnline":true,"serverName":"My Server","isReplay":true})"},
      {{ACExtras{}},
       R"({"sim":"assettoCorsa","currentSector":null,"lastSectorTime":null,"splitTime":null,)"
       R"("sectorCount":null,"penaltyTime":0.0,"penaltyDriveThrough":false,)"
       R"("penaltyStopGo":false,"penaltyCutting":false,"isValidLap":0,"rawPenalty":"",)"
       R"("numberOfTyresOut":0,"drsZones":0,"inDrsZone":false,"kersCharge":0.0,)"
       R"("kersMaxJoules":0.0,"sessionBestTime":null,"setupName":null,"setupFilePath":null,)"
       R"("isOnline":false,"serverName":null,"isReplay":false})"},
      {{samples::full_acc_extras()},
       R"({"sim":"acc","stintTime":1200.5,"maxStintTime":3600.0,"driverStintCount":2,)"
       R"("totalDrivingTime":5400.25,"maxDrivingTime":7200.0,"rainIntensity":0.25,)"
       R"("rainIntensity10m":0.5,"rainIntensity30m":0.75,"tcLevel":3,"tc2Level":1,)"
       R"("absLevel":2,"engineMap":4,"brakeBias":57.5,"isValidLap":true,)"
       R"("mandatoryPitDone":false,"driverSwapDone":true})"},
      {{ACCExtras{}},
       R"({"sim":"acc","stintTime":0.0,"maxStintTime":null,"driverStintCount":0,)"
       R"("totalDrivingTime":0.0,"maxDrivingTime":null,"rainIntensity":0.0,)"
       R"("rainIntensity10m":0.0,"rainIntensity30m":0.0,"tcLevel":0,"tc2Level":0,)"
       R"("absLevel":0,"engineMap":0,"brakeBias":0.0,"isValidLap":false,)"
       R"("mandatoryPitDone":false,"driverSwapDone":false})"},
      {{samples::full_rf2_extras()},
       R"({"sim":"rFactor2","currentSector":2,"sector1Time":30.5,"sector2Time":31.25,)"
       R"("sector3Time":29.0,"sector1Best":30.0,"sector2Best":31.0,"sector3Best":28.5,)"
       R"("antiStallActive":true,"pushToPassAvailable":true,"pushToPassActive":false,)"
       R"("pushToPassCount":5,"energyMode":2,"powerRestriction":0.25,"setupName":"spa.svm",)"
       R"("setupFilePath":"C:/setups/spa.svm","isReplay":true})"},
      {{RF2Extras{}},
       R"({"sim":"rFactor2","currentSector":0,"sector1Time":null,"sector2Time":null,)"
       R"("sector3Time":null,"sector1Best":null,"sector2Best":null,"sector3Best":null,)"
       R"("antiStallActive":false,"pushToPassAvailable":false,"pushToPassActive":false,)"
       R"("pushToPassCount":0,"energyMode":0,"powerRestriction":0.0,"setupName":null,)"
       R"("setupFilePath":null,"isReplay":false})"},
      {{samples::full_generic_extras()}, R"({"sim":"generic","data":{"gear":"3","rpm":"7000"}})"},
      {{GenericExtras{}}, R"({"sim":"generic","data":{}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json(c.extras), c.text);
}

// Goes through SimExtras as well, so the null rule is checked for a payload behind a tag and not
// just for a record written directly.
TEST(ExtrasJson, NaNPlainFloatIsNull) {
  IRacingExtras x;
  x.fuelRequested = kNaN;
  EXPECT_NE(json(SimExtras{x}).find(R"("fuelRequested":null,)"), std::string::npos);
}

TEST(CapabilitiesJson, FullAndEmpty) {
  // The first piece needs the delimiter x because the adapter name ends in a closing parenthesis
  // right before its quote. Two file extensions are used so that the separator inside the list is
  // covered too.
  EXPECT_EQ(json(samples::full_capabilities()),
            R"x({"simulator":"iRacing","adapterName":"iRacing (rivlet live telemetry)",)x"
            R"("liveTelemetry":true,"telemetryRate":60,"extendedTelemetry":true,)"
            R"("sessionInfo":true,"standings":true,"gapCalculations":true,"sectorTimes":false,)"
            R"("driverInfo":true,"carInfo":true,"licenseInfo":true,"replayControl":true,)"
            R"("replaySeek":true,"replaySpeed":true,"cameraControl":true,"cameraList":true,)"
            R"("cameraTarget":true,"telemetryFiles":true,"telemetryFileExtensions":["ibt","blap"],)"
            R"("pitControl":false,"fuelCalculations":true,"tireRecommendations":false,)"
            R"("messaging":false,"settingsControl":false})");
  // The default simulator is "unknown" rather than null, and the list of extensions stays as []
  // when there is none.
  EXPECT_EQ(json(Capabilities{}),
            R"({"simulator":"unknown","adapterName":"","liveTelemetry":false,"telemetryRate":0,)"
            R"("extendedTelemetry":false,"sessionInfo":false,"standings":false,)"
            R"("gapCalculations":false,"sectorTimes":false,"driverInfo":false,"carInfo":false,)"
            R"("licenseInfo":false,"replayControl":false,"replaySeek":false,"replaySpeed":false,)"
            R"("cameraControl":false,"cameraList":false,"cameraTarget":false,)"
            R"("telemetryFiles":false,"telemetryFileExtensions":[],"pitControl":false,)"
            R"("fuelCalculations":false,"tireRecommendations":false,"messaging":false,)"
            R"("settingsControl":false})");
}

TEST(ReplayCameraJson, Records) {
  EXPECT_EQ(
      json(samples::full_replay()),
      R"({"frame":0,"totalFrames":36000,"sessionTime":1234.5,"speed":-2.0,"isPlaying":true})");
  EXPECT_EQ(json(ReplayPositionInfo{}),
            R"({"frame":0,"totalFrames":0,"sessionTime":0.0,"speed":0.0,"isPlaying":false})");
  // Filled by position: frame 1, totalFrames 2, then an infinite sessionTime and a NaN speed. Both
  // turn into null while the integers next to them are unaffected.
  EXPECT_EQ(json(ReplayPositionInfo{1, 2, std::numeric_limits<double>::infinity(), kNaN, false}),
            R"({"frame":1,"totalFrames":2,"sessionTime":null,"speed":null,"isPlaying":false})");
  // Inside the raw string \"1\" and Cam\\A are the escaped forms, so the names themselves are TV
  // "1" and Cam\A. It also covers objects in a list in an object.
  EXPECT_EQ(json(samples::full_camera_group()),
            R"({"id":4,"name":"TV \"1\"","cameras":[{"id":1,"name":"Cam\\A"},)"
            R"({"id":2,"name":"CamB"}]})");
  EXPECT_EQ(json(CameraGroupInfo{}), R"({"id":0,"name":"","cameras":[]})");
  EXPECT_EQ(json(samples::full_camera_state()),
            R"({"groupId":4,"cameraId":1,"targetIdx":7,"groupName":"TV1","cameraName":"Cam1"})");
  // The names are plain strings, so an empty one is "" and not null.
  EXPECT_EQ(json(CameraStateInfo{}),
            R"({"groupId":0,"cameraId":0,"targetIdx":0,"groupName":"","cameraName":""})");
  EXPECT_EQ(json(std::vector<CameraGroupInfo>{}), "[]");
}

// Text from shared memory is not always valid UTF-8 or free of control characters; the JSON
// must stay valid whatever the bytes.
TEST(StringEscaping, ControlCharactersAndInvalidUtf8) {
  struct Case {
    std::string raw;
    std::string written;
  };
  const Case cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r\x01\x1f", R"("\b\t\n\f\r\u0001\u001f")"},
      {"Caf\xc3\xa9 \xe2\x86\x92", "\"Caf\xc3\xa9 \xe2\x86\x92\""},
      {"Spa\xff", "\"Spa\xef\xbf\xbd\""},
      {"N\xc3", "\"N\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    TrackInfo track;
    track.name = c.raw;
    const std::string text = json(track);
    // Just the start of the object is compared, as the remaining members of the track don't matter
    // here. The comma after the name shows that the string ended where it should.
    const std::string expected_prefix = R"({"id":null,"name":)" + c.written + ",";
    EXPECT_EQ(text.substr(0, expected_prefix.size()), expected_prefix) << text;
    // The text must also be accepted by the parser, which is the point of replacing undecodable
    // bytes.
    EXPECT_TRUE(support::json::parse(text)) << text;
  }
}

}  // namespace
}  // namespace sim_bridge
