// Sessions, laps, activities, filters and file records: their JSON forms and strict decoding.
#include <gtest/gtest.h>

#include <cmath>

#include "activity_store/store/activity.hpp"
#include "activity_store/store/lap_time.hpp"
#include "activity_store/store/session.hpp"
#include "activity_store/store/telemetry_file_record.hpp"

namespace activity_store {
namespace {

namespace json = support::json;

// Chains the parser and the decoder. Both fail with json::Error, so a syntax error and a wrong
// shape reach the test through the same result.
template <class T>
std::expected<T, json::Error> from_text(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return json::decode<T>(*v);
}

// Leaves out `sim` and the nullable members, so decoding it shows what absence turns into.
constexpr std::string_view kMinimalSession =
    R"({"id":"s1","trackName":"Spa","sessionType":"race","startedAt":"2026-01-01T10:00:00+00:00","source":"hangar"})";

TEST(RaceSessionJson, MinimalObjectDecodesAndWritesEveryMember) {
  auto s = parse_race_session(kMinimalSession);
  ASSERT_TRUE(s) << s.error().text();
  // An absent `sim` becomes IRacing. An explicit null does not, as the DecodingErrors cases show.
  EXPECT_EQ(s->sim, Simulator::IRacing);
  EXPECT_EQ(s->source, ActivitySource::Hangar);
  // Members that were absent on input are written as null, in a fixed order, so the output has the
  // same 18 keys whatever the session holds.
  EXPECT_EQ(json::to_json(*s),
            R"({"id":"s1","sim":"i_racing","trackName":"Spa","trackInternalId":null,)"
            R"("trackConfig":null,"trackDisplayName":null,"trackConfigDisplayName":null,)"
            R"("trackLength":null,"sessionType":"race","carName":null,"carInternalId":null,)"
            R"("carClass":null,"seriesName":null,"startedAt":"2026-01-01T10:00:00+00:00",)"
            R"("endedAt":null,"source":"hangar","metadata":null,"createdAt":null})");
}

TEST(RaceSessionJson, ArrayFormEqualsObjectFormAndListEntryAppendsCount) {
  RaceSession s;
  // A quote, a backslash and a newline each need an escape in JSON, so the round trip covers both
  // writing and reading them.
  s.id = "a\"b\\c\n";
  s.sim = Simulator::LeMansUltimate;
  s.trackName = "Le Mans";
  s.trackLength = 13626.0;
  s.sessionType = "practice";
  s.startedAt = "t";
  s.metadata = R"({"k":1})";
  const std::string text = json::to_json(s);
  EXPECT_NE(text.find(R"("id":"a\"b\\c\n")"), std::string::npos);
  // A whole number in a floating point member keeps its ".0".
  EXPECT_NE(text.find(R"("trackLength":13626.0)"), std::string::npos);
  auto back = parse_race_session(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);

  auto tree = json::parse(text);
  json::Value arr = json::Value::array();
  // Turns the object into an array by copying the values in written order. In array form position
  // replaces the name, so this works because the writer's order is also the order the decoder
  // expects.
  for (const auto& m : *tree->as_object()) arr.push(m.value);
  auto from_array = json::decode<RaceSession>(arr);
  ASSERT_TRUE(from_array) << from_array.error().text();
  EXPECT_EQ(*from_array, s);

  // Drops createdAt, the last element. The object form may omit that member, as kMinimalSession
  // does, but the array form needs all 18 elements.
  arr.as_array()->pop_back();
  auto short_array = json::decode<RaceSession>(arr);
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message,
            "invalid length 17, expected struct RaceSession with 18 elements");

  const std::string listed = json::to_json(SessionWithCount{s, 4});
  // The last 23 characters are the null of the unset createdAt, the count and the closing brace,
  // so the count sits in the session's own object and is not nested.
  EXPECT_EQ(listed.substr(listed.size() - 23), R"(null,"activityCount":4})");
}

TEST(RaceSessionJson, DecodingErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":"s","trackName":"t","sessionType":"r","startedAt":"x"})", "missing field `source`"},
      {R"({"trackName":"t","sessionType":"r","startedAt":"x"})", "missing field `id`"},
      {R"({"id":"s","sim":null,"trackName":"t","sessionType":"r","startedAt":"x","source":"hangar"})",
       "invalid type: null, expected string or map"},
      {R"({"id":"s","id":"s","trackName":"t","sessionType":"r","startedAt":"x","source":"hangar"})",
       "duplicate field `id`"},
      {R"({"id":"s","trackName":"t","trackLength":"7004","sessionType":"r","startedAt":"x","source":"hangar"})",
       "invalid type: string \"7004\", expected f64"},
      {R"("s1")", "invalid type: string \"s1\", expected struct RaceSession"},
  };
  for (const auto& [text, message] : cases) {
    auto r = parse_race_session(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message) << text;
    // The position is kept in `at`, apart from the message, and is set even for a missing field,
    // which has no text of its own to point to.
    EXPECT_TRUE(r.error().at.has_value()) << text;
  }
  // Unknown keys such as cloudId are skipped, and the integer 7004 is accepted as a double, while
  // the string "7004" above is refused.
  auto ok = parse_race_session(
      R"({"id":"s","trackName":"t","trackLength":7004,"cloudId":"x","activityCount":3,)"
      R"("sessionType":"r","startedAt":"x","source":"hangar"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->trackLength, 7004.0);
}

// Has no braces and lacks incidentCount, so a test can append members or close it at once to
// provoke the missing field error.
constexpr std::string_view kLapRequired =
    R"("id":"l","sessionId":"s","lapNumber":3,"isValid":true,"pitted":false,"isOutLap":false)";

TEST(LapTimeJson, DecodesAndReportsFirstMissingRequiredField) {
  auto lap = from_text<LapTime>("{" + std::string(kLapRequired) +
                                R"(,"incidentCount":0,"lapTime":95,"position":null})");
  ASSERT_TRUE(lap) << lap.error().text();
  EXPECT_EQ(lap->lapTime, 95.0);
  EXPECT_EQ(lap->position, std::nullopt);

  // Where several members are absent the first in member order is named: the second case lacks
  // isValid and pitted and reports isValid. An integer member refuses 3.0 even though it is whole.
  // 2147483648 is one above the largest i32, so it has the right type and fails as an invalid
  // value instead.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{" + std::string(kLapRequired) + "}", "missing field `incidentCount`"},
      {R"({"id":"l","sessionId":"s","lapNumber":3,"isOutLap":false,"incidentCount":0})",
       "missing field `isValid`"},
      {R"({"id":"l","sessionId":"s","lapNumber":3.0,"isValid":true,"pitted":false,"isOutLap":false,"incidentCount":0})",
       "invalid type: floating point `3.0`, expected i32"},
      {R"({"id":"l","sessionId":"s","lapNumber":3,"isValid":null,"pitted":false,"isOutLap":false,"incidentCount":0})",
       "invalid type: null, expected a boolean"},
      {R"({"id":"l","sessionId":"s","lapNumber":3,"isValid":true,"pitted":false,"isOutLap":false,"incidentCount":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
  };
  for (const auto& [text, message] : cases) {
    auto r = from_text<LapTime>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }
}

TEST(LapTimeJson, NonFiniteTimesAreNullAndEmptyListIsEmptyArray) {
  LapTime lap;
  lap.id = "l";
  lap.sessionId = "s";
  lap.lapTime = std::numeric_limits<double>::infinity();
  const std::string text = json::to_json(lap);
  // JSON has no infinity, so the lap time is written as null. The 60 characters end inside the
  // next key, which keeps the check independent of the members after it.
  EXPECT_EQ(text.substr(0, 60), R"({"id":"l","sessionId":"s","lapNumber":0,"lapTime":null,"sect)");
  EXPECT_EQ(json::to_json(std::vector<LapTime>{}), "[]");
}

// The marker counts when it is a true member of the outermost object, whatever the spacing or the
// other keys. Inside an array it does not count, and text that is not JSON gives false instead of
// an error.
TEST(LapTimeJson, IncompleteMarker) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::string(kIncompleteLapMetadata), true},
      {R"({"incomplete": true})", true},
      {R"({"other":1,"incomplete":true})", true},
      {R"({"incomplete":false})", false},
      {R"([{"incomplete":true}])", false},
      {"incomplete:true", false},
      {std::nullopt, false},
  };
  for (const auto& [metadata, incomplete] : cases) {
    EXPECT_EQ(is_incomplete_metadata(metadata), incomplete) << metadata.value_or("<none>");
  }
}

// Written without spaces because the tests below cut and replace exact pieces of it. `data` is a
// string that holds JSON text, not a nested object.
constexpr std::string_view kActivity =
    R"({"id":"a","sessionId":"s","category":"incident","activityType":"contact","timestamp":1700,)"
    R"("sessionTime":12,"lap":2,"description":"d","importance":5,"involvesPlayer":true,)"
    R"("source":"tutor","data":"{}"})";

TEST(ActivityJson, RoundTripAndNullOptionals) {
  auto a = from_text<RaceActivityRecord>(kActivity);
  ASSERT_TRUE(a) << a.error().text();
  // The input has the integer 12, and the member is a double, so it is written back as 12.0. The
  // omitted trackPosition and replayFrame come back as null.
  EXPECT_EQ(a->sessionTime, 12.0);
  EXPECT_EQ(json::to_json(*a),
            R"({"id":"a","sessionId":"s","category":"incident","activityType":"contact",)"
            R"("timestamp":1700,"sessionTime":12.0,"lap":2,"trackPosition":null,)"
            R"("replayFrame":null,"description":"d","importance":5,"involvesPlayer":true,)"
            R"("source":"tutor","data":"{}"})");
}

TEST(ActivityJson, DecodingErrors) {
  std::string no_data(kActivity);
  // Removes the 12 characters of the last member together with the comma before it, so the rest is
  // still valid JSON.
  no_data.replace(no_data.find(R"(,"data":"{}")"), 12, "");
  std::string no_id_no_data = no_data;
  // The first 10 characters are the opening brace, the id member and its comma, so a new brace
  // takes their place.
  no_id_no_data.replace(0, 10, "{");
  std::string fractional_timestamp(kActivity);
  fractional_timestamp.replace(fractional_timestamp.find("1700"), 4, "1.5");
  std::string null_time(kActivity);
  null_time.replace(null_time.find(R"("sessionTime":12)"), 16, R"("sessionTime":null)");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {no_data, "missing field `data`"},
      {no_id_no_data, "missing field `id`"},
      {fractional_timestamp, "invalid type: floating point `1.5`, expected i64"},
      {null_time, "invalid type: null, expected f64"},
  };
  for (const auto& [text, message] : cases) {
    auto r = from_text<RaceActivityRecord>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }
}

TEST(ActivityFilterJson, EmptyFilterWritesEveryKeyAsNull) {
  auto f = from_text<ActivityFilter>(R"({"categories":[],"playerOnly":false,"sim":"beam_ng"})");
  ASSERT_TRUE(f) << f.error().text();
  // An empty list stays an empty list and is not turned into null, so a filter can tell "no
  // categories given" from "an empty set of categories".
  EXPECT_EQ(f->categories, std::vector<std::string>{});
  EXPECT_EQ(f->sim, Simulator::BeamNg);
  EXPECT_EQ(json::to_json(ActivityFilter{}),
            R"({"sessionId":null,"sim":null,"categories":null,"types":null,)"
            R"("minImportance":null,"playerOnly":null,"source":null,"lapStart":null,)"
            R"("lapEnd":null,"timeStart":null,"timeEnd":null,"limit":null,"offset":null})");
  // As with sessions, the array form has no optional tail: two elements of 13 are refused,
  // although an object may leave members out.
  auto short_array = from_text<ActivityFilter>("[null,null]");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message,
            "invalid length 2, expected struct ActivityFilter with 13 elements");
}

TEST(TelemetryFileRecordJson, LapFileAndWholeSessionFile) {
  TelemetryFileRecord r;
  r.id = "tf_s_3";
  r.sessionId = "s";
  r.lap = 3;
  r.filePath = "s/lap_003.bin";
  r.fileSize = 1234;
  r.sampleCount = 60;
  r.startTime = 1.5;
  // NaN has no JSON form, so endTime is expected as null below.
  r.endTime = std::nan("");
  r.source = ActivitySource::Hangar;
  r.createdAt = "2026-01-01T00:00:00+00:00";
  EXPECT_EQ(json::to_json(r),
            R"({"id":"tf_s_3","sessionId":"s","lap":3,"filePath":"s/lap_003.bin",)"
            R"("fileSize":1234,"sampleCount":60,"startTime":1.5,"endTime":null,)"
            R"("startFrame":null,"endFrame":null,"source":"hangar",)"
            R"("createdAt":"2026-01-01T00:00:00+00:00"})");
  // A record without a lap stands for the whole session's file. Its `lap` key is still written, as
  // null.
  r.lap.reset();
  EXPECT_NE(json::to_json(r).find(R"("lap":null)"), std::string::npos);
  EXPECT_EQ(json::to_json(std::vector<TelemetryFileRecord>{}), "[]");
}

}  // namespace
}  // namespace activity_store
