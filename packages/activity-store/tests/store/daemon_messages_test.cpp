// The daemon pipe messages and the live sample they carry.
#include "activity_store/store/daemon_messages.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace activity_store {
namespace {

namespace json = support::json;

// A complete sample without the optional "extended" field. The tests below edit it by searching
// for exact pieces such as `"lap":3`, so its spelling matters. Its only closing brace is the last
// character, which lets a test append a field by replacing "}".
constexpr std::string_view kLiveSample =
    R"({"sessionTime":1,"lapTime":2.5,"trackPct":0.5,"lapDist":100,"lap":3,"speedKph":250,)"
    R"("throttle":1,"brake":0,"clutch":0,"steering":-0.25,"gear":4,"rpm":7000,)"
    R"("fuelLiters":40,"worldX":1,"worldY":2,"latG":0.5,"lonG":-0.5,"inPits":false,)"
    R"("onPitRoad":false,"lapInvalid":true})";

// The sample is inserted as raw text, so callers can pass damaged or array-form samples as well.
std::string telemetry_event(std::string_view sample) {
  return R"({"type":"TelemetrySample","payload":{"session_id":"s1","sample":)" +
         std::string(sample) + "}}";
}

// Pins the exact text of each request, including field order. Variants without data have no
// "payload" at all, and an empty filter writes each of its fields as null instead of leaving them
// out.
TEST(DaemonRequestJson, EveryVariantEncodes) {
  using R = DaemonRequest;
  RaceSession session;
  session.id = "s";
  // The client id mixes a quote, a backslash, a newline and a non-ASCII letter: the first three
  // are escaped and the letter stays as UTF-8. The limit of -1 is passed on unchanged.
  const std::vector<std::pair<R, std::string>> cases = {
      {R{R::Ping{}}, R"({"type":"Ping"})"},
      {R{R::GetStatus{}}, R"({"type":"GetStatus"})"},
      {R{R::GetDetectionStatus{}}, R"({"type":"GetDetectionStatus"})"},
      {R{R::Subscribe{"pf-\"q\\\nÄ"}},
       "{\"type\":\"Subscribe\",\"payload\":{\"client_id\":\"pf-\\\"q\\\\\\nÄ\"}}"},
      {R{R::ListSessions{-1}}, R"({"type":"ListSessions","payload":{"limit":-1}})"},
      {R{R::SetDetectionEnabled{true}},
       R"({"type":"SetDetectionEnabled","payload":{"enabled":true}})"},
      {R{R::GetSessionStats{"x"}}, R"({"type":"GetSessionStats","payload":{"session_id":"x"}})"},
      {R{R::QueryActivities{}},
       R"({"type":"QueryActivities","payload":{"filter":{"sessionId":null,"sim":null,)"
       R"("categories":null,"types":null,"minImportance":null,"playerOnly":null,"source":null,)"
       R"("lapStart":null,"lapEnd":null,"timeStart":null,"timeEnd":null,"limit":null,)"
       R"("offset":null}}})"},
  };
  for (const auto& [request, text] : cases) EXPECT_EQ(request.serialize(), text);
  const std::string start = R{R::StartSession{session}}.serialize();
  // Only the first 59 characters are compared, up to the "sim" key. That fixes the nesting and the
  // start of the session without tying this test to the session's other fields.
  EXPECT_EQ(start.substr(0, 59), R"({"type":"StartSession","payload":{"session":{"id":"s","sim")");
}

TEST(DaemonEventJson, PayloadBeforeTypeDecodesTheSameAndReencodes) {
  // Three spellings of one event: type first with surrounding blanks and unknown fields, payload
  // first with an explicit null, and the two-element array form. Unknown fields are ignored, and a
  // missing simulator equals a null one.
  auto a = DaemonEvent::deserialize(
      R"( {"type":"SimConnectionChanged","extra":1,"payload":{"connected":true,"x":[]}} )");
  auto b = DaemonEvent::deserialize(
      R"({"payload":{"simulator":null,"connected":true},"type":"SimConnectionChanged"})");
  auto c = DaemonEvent::deserialize(R"(["SimConnectionChanged",{"connected":true}])");
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
  // Encoding has one form whatever was read: type first, the optional simulator written as null,
  // and the unknown fields gone.
  EXPECT_EQ(a->serialize(),
            R"({"type":"SimConnectionChanged","payload":{"connected":true,"simulator":null}})");
}

TEST(DaemonEventJson, LmuResultKeepsNullPayloadsAndSortsGenericObjects) {
  // session_id is absent, which is allowed, while grid_payload is present as null. The incidents
  // object has unsorted keys, a nested unsorted object and the key "b" twice.
  auto e =
      DaemonEvent::deserialize(R"({"type":"LmuSessionResultParsed","payload":{"grid_payload":null,)"
                               R"("incidents_payload":{"b":1,"a":[{"z":1,"y":2}],"b":3}}})");
  ASSERT_TRUE(e) << e.error().text();
  const auto& m = std::get<DaemonEvent::LmuSessionResultParsed>(e->message);
  EXPECT_FALSE(m.session_id);
  EXPECT_TRUE(m.grid_payload.is_null());
  // Objects of free form come out with sorted keys at every depth, and the last value of a
  // repeated key wins, so "b" is 3. The event's own fields keep their declared order.
  EXPECT_EQ(e->serialize(),
            R"({"type":"LmuSessionResultParsed","payload":{"session_id":null,)"
            R"("grid_payload":null,"incidents_payload":{"a":[{"y":2,"z":1}],"b":3}}})");
}

TEST(DaemonEventJson, TelemetrySampleRoundTripsInBothForms) {
  auto e = DaemonEvent::deserialize(telemetry_event(kLiveSample));
  ASSERT_TRUE(e) << e.error().text();
  const auto& m = std::get<DaemonEvent::TelemetrySample>(e->message);
  EXPECT_EQ(m.sample.speedKph, 250.0);
  EXPECT_FALSE(m.sample.extended);
  const std::string text = e->serialize();
  // The sample said 250 without a fraction; the field is floating point, so it is written back as
  // 250.0.
  EXPECT_NE(text.find(R"("speedKph":250.0,)"), std::string::npos);
  EXPECT_NE(text.find(R"("lapInvalid":true,"extended":null}}})"), std::string::npos);

  // The tree form lists the keys alphabetically, unlike the serialized text, which ends with
  // "extended" in declared order.
  json::Value tree = to_value(m.sample);
  std::string keys;
  for (const auto& member : *tree.as_object()) keys += member.key + ",";
  EXPECT_EQ(keys,
            "brake,clutch,extended,fuelLiters,gear,inPits,lap,lapDist,lapInvalid,lapTime,latG,"
            "lonG,onPitRoad,rpm,sessionTime,speedKph,steering,throttle,trackPct,worldX,worldY,");
  EXPECT_EQ(json::to_json(*tree.find("speedKph")), "250.0");

  LiveExtendedTelemetry ext;
  // NaN has no JSON number, so it must appear as null while the array keeps its length of four.
  ext.tireTempsC = {80, 81, 82, std::nan("")};
  std::string ext_keys;
  json::Value ext_tree = to_value(ext);
  for (const auto& member : *ext_tree.as_object()) ext_keys += member.key + ",";
  EXPECT_EQ(ext_keys,
            "airTempC,brakeTempsC,oilPressure,oilTempC,tireTempsC,tireWear,trackTempC,"
            "waterTempC,");
  EXPECT_EQ(json::to_json(*ext_tree.find("tireTempsC")), "[80.0,81.0,82.0,null]");
}

// Replaces the first occurrence only. The piece must be present: otherwise find gives npos and
// std::string::replace throws std::out_of_range, so a test whose edit no longer fits the sample
// fails loudly.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(DaemonEventJson, DecodingErrors) {
  const std::string sample(kLiveSample);
  // tireTempsC has three values where four are required; everything else is complete, so that
  // length is the only error it can cause.
  const std::string ext4 =
      R"({"tireTempsC":[1,2,3],"tireWear":[1,2,3,4],"brakeTempsC":[1,2,3,4],"waterTempC":1,)"
      R"("oilTempC":1,"oilPressure":1,"trackTempC":1,"airTempC":1})";
  // Covers the frame first, then the payload, then single sample fields. Whole numbers are
  // accepted for floating-point fields, but the i32 field "lap" refuses 3.0 although its value is
  // whole, and 2147483648 because it is one above the largest i32. Null is no substitute for a
  // required number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "missing field `type`"},
      {R"({"type":"SessionEnded"})", "missing field `payload`"},
      {R"({"type":"SessionEnded","type":"SessionEnded","payload":{"session_id":"s"}})",
       "duplicate field `type`"},
      {R"({"type":"sessionEnded","payload":{}})",
       "unknown variant `sessionEnded`, expected one of `ActivityDetected`, `SessionStarted`, "
       "`SessionEnded`, `SimConnectionChanged`, `DetectionStatusChanged`, `TelemetrySample`, "
       "`LmuSessionResultParsed`"},
      {R"({"type":"LmuSessionResultParsed","payload":[null,null,null]})",
       "invalid type: sequence, expected struct variant DaemonEvent::LmuSessionResultParsed"},
      {R"({"type":"SimConnectionChanged","payload":{"simulator":"x"}})",
       "missing field `connected`"},
      {R"({"type":"TelemetrySample","payload":{"sample":)" + sample + "}}",
       "missing field `session_id`"},
      {R"({"type":"LmuSessionResultParsed","payload":{"incidents_payload":1}})",
       "missing field `grid_payload`"},
      {"[]", "invalid length 0, expected adjacently tagged enum DaemonEvent"},
      {R"(["SessionEnded"])", "invalid length 1, expected adjacently tagged enum DaemonEvent"},
      {"7", "invalid type: integer `7`, expected adjacently tagged enum DaemonEvent"},
      {telemetry_event(replace(sample, R"("lap":3)", R"("lap":3.0)")),
       "invalid type: floating point `3.0`, expected i32"},
      {telemetry_event(replace(sample, R"("lap":3)", R"("lap":2147483648)")),
       "invalid value: integer `2147483648`, expected i32"},
      {telemetry_event(replace(sample, R"("rpm":7000)", R"("rpm":null)")),
       "invalid type: null, expected f64"},
      {telemetry_event(replace(sample, R"("gear":4)", R"("gear":4,"gear":4)")),
       "duplicate field `gear`"},
      {telemetry_event(replace(sample, R"(,"lapInvalid":true)", "")), "missing field `lapInvalid`"},
      {telemetry_event(replace(sample, "}", ",\"extended\":" + ext4 + "}")),
       "invalid length 3, expected an array of length 4"},
  };
  for (const auto& [text, message] : cases) {
    auto r = DaemonEvent::deserialize(text);
    ASSERT_FALSE(r) << text;
    // The message field holds the wording without a position, so it can be compared whole.
    EXPECT_EQ(r.error().message, message) << text;
  }
}

// The first problem in the frame is the one reported: a decoding error before a later syntax
// error wins, a syntax error before any decoding error wins, and positions point at it.
TEST(DaemonEventJson, TheFirstProblemInTheFrameIsReported) {
  // In the first case the 5 is the 48th character and comes before the broken `tru`, so the type
  // error is reported, with a column counted from 1. In the third, the repeated "type" comes
  // before the stray comma. The last three hold no decoding error, so their syntax error is what
  // remains.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"SessionEnded","payload":{"session_id":5},"extra":tru})",
       "invalid type: integer `5`, expected a string at line 1 column 48"},
      {R"({"type":"sessionEnded","payload":{"session_id":"s"}} x)",
       "unknown variant `sessionEnded`, expected one of `ActivityDetected`, `SessionStarted`, "
       "`SessionEnded`, `SimConnectionChanged`, `DetectionStatusChanged`, `TelemetrySample`, "
       "`LmuSessionResultParsed`"},
      {R"({"type":"SessionEnded","type":"x","payload":{"session_id":"s"},})",
       "duplicate field `type`"},
      {R"({"type":"SessionEnded","payload":{"session_id":"s"},"extra":tru})", "expected"},
      {R"({"type":"SessionEnded","payload":{"session_id":"s"}} x)", "trailing characters"},
      {R"({"type":"SessionEnded","payload":{"session_id":"s")", "EOF"},
  };
  for (const auto& [text, message] : cases) {
    auto r = DaemonEvent::deserialize(text);
    ASSERT_FALSE(r) << text;
    // Looks for a part of the full text, because some entries give only the characteristic words
    // and others include the position.
    EXPECT_NE(r.error().text().find(message), std::string::npos) << text << "\n"
                                                                 << r.error().text();
  }
}

// One pass through the frame: once a fixed-length array or a record's array holds all its
// values, a further element ends decoding where it begins, before its own text is read.
TEST(DaemonEventJson, AnElementPastAFullArrayIsReportedWhereItBegins) {
  const std::string sample(kLiveSample);
  // All 21 values of a sample in array form, ending with null for "extended", followed by a lone
  // "-" as a 22nd element. The "-" is not a valid number, so reading it would give a different
  // error.
  const std::string sample_array =
      "[1,2.5,0.5,100,3,250,1,0,0,-0.25,4,7000,40,1,2,0.5,-0.5,false,false,true,null,-]";
  // The surplus element sits in a fixed array of four, in the sample's array, and in the array
  // form of "extended" after its eight values. Each one is malformed itself, which proves that it
  // was not read.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {telemetry_event(
           replace(sample, "}", R"(,"extended":{"tireTempsC":[1,2,3,4,tru],"tireWear":[]}})")),
       ",tru"},
      {telemetry_event(sample_array), ",-"},
      {telemetry_event(
           replace(sample, "}", R"(,"extended":[[1,2,3,4],[1,2,3,4],[1,2,3,4],1,1,1,1,1,"\q"]})")),
       R"(,"\q)"},
  };
  for (const auto& [text, marker] : cases) {
    auto r = DaemonEvent::deserialize(text);
    ASSERT_FALSE(r) << text;
    // The marker begins with the comma before the surplus element. With the comma at index 10, the
    // element is at index 11 and therefore in column 12, hence the 2. The search runs from the end
    // because ",-" also occurs earlier, before -0.25 and -0.5.
    const std::size_t column = text.rfind(marker) + 2;
    EXPECT_EQ(r.error().text(), "trailing characters at line 1 column " + std::to_string(column))
        << text;
  }
}

// Both orders of "type" and "payload" give the same event or the same error: a payload read
// before its type is kept and decoded afterwards by the same rules.
TEST(DaemonEventJson, PayloadBeforeTypeGivesTheSameResult) {
  const std::string sample(kLiveSample);
  // The error cases below edit the encoded session and activity by searching for
  // `"sim":"i_racing"` and `"lap":0`. Neither field is set here, so both rely on the defaults of
  // these types.
  RaceSession session;
  session.id = "s1";
  session.trackName = "Spa";
  session.sessionType = "race";
  session.startedAt = "2026-01-01T10:00:00+00:00";
  const std::string session_text = json::to_json(session);
  RaceActivityRecord activity;
  activity.id = "a1";
  activity.sessionId = "s1";
  activity.category = "incident";
  activity.trackPosition = 0.5;
  const std::string activity_text = json::to_json(activity);
  // One payload to be sent in both member orders. A non-empty error is compared as the beginning
  // of the message, so long lists of variants can be cut short.
  struct Case {
    std::string type;
    std::string payload;
    std::string error;  // empty: the event decodes
  };
  // Errors come from different depths: the payload's own shape, its fields, the nested sample and
  // the fixed arrays inside it. The valid cases include unknown nested fields, repeated keys in a
  // free-form object and a sample as an array of 21 values. The lap of -2147483649 is one below
  // the smallest i32.
  const std::vector<Case> cases = {
      {"SessionEnded", R"({"session_id":"s"})", ""},
      {"SessionEnded", R"({"session_id":5})", "invalid type: integer `5`, expected a string"},
      {"SessionEnded", R"({"session_id":"a","session_id":"b"})", "duplicate field `session_id`"},
      {"SessionEnded", R"(["s"])",
       "invalid type: sequence, expected struct variant DaemonEvent::SessionEnded"},
      {"SessionEnded", "null",
       "invalid type: null, expected struct variant DaemonEvent::SessionEnded"},
      {"sessionEnded", R"({"session_id":"s"})", "unknown variant `sessionEnded`"},
      {"SimConnectionChanged", R"({"x":{"y":[1,{}]},"connected":false,"simulator":"acc"})", ""},
      {"SimConnectionChanged", R"({"simulator":null})", "missing field `connected`"},
      {"DetectionStatusChanged", R"({"enabled":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"TelemetrySample", R"({"session_id":"s1","sample":)" + sample + "}", ""},
      {"TelemetrySample",
       R"({"session_id":"s1","sample":)" + replace(sample, R"("lap":3)", R"("lap":3.0)") + "}",
       "invalid type: floating point `3.0`, expected i32"},
      {"TelemetrySample",
       R"({"session_id":"s1","sample":)" +
           replace(sample, "}", R"(,"extended":{"tireTempsC":{}}})") + "}",
       "invalid type: map, expected an array of length 4"},
      {"TelemetrySample",
       R"({"sample":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,true,false,true,null],)"
       R"("session_id":"s2"})",
       ""},
      {"TelemetrySample", R"({"sample":[1,2,3],"session_id":"s2"})",
       "invalid length 3, expected struct LiveTelemetrySample with 21 elements"},
      {"LmuSessionResultParsed",
       R"({"grid_payload":{"b":1,"a":2,"b":[3]},"incidents_payload":null,"session_id":null})", ""},
      {"LmuSessionResultParsed", R"({"grid_payload":1})", "missing field `incidents_payload`"},
      {"SessionStarted", R"({"session":)" + session_text + "}", ""},
      {"SessionStarted",
       R"({"session":)" + replace(session_text, R"("sim":"i_racing")", R"("sim":"iracing")") + "}",
       "unknown variant `iracing`"},
      {"ActivityDetected", R"({"activity":)" + activity_text + "}", ""},
      {"ActivityDetected",
       R"({"activity":)" + replace(activity_text, R"("lap":0)", R"("lap":-2147483649)") + "}",
       "invalid value: integer `-2147483649`, expected i32"},
  };
  for (const auto& c : cases) {
    const std::string type = json::to_json(c.type);
    // Both frames hold the same bytes for type and payload; only their order differs, so any
    // difference in the result comes from the order.
    auto first =
        DaemonEvent::deserialize(R"({"type":)" + type + R"(,"payload":)" + c.payload + "}");
    auto later =
        DaemonEvent::deserialize(R"({"payload":)" + c.payload + R"(,"type":)" + type + "}");
    if (c.error.empty()) {
      ASSERT_TRUE(first) << c.payload << "\n" << first.error().text();
      ASSERT_TRUE(later) << c.payload << "\n" << later.error().text();
      // Equal events could still both be of the wrong kind, so the type name is checked against
      // the table as well.
      EXPECT_EQ(*first, *later) << c.payload;
      EXPECT_EQ(first->type_name(), c.type);
    } else {
      ASSERT_FALSE(first) << c.payload;
      ASSERT_FALSE(later) << c.payload;
      // The first order is held against the table and the second against the first, in full.
      // Messages are compared without their positions, since the payload begins at a different
      // column in each frame.
      EXPECT_EQ(first.error().message.substr(0, c.error.size()), c.error) << c.payload;
      EXPECT_EQ(first.error().message, later.error().message) << c.payload;
    }
  }
}

}  // namespace
}  // namespace activity_store
