// Lap telemetry, extended telemetry and its summary, and standings over real telemetry files.
#include <activity_store/telemetry_file/extended_file.hpp>
#include <activity_store/telemetry_file/standings_file.hpp>
#include <fstream>
#include <support/json.hpp>

#include "api_test_support.hpp"

namespace pacefold::testing {
namespace {

using activity_store::ExtendedSample;
using activity_store::TelemetrySample;

class TelemetryRoutesTest : public ::testing::Test {
 protected:
  TestStore store;
  ApiServer server{store.state()};
};

std::vector<TelemetrySample> two_samples() {
  TelemetrySample a;
  a.sessionTime = 12.5f;
  a.trackPct = 0.25f;
  a.lap = 3;
  a.replayFrame = 777;
  a.throttle = 255;
  a.brake = 0;
  a.clutch = 9;
  a.steering = -127;
  a.gear = 4;
  a.speedKmh = 231;
  a.rpm = 8200;
  a.fuelDl = 455;
  a.worldX = 100.5f;
  a.worldY = -20.25f;
  a.latG = -12;
  a.lonG = 5;
  a.tireTempAvg = 88;
  a.flags = 3;
  a.pathLateral = -150;
  a.trackEdge = 65535;
  TelemetrySample b;
  b.sessionTime = 12.516f;
  b.trackPct = 0.2501f;
  b.lap = 3;
  b.throttle = 128;
  b.brake = 51;
  b.steering = -128;
  b.gear = -1;
  return {a, b};
}

TEST_F(TelemetryRoutesTest, LapTelemetryGolden) {
  store.write_lap("s1", 3, two_samples());
  const Reply r = server.get("/api/sessions/s1/laps/3/telemetry");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body,
            R"({"sessionId":"s1","lapNumber":3,"sampleCount":2,"samples":[)"
            R"({"sessionTime":12.5,"trackPct":0.25,"lap":3,"throttle":1.0,"brake":0.0,)"
            R"("steering":-1.0,"gear":4,"speedKmh":231,"rpm":8200,"worldX":100.5,)"
            R"("worldY":-20.25,"latG":-1.2,"lonG":0.5,"pathLateral":-1.5,"trackEdge":655.35,)"
            R"("fuelDl":455,"tireTempAvg":88,"flags":3},)"
            R"({"sessionTime":12.516,"trackPct":0.2501,"lap":3,"throttle":0.5019608,)"
            R"("brake":0.2,"steering":-1.007874,"gear":-1,"speedKmh":0,"rpm":0,"worldX":0.0,)"
            R"("worldY":0.0,"latG":0.0,"lonG":0.0,"pathLateral":0.0,"trackEdge":0.0,)"
            R"("fuelDl":0,"tireTempAvg":0,"flags":0}]})");
  // "+3" in the path is lap 3, encoded or not.
  EXPECT_EQ(server.get("/api/sessions/s1/laps/+3/telemetry").body, r.body);
  EXPECT_EQ(server.get("/api/sessions/s1/laps/%2B3/telemetry").body, r.body);
}

TEST_F(TelemetryRoutesTest, LapTelemetryFailures) {
  store.write_lap("s1", 0, {});
  // The file is named inside the telemetry folder; where that folder is stays out of replies.
  Reply r = server.get("/api/sessions/s1/laps/-1/telemetry");
  EXPECT_EQ(r.status, 500);
#ifdef _WIN32
  EXPECT_EQ(r.body,
            R"({"error":"Activity not found: Telemetry file not found: \"s1\\\\lap_-01.bin\""})");
#else
  EXPECT_EQ(r.body,
            R"({"error":"Activity not found: Telemetry file not found: \"s1/lap_-01.bin\""})");
#endif

  for (const char* lap : {"3.0", "2147483648", "-2147483649", "x", "+", "-", "%20", "1%00"}) {
    SCOPED_TRACE(lap);
    r = server.get(std::string("/api/sessions/s1/laps/") + lap + "/telemetry");
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.body.starts_with("Invalid URL: Cannot parse")) << r.body;
  }
  EXPECT_EQ(server.get("/api/sessions/s1/laps/2147483647/telemetry").status, 500);
  EXPECT_EQ(server.get("/api/sessions/s1/laps/-2147483648/telemetry").status, 500);

  // A corrupt lap file is an error, not an empty lap.
  std::filesystem::create_directories(store.telemetry / "s1");
  std::ofstream(store.telemetry / "s1" / "lap_004.bin", std::ios::binary) << "not a container";
  r = server.get("/api/sessions/s1/laps/4/telemetry");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with(R"({"error":")")) << r.body;
  EXPECT_EQ(r.body.find(store.folder.path().string()), std::string::npos) << r.body;
}

// The value after `"key":` in a sample object's text.
std::string_view value_after(std::string_view sample, std::string_view key) {
  const std::string quoted = "\"" + std::string(key) + "\":";
  const auto at = sample.find(quoted);
  if (at == std::string_view::npos) return {};
  auto value = sample.substr(at + quoted.size());
  return value.substr(0, value.find_first_of(",}"));
}

// Every value a stored pedal, steering, acceleration, lateral offset and track edge can hold is
// written exactly as the JSON writer writes the 32-bit quotient: the shortest text that reads
// back.
TEST_F(TelemetryRoutesTest, EveryStoredFractionIsWrittenInItsShortestForm) {
  std::vector<TelemetrySample> samples(65536);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    auto& s = samples[i];
    s.lap = 2;
    s.throttle = static_cast<std::uint8_t>(i);
    s.brake = static_cast<std::uint8_t>(i + 7);
    s.steering = static_cast<std::int8_t>(static_cast<std::uint8_t>(i));
    s.latG = static_cast<std::int8_t>(static_cast<std::uint8_t>(i));
    s.lonG = static_cast<std::int8_t>(static_cast<std::uint8_t>(i + 1));
    s.pathLateral = static_cast<std::int16_t>(static_cast<std::uint16_t>(i));
    s.trackEdge = static_cast<std::uint16_t>(i);
  }
  store.write_lap("s1", 2, samples);
  const Reply r = server.get("/api/sessions/s1/laps/2/telemetry");
  ASSERT_EQ(r.status, 200);
  auto quotient = [](float stored, float by) {
    std::string text;
    support::json::append_f32(text, stored / by);
    return text;
  };
  std::string_view body = r.body;
  std::size_t checked = 0;
  for (auto at = body.find("{\"sessionTime\""); at != std::string_view::npos;
       at = body.find("{\"sessionTime\"", at + 1)) {
    const auto sample = body.substr(at, body.find('}', at) - at + 1);
    const auto& s = samples[checked++];
    ASSERT_EQ(value_after(sample, "throttle"), quotient(s.throttle, 255.0f)) << checked;
    ASSERT_EQ(value_after(sample, "brake"), quotient(s.brake, 255.0f)) << checked;
    ASSERT_EQ(value_after(sample, "steering"), quotient(s.steering, 127.0f)) << checked;
    ASSERT_EQ(value_after(sample, "latG"), quotient(s.latG, 10.0f)) << checked;
    ASSERT_EQ(value_after(sample, "lonG"), quotient(s.lonG, 10.0f)) << checked;
    ASSERT_EQ(value_after(sample, "pathLateral"), quotient(s.pathLateral, 100.0f)) << checked;
    ASSERT_EQ(value_after(sample, "trackEdge"), quotient(s.trackEdge, 100.0f)) << checked;
  }
  EXPECT_EQ(checked, samples.size());
}

// A lap file written again in place, at the same size, is served as it now is.
TEST_F(TelemetryRoutesTest, ARewrittenLapFileIsServedAnew) {
  auto samples = two_samples();
  store.write_lap("s1", 3, samples);
  const Reply first = server.get("/api/sessions/s1/laps/3/telemetry");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(server.get("/api/sessions/s1/laps/3/telemetry").body, first.body);
  const auto file = store.telemetry / "s1" / "lap_003.bin";
  const auto size = std::filesystem::file_size(file);
  const auto modified = std::filesystem::last_write_time(file);
  samples[0].rpm = 8201;
  ASSERT_TRUE(activity_store::write_telemetry_file(file, samples, 60));
  ASSERT_EQ(std::filesystem::file_size(file), size);
  std::filesystem::last_write_time(file, modified);  // even when the time says nothing changed
  const Reply second = server.get("/api/sessions/s1/laps/3/telemetry");
  ASSERT_EQ(second.status, 200);
  EXPECT_NE(second.body.find("\"rpm\":8201"), std::string::npos);
  // A lap file that is removed is no longer served.
  std::filesystem::remove(file);
  EXPECT_EQ(server.get("/api/sessions/s1/laps/3/telemetry").status, 500);
}

// Ids that are not one plain folder name read no file, on every file route; the decoded form
// counts, so "%2e%2e" and "%5C" are caught as well as "..".
TEST_F(TelemetryRoutesTest, HostileIdsReachNoFile) {
  // Files where ".." would lead: the folder above the telemetry folder.
  store.write_lap("victim", 1, two_samples());
  activity_store::StandingsData standings;
  standings.snapshots.push_back({1.0f, {}});
  ASSERT_TRUE(activity_store::write_standings_file(store.telemetry, "victim", standings));
  ASSERT_TRUE(activity_store::write_extended_file(store.telemetry, "victim",
                                                  std::vector<ExtendedSample>(1)));
  for (const char* name : {"lap_001.bin", "standings.bin", "extended.bin"}) {
    std::filesystem::copy_file(store.telemetry / "victim" / name, store.folder.path() / name);
  }

  for (const char* id : {"..",
                         "%2e%2e",
                         "%2E%2E",
                         ".",
                         "%2e",
                         "a%5Cb",
                         "a%2Fb",
                         "a:b",
                         "a%3Ab",
                         "%00",
                         "a%00b",
                         "..%2Fvictim",
                         "%2e%2e%2fvictim",
                         "victim.",
                         "victim%20",
                         "victim%2E%20",
                         "...",
                         "CON",
                         "nul.txt",
                         "Com1",
                         "lpt9.log"}) {
    for (const char* route :
         {"/laps/1/telemetry", "/extended", "/extended/summary", "/standings"}) {
      const std::string target = std::string("/api/sessions/") + id + route;
      SCOPED_TRACE(target);
      const Reply r = server.get(target);
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, R"({"error":"Not found"})");
    }
  }
  // A raw ".." segment is just as refused as an encoded one.
  EXPECT_EQ(server.get("/api/sessions/../laps/1/telemetry").status, 404);
  // Invalid UTF-8 after decoding is refused by the server itself.
  EXPECT_EQ(server.get("/api/sessions/%FF/extended").status, 400);
}

ExtendedSample ext(std::uint16_t lap) {
  ExtendedSample s;
  s.lap = lap;
  s.brakeBias = 255;
  s.airTemp = 20;
  return s;
}

TEST_F(TelemetryRoutesTest, ExtendedGoldenAndConversions) {
  ExtendedSample s = ext(3);
  s.sessionTime = 61.5f;
  s.lapDeltaBest = 9.0f;
  s.tireTemps = {80, 81, 82, 83};
  s.tireTempsInner = {90, 0, 0, 0};
  s.tirePressures = {1725, 1731, 0, 1};
  s.tireWear = {1, 2, 3, 255};
  s.brakeTemps = {100, 100, 80, 80};
  s.suspensionTravel = {-12, 30, 0, 5};
  s.rideHeightFront = 455;
  s.fuelDl = 600;
  s.fuelUsedCl = 1234;
  s.fuelLapsRemaining = 25;
  s.waterTemp = 90;
  s.oilTemp = 100;
  s.oilPressure = 45;
  s.brakeBias = 114;
  s.absLevel = 2;
  s.tcLevel = 3;
  s.energyMode = 1;
  s.incidents = 4;
  s.incidentLimit = 17;
  s.trackTemp = 31;
  s.airTemp = 0;
  s.humidity = 55;
  s.windSpeed = 4;
  s.windDir = 90;
  s.damageFlags = 8;
  s.position = 2;
  s.carsInSession = 20;
  ASSERT_TRUE(activity_store::write_extended_file(store.telemetry, "s1",
                                                  std::vector<ExtendedSample>{s, ext(4)}));

  const std::string view3 =
      R"({"sessionTime":61.5,"lap":3,"tireTemps":[80,81,82,83],"tireTempsInner":[90,0,0,0],)"
      R"("tireTempsMiddle":[0,0,0,0],"tireTempsOuter":[0,0,0,0],)"
      R"("tirePressures":[1725,1731,0,1],"tireWear":[1,2,3,255],"brakeTemps":[400,400,320,320],)"
      R"("suspensionTravel":[-12,30,0,5],"rideHeightFront":455,"rideHeightRear":0,)"
      R"("fuelDl":600,"fuelUsedCl":1234,"fuelLapsRemaining":2.5,"waterTemp":90,"oilTemp":100,)"
      R"("oilPressureKpa":450,"brakeBias":57.0,"absLevel":2,"tcLevel":3,"energyMode":1,)"
      R"("incidents":4,"incidentLimit":17,"trackTemp":31,"airTemp":-20.0,"humidity":55,)"
      R"("windSpeed":4,"windDir":180.0,"damageFlags":8,"position":2,"carsInSession":20})";
  const std::string view4 =
      R"({"sessionTime":0.0,"lap":4,"tireTemps":[0,0,0,0],"tireTempsInner":[0,0,0,0],)"
      R"("tireTempsMiddle":[0,0,0,0],"tireTempsOuter":[0,0,0,0],"tirePressures":[0,0,0,0],)"
      R"("tireWear":[0,0,0,0],"brakeTemps":[0,0,0,0],"suspensionTravel":[0,0,0,0],)"
      R"("rideHeightFront":0,"rideHeightRear":0,"fuelDl":0,"fuelUsedCl":0,)"
      R"("fuelLapsRemaining":0.0,"waterTemp":0,"oilTemp":0,"oilPressureKpa":0,"brakeBias":null,)"
      R"("absLevel":0,"tcLevel":0,"energyMode":0,"incidents":0,"incidentLimit":0,"trackTemp":0,)"
      R"("airTemp":0.0,"humidity":0,"windSpeed":0,"windDir":0.0,"damageFlags":0,"position":0,)"
      R"("carsInSession":0})";

  Reply r = server.get("/api/sessions/s1/extended");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"sessionId":"s1","sampleCount":2,"samples":[)" + view3 + "," + view4 + "]}");

  struct Case {
    std::string query;
    std::string body;
  };
  const std::string only3 = R"({"sessionId":"s1","sampleCount":1,"samples":[)" + view3 + "]}";
  const std::string none = R"({"sessionId":"s1","sampleCount":0,"samples":[]})";
  for (const Case& c : std::vector<Case>{{"lap=3", only3},
                                         {"lap=%2B3", only3},
                                         {"lap=3&foo=x", only3},
                                         {"foo=bar&lap=3", only3},
                                         {"lap=9", none}}) {
    r = server.get("/api/sessions/s1/extended?" + c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
}

TEST_F(TelemetryRoutesTest, ExtendedQueryErrorsAndMissingData) {
  const std::string prefix = "Failed to deserialize query string: ";
  struct Case {
    std::string query;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{{"lap=", "cannot parse integer from empty string"},
                                         {"lap=abc", "invalid digit found in string"},
                                         {"lap=-1", "invalid digit found in string"},
                                         {"lap=+3", "invalid digit found in string"},
                                         {"lap=%2B", "invalid digit found in string"},
                                         {"lap=65536", "number too large to fit in target type"},
                                         {"lap=1&lap=1", "duplicate field `lap`"}}) {
    const Reply r = server.get("/api/sessions/s1/extended?" + c.query);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(r.body, prefix + c.reason) << c.query;
  }
  // No folder, or a folder without extended.bin: an empty answer that echoes the id.
  std::filesystem::create_directories(store.telemetry / "empty");
  for (const char* id : {"never_recorded", "empty"}) {
    Reply r = server.get(std::string("/api/sessions/") + id + "/extended");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string(R"({"sessionId":")") + id + R"(","sampleCount":0,"samples":[]})");
    r = server.get(std::string("/api/sessions/") + id + "/extended/summary");
    EXPECT_EQ(r.body, std::string(R"({"sessionId":")") + id + R"(","lapCount":0,"laps":[]})");
  }
  // A damaged file is a 500, not an empty list.
  std::ofstream(store.telemetry / "empty" / "extended.bin", std::ios::binary) << "garbage!";
  EXPECT_EQ(server.get("/api/sessions/empty/extended").status, 500);
  EXPECT_EQ(server.get("/api/sessions/empty/extended/summary").status, 500);
}

TEST_F(TelemetryRoutesTest, ExtendedSummaryPerLap) {
  std::vector<ExtendedSample> samples;
  auto add = [&](std::uint16_t lap, auto&& fill) {
    ExtendedSample s = ext(lap);
    fill(s);
    samples.push_back(s);
  };
  // Laps run 2, 3, 2, 1, 0 in the file.
  add(2, [](ExtendedSample& s) {
    s.tireTemps = {80, 0, 0, 0};
    s.tireTempsInner = {0, 0, 0, 0};
    s.tireTempsMiddle = {70, 0, 0, 0};
    s.tirePressures = {1725, 0, 0, 0};
    s.brakeTemps = {100, 0, 0, 0};
    s.suspensionTravel = {-120, 0, 0, 0};
    s.rideHeightFront = 300;
    s.tireWear = {10, 10, 10, 10};
    s.fuelDl = 500;
    s.incidents = 1;
    s.brakeBias = 110;
    s.waterTemp = 80;
  });
  add(3, [](ExtendedSample& s) { s.position = 5; });
  add(2, [](ExtendedSample& s) {
    s.tireTemps = {82, 0, 0, 0};
    s.tireTempsInner = {90, 0, 0, 0};
    s.tirePressures = {1731, 0, 0, 0};
    s.brakeTemps = {110, 0, 0, 0};
    s.suspensionTravel = {0, 0, 0, 0};
    s.tireWear = {11, 12, 13, 14};
    s.fuelDl = 480;
    s.fuelUsedCl = 200;
    s.incidents = 3;
    s.brakeBias = 108;
    s.waterTemp = 81;
  });
  add(2, [](ExtendedSample& s) {
    s.tireTemps = {0, 0, 0, 0};
    s.tireTempsInner = {92, 0, 0, 0};
    s.suspensionTravel = {60, 0, 0, 0};
    s.fuelDl = 470;
    s.fuelUsedCl = 300;
    s.incidents = 3;
    s.brakeBias = 255;  // the last sample decides
    s.airTemp = 45;
    s.trackTemp = 30;
    s.position = 4;
    s.absLevel = 1;
    s.waterTemp = 82;
  });
  add(1, [](ExtendedSample&) {});
  add(0, [](ExtendedSample&) {});
  ASSERT_TRUE(activity_store::write_extended_file(store.telemetry, "s1", samples));

  const Reply r = server.get("/api/sessions/s1/extended/summary");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string zero = R"({"avg":0.0,"min":0.0,"max":0.0})";
  const std::string zeros4 = "[" + zero + "," + zero + "," + zero + "," + zero + "]";
  auto empty_lap = [&](int lap, int position) {
    return R"({"lap":)" + std::to_string(lap) + R"(,"sampleCount":1,"tireTemps":)" + zeros4 +
           R"(,"tireTempsInner":null,"tireTempsMiddle":null,"tireTempsOuter":null,)"
           R"("tirePressures":null,"tireWearStart":[0,0,0,0],"tireWearEnd":[0,0,0,0],)"
           R"("brakeTemps":)" +
           zeros4 +
           R"(,"suspensionTravel":null,"rideHeightFront":null,"rideHeightRear":null,)"
           R"("fuelStartDl":0,"fuelEndDl":0,"fuelUsedCl":0,"waterTemp":)" +
           zero + R"(,"oilTemp":)" + zero +
           R"(,"brakeBias":null,"absLevel":0,"tcLevel":0,"energyMode":0,"incidentsStart":0,)"
           R"("incidentsEnd":0,"airTemp":0.0,"trackTemp":0,"position":)" +
           std::to_string(position) + "}";
  };
  const std::string lap2 =
      R"({"lap":2,"sampleCount":3,"tireTemps":[{"avg":54.0,"min":0.0,"max":82.0},)" + zero + "," +
      zero + "," + zero + R"(],"tireTempsInner":[{"avg":91.0,"min":90.0,"max":92.0},)" + zero +
      "," + zero + "," + zero + R"(],"tireTempsMiddle":[{"avg":70.0,"min":70.0,"max":70.0},)" +
      zero + "," + zero + "," + zero + R"(],"tireTempsOuter":)" + zeros4 +
      R"(,"tirePressures":[{"avg":172.8,"min":172.5,"max":173.1},)" + zero + "," + zero + "," +
      zero +
      R"(],"tireWearStart":[10,10,10,10],"tireWearEnd":[0,0,0,0],)"
      R"("brakeTemps":[{"avg":280.0,"min":0.0,"max":440.0},)" +
      zero + "," + zero + "," + zero +
      R"(],"suspensionTravel":[{"avg":-3.0,"min":-12.0,"max":6.0},)" + zero + "," + zero + "," +
      zero +
      R"(],"rideHeightFront":{"avg":30.0,"min":30.0,"max":30.0},"rideHeightRear":null,)"
      R"("fuelStartDl":500,"fuelEndDl":470,"fuelUsedCl":300,)"
      R"("waterTemp":{"avg":81.0,"min":80.0,"max":82.0},"oilTemp":)" +
      zero +
      R"(,"brakeBias":null,"absLevel":1,"tcLevel":0,"energyMode":0,"incidentsStart":1,)"
      R"("incidentsEnd":3,"airTemp":25.0,"trackTemp":30,"position":4})";
  EXPECT_EQ(r.body, R"({"sessionId":"s1","lapCount":4,"laps":[)" + empty_lap(0, 0) + "," +
                        empty_lap(1, 0) + "," + lap2 + "," + empty_lap(3, 5) + "]}");
}

TEST_F(TelemetryRoutesTest, StandingsGoldenAndEmpty) {
  Reply r = server.get("/api/sessions/s1/standings");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"drivers":[],"snapshots":[]})");

  activity_store::StandingsData data;
  activity_store::StandingsDriver bare;
  bare.carIdx = 3;
  bare.name = "Bo";
  bare.carName = "BMW M4";
  activity_store::StandingsDriver full;
  full.carIdx = 0;
  full.name = "Ana \"Fast\"";
  full.carName = "Porsche 963";
  full.carClass = "Hypercar";
  full.carNumber = "6";
  full.team = "Penske";
  full.isPlayer = true;
  full.skillRating = 2500;
  full.licenseLevel = "A 4.99";
  data.drivers = {bare, full};
  activity_store::StandingsEntry second{.carIdx = 3,
                                        .position = 2,
                                        .positionInClass = 0,
                                        .lapsCompleted = 7,
                                        .lastLapTimeMs = 84123,
                                        .bestLapTimeMs = 83999,
                                        .gapToLeaderMs = -1500,
                                        .trackPct = 40000,
                                        .flags = 0x10,
                                        .pitStops = 1};
  activity_store::StandingsEntry first{.carIdx = 0, .position = 1, .positionInClass = 1};
  data.snapshots = {{123.4f, {second, first}}, {0.1f, {}}};
  ASSERT_TRUE(activity_store::write_standings_file(store.telemetry, "s1", data));

  r = server.get("/api/sessions/s1/standings");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"drivers":[{"carClass":null,"carIdx":3,"carName":"BMW M4","carNumber":null,)"
            R"("isAi":false,"isPlayer":false,"licenseLevel":null,"name":"Bo","skillRating":null,)"
            R"("team":null},{"carClass":"Hypercar","carIdx":0,"carName":"Porsche 963",)"
            R"("carNumber":"6","isAi":false,"isPlayer":true,"licenseLevel":"A 4.99",)"
            R"("name":"Ana \"Fast\"","skillRating":2500,"team":"Penske"}],)"
            R"("snapshots":[{"entries":[{"bestLapTimeMs":83999,"carIdx":3,"flags":16,)"
            R"("gapToLeaderMs":-1500,"lapsCompleted":7,"lastLapTimeMs":84123,"pitStops":1,)"
            R"("position":2,"positionInClass":0,"trackPct":40000},{"bestLapTimeMs":0,)"
            R"("carIdx":0,"flags":0,"gapToLeaderMs":0,"lapsCompleted":0,"lastLapTimeMs":0,)"
            R"("pitStops":0,"position":1,"positionInClass":1,"trackPct":0}],)"
            R"("sessionTime":123.4000015258789},{"entries":[],)"
            R"("sessionTime":0.10000000149011612}]})");

  std::ofstream(store.telemetry / "s1" / "standings.bin", std::ios::binary | std::ios::trunc)
      << "broken";
  r = server.get("/api/sessions/s1/standings");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with(R"({"error":")")) << r.body;
}

}  // namespace
}  // namespace pacefold::testing
