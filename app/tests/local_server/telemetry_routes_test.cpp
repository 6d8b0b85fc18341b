// Lap telemetry, extended telemetry and its summary, and standings over real telemetry files.
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <activity_store/telemetry_file/container.hpp>
#include <activity_store/telemetry_file/extended_file.hpp>
#include <activity_store/telemetry_file/standings_file.hpp>
#include <fstream>
#include <functional>
#include <limits>
#include <pacefold/local_server/api_router.hpp>
#include <support/file.hpp>
#include <support/json.hpp>

#include "api_test_support.hpp"

namespace pacefold::testing {
namespace {

using activity_store::ExtendedSample;
using activity_store::TelemetrySample;

// The tests put files under store.telemetry, through write_lap or directly, and the server reads
// them when asked. The store comes first so that it outlives the server.
class TelemetryRoutesTest : public ::testing::Test {
 protected:
  TestStore store;
  ApiServer server{store.state(), patient_options()};
};

// The first sample gives its fields distinct values, so two swapped fields would show in the
// reply. The second leaves many at their defaults to show how zeros are written. The clutch and
// replayFrame values are stored but do not appear in the reply.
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
  // One step below -127, which stands for full lock. The result is -128/127 = -1.007874, so the
  // reply does not clamp to -1.
  b.steering = -128;
  b.gear = -1;
  return {a, b};
}

TEST_F(TelemetryRoutesTest, LapTelemetryGolden) {
  store.write_lap("s1", 3, two_samples());
  const Reply r = server.get("/api/sessions/s1/laps/3/telemetry");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // Stored integers are scaled on the way out: pedals by 255 (128 gives 0.5019608, 51 gives 0.2),
  // accelerations by 10 (-12 gives -1.2), pathLateral and trackEdge by 100 (65535 gives 655.35).
  // Fuel and tire temperature stay as stored. The keys keep a fixed order that is not
  // alphabetical, unlike in the session replies.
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
  // A plus sign in a path is a plus sign, whereas in a query it means a space. Both spellings must
  // therefore give the same bytes.
  EXPECT_EQ(server.get("/api/sessions/s1/laps/%2B3/telemetry").body, r.body);
}

TEST_F(TelemetryRoutesTest, LapTelemetryFailures) {
  // Gives the session a recorded lap, so that the request for lap -1 fails for want of that one
  // file.
  store.write_lap("s1", 0, {});
  // The file is named inside the telemetry folder; where that folder is stays out of replies.
  Reply r = server.get("/api/sessions/s1/laps/-1/telemetry");
  EXPECT_EQ(r.status, 500);
#ifdef _WIN32
  // The separator is doubled twice, once when the path is put in quotes and once by the JSON
  // encoding, which makes four backslashes.
  EXPECT_EQ(r.body,
            R"({"error":"Activity not found: Telemetry file not found: \"s1\\\\lap_-01.bin\""})");
#else
  EXPECT_EQ(r.body,
            R"({"error":"Activity not found: Telemetry file not found: \"s1/lap_-01.bin\""})");
#endif

  // Not a whole number, or outside the signed 32-bit range. These are refused with 400 while the
  // path is read, before a file is looked for.
  for (const char* lap : {"3.0", "2147483648", "-2147483649", "x", "+", "-", "%20", "1%00"}) {
    SCOPED_TRACE(lap);
    r = server.get(std::string("/api/sessions/s1/laps/") + lap + "/telemetry");
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.body.starts_with("Invalid URL: Cannot parse")) << r.body;
  }
  // The two ends of the 32-bit range are valid lap numbers. They get through parsing and fail only
  // because no such file exists, hence 500 and not 400.
  EXPECT_EQ(server.get("/api/sessions/s1/laps/2147483647/telemetry").status, 500);
  EXPECT_EQ(server.get("/api/sessions/s1/laps/-2147483648/telemetry").status, 500);

  // A corrupt lap file is an error, not an empty lap.
  std::filesystem::create_directories(store.telemetry / "s1");
  std::ofstream(store.telemetry / "s1" / "lap_004.bin", std::ios::binary) << "not a container";
  r = server.get("/api/sessions/s1/laps/4/telemetry");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with(R"({"error":")")) << r.body;
  // The error may describe the problem but must not contain the temporary folder's full path.
  EXPECT_EQ(r.body.find(store.folder.path().string()), std::string::npos) << r.body;
}

// The value after `"key":` in a sample object's text.
std::string_view value_after(std::string_view sample, std::string_view key) {
  // Works only for plain values, since the text is cut at the next comma or closing brace and an
  // array would be cut short. An absent key gives an empty view. The result points into the
  // sample's text, so the reply must stay alive while it is used.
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
  // One sample for each 16-bit value, so pathLateral and trackEdge take every value they can hold.
  // The 8-bit fields run through theirs 256 times.
  std::vector<TelemetrySample> samples(65536);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    auto& s = samples[i];
    s.lap = 2;
    s.throttle = static_cast<std::uint8_t>(i);
    // The shift by 7, like the shift by 1 for lonG below, keeps this field different from its
    // neighbour. Writing one in place of the other would be noticed.
    s.brake = static_cast<std::uint8_t>(i + 7);
    // Goes through the unsigned type to keep the low eight bits and then reads them as signed: 200
    // becomes -56.
    s.steering = static_cast<std::int8_t>(static_cast<std::uint8_t>(i));
    s.latG = static_cast<std::int8_t>(static_cast<std::uint8_t>(i));
    s.lonG = static_cast<std::int8_t>(static_cast<std::uint8_t>(i + 1));
    s.pathLateral = static_cast<std::int16_t>(static_cast<std::uint16_t>(i));
    s.trackEdge = static_cast<std::uint16_t>(i);
  }
  store.write_lap("s1", 2, samples);
  const Reply r = server.get("/api/sessions/s1/laps/2/telemetry");
  ASSERT_EQ(r.status, 200);
  // The reference divides in 32-bit floats and uses the JSON writer's own function. Dividing in
  // double would give longer texts that do not match.
  auto quotient = [](float stored, float by) {
    std::string text;
    support::json::append_f32(text, stored / by);
    return text;
  };
  std::string_view body = r.body;
  std::size_t checked = 0;
  // Every sample object begins with sessionTime and has no nested braces, so the next closing
  // brace ends it.
  for (auto at = body.find("{\"sessionTime\""); at != std::string_view::npos;
       at = body.find("{\"sessionTime\"", at + 1)) {
    const auto sample = body.substr(at, body.find('}', at) - at + 1);
    // The n-th object in the reply belongs to the n-th sample written. The counter moves on here,
    // so the failure messages below count from 1.
    const auto& s = samples[checked++];
    ASSERT_EQ(value_after(sample, "throttle"), quotient(s.throttle, 255.0f)) << checked;
    ASSERT_EQ(value_after(sample, "brake"), quotient(s.brake, 255.0f)) << checked;
    ASSERT_EQ(value_after(sample, "steering"), quotient(s.steering, 127.0f)) << checked;
    ASSERT_EQ(value_after(sample, "latG"), quotient(s.latG, 10.0f)) << checked;
    ASSERT_EQ(value_after(sample, "lonG"), quotient(s.lonG, 10.0f)) << checked;
    ASSERT_EQ(value_after(sample, "pathLateral"), quotient(s.pathLateral, 100.0f)) << checked;
    ASSERT_EQ(value_after(sample, "trackEdge"), quotient(s.trackEdge, 100.0f)) << checked;
  }
  // If the reply had no samples, or ended early, the loop would pass without complaint. This count
  // catches that.
  EXPECT_EQ(checked, samples.size());
}

// The longest texts every field can take (floats at the edges of the plain and exponent forms,
// signs, non-finite values, the widest integers) come out whole and exactly as the JSON writer
// writes them, in a reply built whole and in one streamed in pieces.
TEST_F(TelemetryRoutesTest, TheLongestValueTextsAreWrittenWhole) {
  // Eleven values. Those that JSON cannot express as numbers, NaN and infinity, are included. The
  // expected text for them is also taken from the JSON writer and not spelled out here.
  const std::vector<float> floats = {-1.2345678e-7f,
                                     -0.0000012345678f,
                                     -999999900000.0f,
                                     -1.2345678e13f,
                                     std::numeric_limits<float>::max(),
                                     -std::numeric_limits<float>::denorm_min(),
                                     -std::numeric_limits<float>::min(),
                                     std::numeric_limits<float>::quiet_NaN(),
                                     -std::numeric_limits<float>::infinity(),
                                     -0.0f,
                                     0.1f};
  auto text_of = [](float v) {
    std::string text;
    support::json::append_f32(text, v);
    return text;
  };
  // 40 samples make the reply that is built whole and 18,500 the one that is streamed, so both
  // ways of writing meet the same values.
  for (const std::size_t count : {std::size_t{40}, std::size_t{18'500}}) {
    std::vector<TelemetrySample> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
      auto& s = samples[i];
      // The four float fields start at different places in the list. Within any eleven samples
      // each field has therefore held each value, and neighbouring fields hold different ones.
      s.sessionTime = floats[i % floats.size()];
      s.trackPct = floats[(i + 1) % floats.size()];
      s.worldX = floats[(i + 2) % floats.size()];
      s.worldY = floats[(i + 3) % floats.size()];
      s.lap = 65535;
      s.gear = -128;
      s.speedKmh = 65535;
      s.rpm = 65535;
      s.fuelDl = 65535;
      s.tireTempAvg = 255;
      s.flags = 255;
      s.steering = -128;
      s.latG = -128;
      s.lonG = -127;
      s.throttle = 1;
      s.brake = 3;
      s.pathLateral = -32768;
      s.trackEdge = 65535;
    }
    store.write_lap("s1", 5, samples);
    const Reply r = server.get("/api/sessions/s1/laps/5/telemetry");
    ASSERT_EQ(r.status, 200) << count;
    std::string_view body = r.body;
    // The reply must end with a complete sample and the closing of the list and object. A text cut
    // short at the end fails here before the samples are compared.
    ASSERT_TRUE(body.ends_with("}]}")) << count;
    std::size_t checked = 0;
    for (auto at = body.find("{\"sessionTime\""); at != std::string_view::npos;
         at = body.find("{\"sessionTime\"", at + 1)) {
      const auto sample = body.substr(at, body.find('}', at) - at + 1);
      const auto& s = samples[checked++];
      ASSERT_EQ(value_after(sample, "sessionTime"), text_of(s.sessionTime)) << checked;
      ASSERT_EQ(value_after(sample, "trackPct"), text_of(s.trackPct)) << checked;
      ASSERT_EQ(value_after(sample, "worldX"), text_of(s.worldX)) << checked;
      ASSERT_EQ(value_after(sample, "worldY"), text_of(s.worldY)) << checked;
      // Compares everything from "lap" to the brace at once, which also fixes the keys and their
      // order. The two world coordinates are copied from the sample itself because they were
      // checked just above. Fixed values follow the scaling: -128/10 is -12.8 and -32768/100 is
      // -327.68.
      ASSERT_EQ(sample.substr(sample.find("\"lap\"")),
                R"("lap":65535,"throttle":)" + text_of(1.0f / 255.0f) + R"(,"brake":)" +
                    text_of(3.0f / 255.0f) +
                    R"(,"steering":-1.007874,)"
                    R"("gear":-128,"speedKmh":65535,"rpm":65535,"worldX":)" +
                    std::string(value_after(sample, "worldX")) + R"(,"worldY":)" +
                    std::string(value_after(sample, "worldY")) +
                    R"(,"latG":-12.8,"lonG":-12.7,"pathLateral":-327.68,"trackEdge":655.35,)"
                    R"("fuelDl":65535,"tireTempAvg":255,"flags":255})")
          << checked;
    }
    EXPECT_EQ(checked, count);
  }
}

// A lap file written again in place, at the same size, is served as it now is.
TEST_F(TelemetryRoutesTest, ARewrittenLapFileIsServedAnew) {
  auto samples = two_samples();
  store.write_lap("s1", 3, samples);
  const Reply first = server.get("/api/sessions/s1/laps/3/telemetry");
  ASSERT_EQ(first.status, 200);
  // The repeated request lets anything kept from the first one come into use before the file
  // changes.
  EXPECT_EQ(server.get("/api/sessions/s1/laps/3/telemetry").body, first.body);
  const auto file = store.telemetry / "s1" / "lap_003.bin";
  // Size and time are noted so that the rewritten file can be made to look the same from outside.
  // Only its content, rpm 8201 in place of 8200, then tells the two apart.
  const auto size = std::filesystem::file_size(file);
  const auto modified = std::filesystem::last_write_time(file);
  samples[0].rpm = 8201;
  ASSERT_TRUE(activity_store::write_telemetry_file(file, samples, 60));
  // The test proves its point only if the size really is unchanged, so a difference ends it here.
  ASSERT_EQ(std::filesystem::file_size(file), size);
  std::filesystem::last_write_time(file, modified);  // even when the time says nothing changed
  const Reply second = server.get("/api/sessions/s1/laps/3/telemetry");
  ASSERT_EQ(second.status, 200);
  EXPECT_NE(second.body.find("\"rpm\":8201"), std::string::npos);
  // A lap file that is removed is no longer served.
  std::filesystem::remove(file);
  // Nothing remembered from the earlier replies may stand in for the file. The answer is the 500
  // of a lap without a file.
  EXPECT_EQ(server.get("/api/sessions/s1/laps/3/telemetry").status, 500);
}

// Ids that are not one plain folder name read no file, on every file route; the decoded form
// counts, so "%2e%2e" and "%5C" are caught as well as "..".
TEST_F(TelemetryRoutesTest, HostileIdsReachNoFile) {
  // Files where ".." would lead: the folder above the telemetry folder.
  store.write_lap("victim", 1, two_samples());
  // All three kinds of file exist and can be read. A request that reached one would answer 200, so
  // a 404 means that the id itself was refused.
  activity_store::StandingsData standings;
  standings.snapshots.push_back({1.0f, {}});
  ASSERT_TRUE(activity_store::write_standings_file(store.telemetry, "victim", standings));
  ASSERT_TRUE(activity_store::write_extended_file(store.telemetry, "victim",
                                                  std::vector<ExtendedSample>(1)));
  // The copies lie where an id of ".." would lead: one level above the telemetry folder, under the
  // names the routes look for.
  for (const char* name : {"lap_001.bin", "standings.bin", "extended.bin"}) {
    std::filesystem::copy_file(store.telemetry / "victim" / name, store.folder.path() / name);
  }
  // Where Windows would open the folder of "victim" for any case of its name, links do here.
#if !defined(_WIN32)
  // Windows' folders are case-blind already; elsewhere a link stands in for that.
  for (const char* alias : {"VICTIM", "Victim", "victiM"}) {
    // The link target is relative and is resolved from the telemetry folder, so each alias opens
    // the folder "victim" there.
    std::filesystem::create_directory_symlink("victim", store.telemetry / alias);
  }
#endif

  // The groups are: dot names, path separators, colons, NUL characters, names ending in a dot or
  // space (which Windows drops), reserved device names with or without an extension, and other
  // spellings of an existing folder's name. Several come both plain and encoded, because the check
  // applies to the decoded id.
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
                         "lpt9.log",
                         "VICTIM",
                         "Victim",
                         "victiM",
                         "CONIN$",
                         "conout%24",
                         "CONOUT$.txt"}) {
    // Each route that opens a file is tried with each id, since a check left out of one route
    // would not show on the others.
    for (const char* route :
         {"/laps/1/telemetry", "/extended", "/extended/summary", "/standings"}) {
      const std::string target = std::string("/api/sessions/") + id + route;
      SCOPED_TRACE(target);
      const Reply r = server.get(target);
      // 404 is telling here. An ordinary id without a file gives 500 for a lap and an empty 200 on
      // the other three routes.
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, R"({"error":"Not found"})");
    }
  }
  // A raw ".." segment is just as refused as an encoded one.
  EXPECT_EQ(server.get("/api/sessions/../laps/1/telemetry").status, 404);
  // Invalid UTF-8 after decoding is refused by the server itself.
  EXPECT_EQ(server.get("/api/sessions/%FF/extended").status, 400);
}

// Sets the two fields whose stored zero would not mean "nothing": a brakeBias of 255 is reported
// as null, and an airTemp of 20 as 0.0 because the stored value is 20 above the real one.
ExtendedSample ext(std::uint16_t lap) {
  ExtendedSample s;
  s.lap = lap;
  s.brakeBias = 255;
  s.airTemp = 20;
  return s;
}

// A small file that inflates to more than its kind may hold is refused with 500 and the bound in
// the error, on every route that reads it, and the session's other files still answer.
TEST_F(TelemetryRoutesTest, FilesBeyondWhatTheirKindMayHoldAreRefused) {
  // Wraps a payload as a complete file: header, compressed frame, then the digest over both. The
  // payload itself is then what the tests are about, not a damaged wrapper.
  auto container = [](const std::vector<std::uint8_t>& payload) {
    auto h = activity_store::build_file_header(1, 1);
    h.flags = activity_store::FLAG_COMPRESSED | activity_store::FLAG_SIGNED;
    const auto hb = activity_store::encode_file_header(h);
    const auto frame = *activity_store::compress_payload(payload);
    std::vector<std::uint8_t> out(hb.begin(), hb.end());
    out.insert(out.end(), frame.begin(), frame.end());
    // The digest covers the encoded header as well as the frame, so it is computed after the flags
    // are set, and it goes last.
    const auto d = activity_store::file_digest(hb, frame);
    out.insert(out.end(), d.begin(), d.end());
    return out;
  };
  auto write = [](const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  };
  // "real" is the comparison session with good files. "bomb" has one good lap, which must still be
  // served when its other files are refused.
  store.write_lap("real", 1, two_samples());
  store.write_lap("bomb", 1, two_samples());
  ASSERT_TRUE(
      activity_store::write_extended_file(store.telemetry, "real", std::vector{ext(1), ext(2)}));
  // 860,369 zero records: all of 64 MiB, in a few kilobytes.
  const std::uint64_t records = (activity_store::kMaxDecompressedSize - 8) / 78;
  std::vector<std::uint8_t> extended(8 + records * 78, 0);
  // Writes the record count as eight bytes, lowest byte first. The same loop is used for the lap
  // file below.
  for (int i = 0; i < 8; ++i) extended[i] = static_cast<std::uint8_t>(records >> (8 * i));
  write(store.telemetry / "bomb" / "extended.bin", container(extended));
  extended = {};
  // One snapshot of three million entries.
  std::vector<std::uint8_t> standings(16, 0);
  // Sets the second of the two leading 8-byte counts to 1: no drivers and one snapshot. Four bytes
  // for the snapshot's time follow, and then the entry count.
  standings[8] = 1;
  standings.resize(20, 0);
  const std::uint64_t entries = 3'000'000;
  for (int i = 0; i < 8; ++i) standings.push_back(static_cast<std::uint8_t>(entries >> (8 * i)));
  // 3,000,000 entries of 21 bytes are 63,000,000 bytes, again below the general limit of 64 MiB,
  // so the number of entries is what has to be refused.
  standings.resize(standings.size() + entries * 21, 0);
  write(store.telemetry / "bomb" / "standings.bin", container(standings));
  standings = {};
  // A lap of two hours at 60 Hz.
  const std::uint64_t samples = 2 * 3600 * 60;
  std::vector<std::uint8_t> lap(8 + samples * activity_store::kSampleRecordSize, 0);
  for (int i = 0; i < 8; ++i) lap[i] = static_cast<std::uint8_t>(samples >> (8 * i));
  auto lap_file = container(lap);
  lap_file[4] = activity_store::kFileVersion;
  write(store.telemetry / "bomb" / "lap_002.bin", lap_file);
  lap = {};

  // The first two rows read the same file through different routes and must meet the same limit:
  // 13,478,408 bytes, which is 8 + 172,800 x 78.
  const struct {
    const char* route;
    const char* error;  // in the reply's text
  } cases[] = {
      {"/extended", "exceeds the limit of 13478408 bytes"},
      {"/extended/summary", "exceeds the limit of 13478408 bytes"},
      {"/standings", "holds 3000000, more than the 256 entries of one per car index"},
      {"/laps/2/telemetry", "432000 samples"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    const Reply bomb = server.get(std::string("/api/sessions/bomb") + c.route);
    EXPECT_EQ(bomb.status, 500);
    EXPECT_NE(bomb.body.find(c.error), std::string::npos) << bomb.body.substr(0, 300);
    // The reply must be a short error, with none of the inflated data in it.
    EXPECT_LT(bomb.body.size(), 1000u);
  }
  EXPECT_EQ(server.get("/api/sessions/bomb/laps/1/telemetry").status, 200);
  const Reply real = server.get("/api/sessions/real/extended");
  EXPECT_EQ(real.status, 200);
  EXPECT_NE(real.body.find(R"("sampleCount":2)"), std::string::npos);
}

TEST_F(TelemetryRoutesTest, ExtendedGoldenAndConversions) {
  ExtendedSample s = ext(3);
  s.sessionTime = 61.5f;
  // Stored but absent from the expected reply, so this value would stand out if the field were
  // ever written.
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

  // Conversions from the stored values: brake temperatures times 4 (100 gives 400),
  // fuelLapsRemaining divided by 10 (25 gives 2.5), oil pressure times 10 (45 gives 450), brake
  // bias halved (114 gives 57.0), air temperature minus 20 (0 gives -20.0), wind direction doubled
  // (90 gives 180.0). Tire pressures and suspension travel are passed on as stored here, though
  // the summary scales them.
  const std::string view3 =
      R"({"sessionTime":61.5,"lap":3,"tireTemps":[80,81,82,83],"tireTempsInner":[90,0,0,0],)"
      R"("tireTempsMiddle":[0,0,0,0],"tireTempsOuter":[0,0,0,0],)"
      R"("tirePressures":[1725,1731,0,1],"tireWear":[1,2,3,255],"brakeTemps":[400,400,320,320],)"
      R"("suspensionTravel":[-12,30,0,5],"rideHeightFront":455,"rideHeightRear":0,)"
      R"("fuelDl":600,"fuelUsedCl":1234,"fuelLapsRemaining":2.5,"waterTemp":90,"oilTemp":100,)"
      R"("oilPressureKpa":450,"brakeBias":57.0,"absLevel":2,"tcLevel":3,"energyMode":1,)"
      R"("incidents":4,"incidentLimit":17,"trackTemp":31,"airTemp":-20.0,"humidity":55,)"
      R"("windSpeed":4,"windDir":180.0,"damageFlags":8,"position":2,"carsInSession":20})";
  // A sample with nothing recorded: zeros throughout, except that the brake bias is null and the
  // air temperature comes out as 0.0, both through the values that ext() sets.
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
  // The filter changes both the list and sampleCount. Unknown keys are ignored wherever they
  // stand, and a lap without samples is an empty 200, not a 404.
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
  // The lap here is an unsigned 16-bit number. 65536 is one too large, and -1 fails as a bad digit
  // because no minus sign is accepted. The plain "+3" arrives as " 3" and is refused, while a lone
  // encoded plus has no digits after it.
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
  // Each sample starts from ext(), so what a test does not set counts as not recorded. The order
  // of the calls is the order in the file.
  auto add = [&](std::uint16_t lap, auto&& fill) {
    ExtendedSample s = ext(lap);
    fill(s);
    samples.push_back(s);
  };
  // Laps run 2, 3, 2, 1, 0 in the file.
  add(2, [](ExtendedSample& s) {
    s.tireTemps = {80, 0, 0, 0};
    // Zero in the inner, middle and outer readings means no reading and is left out: the inner
    // average is (90 + 92) / 2 = 91.0. The plain tire temperatures do count zeros, which gives (80
    // + 82 + 0) / 3 = 54.0 with a minimum of 0.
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
    // A sample whose four travel values are all zero is left out. The average is then (-12.0 +
    // 6.0) / 2 = -3.0; with this sample included it would be -2.0.
    s.suspensionTravel = {0, 0, 0, 0};
    s.tireWear = {11, 12, 13, 14};
    s.fuelDl = 480;
    s.fuelUsedCl = 200;
    s.incidents = 3;
    s.brakeBias = 108;
    s.waterTemp = 81;
  });
  // The last sample of the lap supplies its end values: wear back at 0 because it is unset here,
  // fuel 470, three incidents, position 4 and air temperature 45 - 20 = 25.0.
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
  // The expected text for a lap with one sample and no readings. Groups that can be absent are
  // null as a whole, while tire, brake, water and oil temperatures are reported as zeros. The
  // position is a parameter because lap 3 sets it to 5.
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
  // Scaled values: pressures by 10 (1725 and 1731 average 172.8), brakes times 4 ((400 + 440 + 0)
  // / 3 = 280.0), ride height by 10 (300 gives 30.0). The outer temperatures are zeros and not
  // null, because the lap does have inner and middle readings.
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
  // The laps come out as 0, 1, 2, 3 although the file begins with lap 2 and ends with lap 0.
  EXPECT_EQ(r.body, R"({"sessionId":"s1","lapCount":4,"laps":[)" + empty_lap(0, 0) + "," +
                        empty_lap(1, 0) + "," + lap2 + "," + empty_lap(3, 5) + "]}");
}

TEST_F(TelemetryRoutesTest, StandingsGoldenAndEmpty) {
  // Asked before the file exists: an empty answer with 200, and without the session id that the
  // extended route echoes.
  Reply r = server.get("/api/sessions/s1/standings");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"drivers":[],"snapshots":[]})");

  activity_store::StandingsData data;
  // This driver leaves the optional fields unset and the next one fills them, so the reply shows
  // each as null and with a value. The quotes in the second name check the escaping.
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
  // Snapshots, entries and drivers are all deliberately out of order by time, position and index.
  // The reply must keep the order of the file.
  data.snapshots = {{123.4f, {second, first}}, {0.1f, {}}};
  ASSERT_TRUE(activity_store::write_standings_file(store.telemetry, "s1", data));

  r = server.get("/api/sessions/s1/standings");
  ASSERT_EQ(r.status, 200) << r.body;
  // Session times are 32-bit values widened to double before they are written, so 123.4 appears as
  // 123.4000015258789. The lap route writes the short 32-bit form instead. The flags 0x10 become
  // the decimal 16.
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

  // Replaces the good file with six bytes that are no container. The answer must become an error
  // and not the empty lists of an absent file.
  std::ofstream(store.telemetry / "s1" / "standings.bin", std::ios::binary | std::ios::trunc)
      << "broken";
  r = server.get("/api/sessions/s1/standings");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with(R"({"error":")")) << r.body;
}

// The text between a reply's opening "<list>":[ and its closing ]}: one element when the file
// held one.
std::string elements(const std::string& body, std::string_view list) {
  // For {"laps":[X]} with the list "laps" the result is X. The list has to be the last member,
  // because exactly the two closing characters are removed. Any other shape gives an empty string,
  // which the callers check for.
  const std::string open = "\"" + std::string(list) + "\":[";
  const auto at = body.find(open);
  if (at == std::string::npos || !body.ends_with("]}")) return {};
  const auto from = at + open.size();
  return body.substr(from, body.size() - 2 - from);
}

// Joins n copies with commas between them and none at either end, as they would stand in a JSON
// array.
std::string repeated(const std::string& element, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(i ? "," : "").append(element);
  return out;
}

// A file too large to answer whole is answered a piece at a time with the same bytes as a small
// one: each row writes one record to a small file and many to a large one, and the large reply
// must be chunked and equal to the small reply's element repeated.
TEST_F(TelemetryRoutesTest, LargeFilesAreStreamedWithTheBytesOfAWholeReply) {
  activity_store::StandingsDriver driver;
  driver.carIdx = 7;
  driver.name = "Ana";
  driver.carName = "Porsche 963";
  activity_store::StandingsSnapshot snap{61.25f, {}};
  for (std::uint8_t i = 0; i < 20; ++i) {
    snap.entries.push_back({.carIdx = i,
                            .position = static_cast<std::uint8_t>(i + 1),
                            .lapsCompleted = 12,
                            .lastLapTimeMs = 83999u + i,
                            .gapToLeaderMs = -i * 100,
                            .trackPct = 40000,
                            .flags = 0x10});
  }
  auto standings = [&](const char* id, std::size_t n) {
    activity_store::StandingsData data{{driver}, std::vector(n, snap)};
    ASSERT_TRUE(activity_store::write_standings_file(store.telemetry, id, data));
  };
  ExtendedSample lap1 = ext(1);
  lap1.sessionTime = 12.5f;
  lap1.tirePressures = {1801, 1795, 1750, 1760};
  // Differs from lap1 only in the lap number, so the filter on lap 2 decides which of the two
  // appears.
  ExtendedSample lap2 = lap1;
  lap2.lap = 2;
  auto extended = [&](const char* id, std::size_t n) {
    std::vector<ExtendedSample> samples;
    // Laps 1 and 2 alternate. An even number of records holds equally many of each, so 20,000
    // records leave 10,000 after filtering for lap 2.
    for (std::size_t i = 0; i < n; ++i) samples.push_back(i % 2 ? lap2 : lap1);
    ASSERT_TRUE(activity_store::write_extended_file(store.telemetry, id, samples));
  };
  // The head is written out for each case because it holds the id and the count, in which the
  // small and large replies differ. The standings head has neither, but it does carry the driver
  // list.
  const struct {
    const char* route;
    std::function<void(const char*, std::size_t)> write;
    std::size_t large;  // records in the large file
    const char* list;
    std::string head;  // the large reply up to its list
  } cases[] = {
      {"/standings", standings, 3'000, "snapshots",
       R"({"drivers":[{"carClass":null,"carIdx":7,"carName":"Porsche 963","carNumber":null,)"
       R"("isAi":false,"isPlayer":false,"licenseLevel":null,"name":"Ana","skillRating":null,)"
       R"("team":null}],"snapshots":[)"},
      {"/extended", extended, 20'000, "samples",
       R"({"sessionId":"large","sampleCount":20000,"samples":[)"},
      {"/extended?lap=2", extended, 20'000, "samples",
       R"({"sessionId":"large","sampleCount":10000,"samples":[)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    // Two records (laps 1 and 2 where the kind has laps) make the small file.
    c.write("small", 2);
    c.write("large", c.large);
    const Reply small = server.get(std::string("/api/sessions/small") + c.route);
    ASSERT_EQ(small.status, 200) << small.body.substr(0, 300);
    // The small reply must not be chunked, or the two ways of answering would not both be covered.
    EXPECT_FALSE(small.has_header("Transfer-Encoding"));
    // The small file's two records, written as many times as the large file holds pairs.
    const std::string element = elements(small.body, c.list);
    ASSERT_FALSE(element.empty()) << small.body.substr(0, 300);
    const Reply large = server.get(std::string("/api/sessions/large") + c.route);
    ASSERT_EQ(large.status, 200) << large.body.substr(0, 300);
    EXPECT_EQ(large.header("Transfer-Encoding"), "chunked");
    EXPECT_TRUE(large.body.starts_with(c.head)) << large.body.substr(0, 300);
    // Without a filter the element is a pair of records. With lap=2 it is the single record left
    // of the pair. Both repeat half as often as the large file has records: 1,500 times for
    // standings and 10,000 for extended.
    const std::string expected = c.head + repeated(element, c.large / 2) + "]}";
    EXPECT_EQ(large.body.size(), expected.size());
    // Compared as a plain condition so that a failure does not print two very long texts. The
    // sizes above give the first hint.
    EXPECT_TRUE(large.body == expected);
  }
}

// The summary of a large file comes in lap order however the file orders its laps, a lap each
// when every sample is a lap of its own (far more laps than one pass summarises).
TEST_F(TelemetryRoutesTest, ALargeSummaryComesInLapOrder) {
  ExtendedSample s = ext(0);
  s.tirePressures = {1801, 1795, 1750, 1760};
  s.rideHeightFront = 455;
  ASSERT_TRUE(activity_store::write_extended_file(store.telemetry, "small", std::vector{s}));
  const Reply small = server.get("/api/sessions/small/extended/summary");
  ASSERT_EQ(small.status, 200) << small.body;
  // The text of one summarised lap serves as a pattern. All laps in the large file have the same
  // readings, so only the number after "lap" changes.
  const std::string lap0 = elements(small.body, "laps");
  ASSERT_TRUE(lap0.starts_with(R"({"lap":0,)")) << lap0;
  // Starts at the comma after the lap number, so that any number can be put in front of it.
  const std::string rest = lap0.substr(std::string_view(R"({"lap":0)").size());

  constexpr std::uint32_t kLaps = 20'000;
  std::vector<ExtendedSample> samples(kLaps, s);
  for (std::uint32_t i = 0; i < kLaps; ++i) {
    // 7919 shares no factor with 20,000, so the products modulo 20,000 hit each lap number exactly
    // once in mixed order: 0, 7919, 15838, 3757 and so on. The largest product, about 158 million,
    // fits in 32 bits, and each lap fits in 16.
    samples[i].lap = static_cast<std::uint16_t>((i * 7919u) % kLaps);
  }
  ASSERT_TRUE(activity_store::write_extended_file(store.telemetry, "large", samples));
  std::string expected = R"({"sessionId":"large","lapCount":20000,"laps":[)";
  for (std::uint32_t lap = 0; lap < kLaps; ++lap) {
    expected.append(lap ? "," : "").append(R"({"lap":)").append(std::to_string(lap)).append(rest);
  }
  expected.append("]}");
  const Reply large = server.get("/api/sessions/large/extended/summary");
  ASSERT_EQ(large.status, 200) << large.body.substr(0, 300);
  // Confirms that this reply took the streamed path. The ordering would otherwise be tested only
  // on a reply built whole.
  EXPECT_EQ(large.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(large.body.size(), expected.size());
  EXPECT_TRUE(large.body == expected) << large.body.substr(0, 300);
}

// Whether this system lets a file be renamed over one that a reader holds open (Windows needs
// POSIX rename semantics from its file system for that; Wine has none).
bool replaces_open_files(const std::filesystem::path& folder) {
  const auto target = folder / "open-target";
  const auto fresh = folder / "open-target.new";
  std::ofstream(target) << "old";
  std::ofstream(fresh) << "new";
  // The descriptor stays open across the rename, which is the situation being tried. It is closed
  // before the clean-up, since an open file may not be removable everywhere.
  auto held = support::file::open_regular(target);
  if (!held) return false;
  const bool replaced = support::file::rename_over(fresh, target).has_value();
#ifdef _WIN32
  ::_close(*held);
#else
  ::close(*held);
#endif
  // The error code overloads do not throw. After a successful rename the second file is already
  // gone, and that must not matter.
  std::error_code ec;
  std::filesystem::remove(target, ec);
  std::filesystem::remove(fresh, ec);
  return replaced;
}

// A file cut short while its reply is being streamed cuts the reply off, so that the client sees
// it incomplete rather than a short success.
TEST_F(TelemetryRoutesTest, AFileThatShrinksWhileStreamedCutsTheReplyOff) {
  const bool can_replace = replaces_open_files(store.telemetry);
  // Records that do not compress, so that the stored file is far more than one read of it.
  std::uint32_t seed = 12345;
  auto noise = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (const char* route : {"/extended", "/standings"}) {
    SCOPED_TRACE(route);
    // Writes a valid file for the current route with varied values. For standings n counts quarter
    // snapshots: 20,000 gives 5,000 snapshots of 20 entries each.
    auto write = [&](std::size_t n) {
      if (std::string_view(route) == "/extended") {
        std::vector<ExtendedSample> samples(n, ext(1));
        for (auto& s : samples) {
          s.sessionTime = static_cast<float>(noise() % 100000);
          for (auto& p : s.tirePressures) p = static_cast<std::uint16_t>(noise());
          s.fuelDl = static_cast<std::uint16_t>(noise());
        }
        ASSERT_TRUE(activity_store::write_extended_file(store.telemetry, "s1", samples));
      } else {
        activity_store::StandingsData data;
        data.snapshots.resize(n / 4, {1.0f, std::vector<activity_store::StandingsEntry>(20)});
        for (auto& snap : data.snapshots) {
          for (auto& e : snap.entries) {
            e.lastLapTimeMs = noise();
            e.gapToLeaderMs = static_cast<std::int32_t>(noise());
          }
        }
        ASSERT_TRUE(activity_store::write_standings_file(store.telemetry, "s1", data));
      }
    };
    // Replaced the way the store replaces a file (a new file renamed over it), the reply goes on
    // from the file it opened; cut short in place, it is cut off.
    for (const bool in_place : {false, true}) {
      // The replacement case needs a system that allows a rename over an open file. The case cut
      // short in place runs in any event.
      if (!in_place && !can_replace) continue;
      SCOPED_TRACE(in_place ? "cut short in place" : "replaced");
      // The full file is written anew in each round, because the round before left a short one
      // behind.
      write(20'000);
      const auto path = store.telemetry / "s1" /
                        (std::string_view(route) == "/extended" ? "extended.bin" : "standings.bin");
      // Taken from the untouched file, as the text that a reply must equal if it goes on reading
      // what it opened.
      const std::string whole = server.get(std::string("/api/sessions/s1") + route).body;
      AccessPolicy policy;
      const std::string target = std::string("/api/sessions/s1") + route;
      // The handler is called directly and not through the server, so that the test decides when
      // each piece is produced and can change the file between two of them.
      ApiResponse r = handle_api_request(store.state(), policy, {"GET", target, std::nullopt, {}});
      ASSERT_EQ(r.status, 200) << r.body;
      ASSERT_TRUE(r.stream);
      ASSERT_TRUE(r.stream_cut);
      std::string body;
      // The first piece has to be taken before the file changes, and true means that more follows.
      // The reply is then certainly under way, with its file open.
      ASSERT_TRUE(r.stream(body));
      if (in_place) {
        std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
      } else {
        // A shorter file now has the same name. If the stream opened the path again, it would
        // continue with that file and the text would differ.
        write(5'000);
      }
      std::string piece;
      // The piece is emptied before each call and added after it, even when the call returns
      // false, since the last call may still have produced text.
      for (bool more = true; more;) {
        piece.clear();
        more = r.stream(piece);
        body += piece;
      }
      // The flag is what tells a cut reply from a finished one. The loop ends in the same way for
      // both, with the stream returning false.
      EXPECT_EQ(*r.stream_cut, in_place);
      if (!in_place) {
        EXPECT_TRUE(body == whole) << body.size() << " of " << whole.size();
      }
    }
  }
}

}  // namespace
}  // namespace pacefold::testing
