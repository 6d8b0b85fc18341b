/*
 * Checks the two forms of a telemetry sample: the packed 41-byte record used in telemetry files
 * and the JSON object. Most tests start from example_sample() and its text kExampleJson, which
 * have to describe the same values. The binary tests encode, compare bytes and decode again, and
 * the JSON tests edit the text or build values by hand before decoding. Samples are compared with
 * same_bits, because NaN never equals itself under ==.
 */
#include "activity_store/store/telemetry_sample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace activity_store {
namespace {

namespace json = support::json;

// brake and clutch are not set and stay 0. The float values, such as 12.5 and -120.5, are exact in
// binary, so their JSON text is short and reads back to the same bits.
TelemetrySample example_sample() {
  TelemetrySample s;
  s.sessionTime = 12.5f;
  s.trackPct = 0.25f;
  s.lap = 3;
  s.replayFrame = 0;
  s.throttle = 255;
  s.steering = -12;
  s.gear = 4;
  s.speedKmh = 212;
  s.rpm = 8450;
  s.fuelDl = 423;
  s.worldX = -120.5f;
  s.worldY = 33.25f;
  s.latG = -14;
  s.lonG = 3;
  s.tireTempAvg = 40;
  s.flags = kFlagOnTrack;
  s.pathLateral = -150;
  s.trackEdge = 320;
  return s;
}

// Has to match example_sample() member by member, in the order the writer uses. The array test
// below relies on that order too.
constexpr std::string_view kExampleJson =
    R"({"sessionTime":12.5,"trackPct":0.25,"lap":3,"replayFrame":0,"throttle":255,"brake":0,)"
    R"("clutch":0,"steering":-12,"gear":4,"speedKmh":212,"rpm":8450,"fuelDl":423,)"
    R"("worldX":-120.5,"worldY":33.25,"latG":-14,"lonG":3,"tireTempAvg":40,"flags":1,)"
    R"("pathLateral":-150,"trackEdge":320})";

TEST(TelemetrySampleRecord, FortyOneBytesAtTheirOffsets) {
  TelemetrySample s = example_sample();
  // Values chosen to show width and sign. 70000 is 0x11170, so it needs more than 16 bits and
  // gives 70 11 01 00. 40000 is above the largest i16, so trackEdge has to be unsigned, while
  // pathLateral is signed and -1 becomes FF FF.
  s.replayFrame = 70000;
  s.trackEdge = 40000;
  s.pathLateral = -1;
  Bytes out;
  encode_samples(out, s);
  ASSERT_EQ(out.size(), kSampleRecordSize);
  // Numbers are little-endian and the fields follow each other without padding, which is how they
  // add up to 41 bytes.
  const Bytes expected = {
      0x00, 0x00, 0x48, 0x41,  // 12.5f
      0x00, 0x00, 0x80, 0x3E,  // 0.25f
      0x03, 0x00,              // lap
      0x70, 0x11, 0x01, 0x00,  // replayFrame 70000
      0xFF, 0x00, 0x00,        // throttle, brake, clutch
      0xF4, 0x04,              // steering -12, gear 4
      0xD4, 0x00,              // speed 212
      0x02, 0x21,              // rpm 8450
      0xA7, 0x01,              // fuel 423
      0x00, 0x00, 0xF1, 0xC2,  // -120.5f
      0x00, 0x00, 0x05, 0x42,  // 33.25f
      0xF2, 0x03,              // latG -14, lonG 3
      0x28, 0x01,              // tyre 40, flags 1
      0xFF, 0xFF,              // pathLateral -1
      0x40, 0x9C,              // trackEdge 40000
  };
  EXPECT_EQ(out, expected);
  auto back = decode_sample_record(std::span<const std::uint8_t, kSampleRecordSize>(out));
  EXPECT_TRUE(back.same_bits(s));
}

TEST(TelemetrySampleRecord, SequenceIsCountThenRecordsAndNanSurvives) {
  // An empty sequence is still eight bytes, the zero count.
  EXPECT_EQ(encode_sample_sequence({}), Bytes(8, 0));
  TelemetrySample s = example_sample();
  // A NaN with extra bits set. Comparing the raw 32 bits shows that encoding keeps them and does
  // not replace the value with a standard NaN.
  s.sessionTime = std::bit_cast<float>(0x7FC01234u);
  s.worldX = -std::numeric_limits<float>::infinity();
  const std::vector<TelemetrySample> two = {s, example_sample()};
  Bytes seq = encode_sample_sequence(two);
  ASSERT_EQ(seq.size(), 8 + 2 * kSampleRecordSize);
  EXPECT_EQ(seq[0], 2);
  // The first record starts right after the eight-byte count.
  auto first = decode_sample_record(std::span<const std::uint8_t, kSampleRecordSize>(
      seq.data() + kSampleCountSize, kSampleRecordSize));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(first.sessionTime), 0x7FC01234u);
  EXPECT_TRUE(first.same_bits(s));
}

TEST(TelemetrySampleJson, ExampleTextAndNonFiniteAsNull) {
  EXPECT_EQ(samples_to_json({}), "[]");
  EXPECT_EQ(samples_to_json({example_sample()}), "[" + std::string(kExampleJson) + "]");
  TelemetrySample s = example_sample();
  s.sessionTime = std::nanf("");
  s.worldY = 3.0f;
  const std::string text = samples_to_json({s, s});
  EXPECT_EQ(text.substr(0, 20), R"([{"sessionTime":null)");
  EXPECT_NE(text.find(R"("worldY":3.0,)"), std::string::npos);
  EXPECT_NE(text.find("},{"), std::string::npos);
}

TEST(TelemetrySampleJson, DeserializeAcceptsObjectArrayExtraKeysAndLastRepeatedKey) {
  auto v = json::parse(kExampleJson);
  ASSERT_TRUE(v);
  auto s = TelemetrySample::deserialize(*v);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(s->same_bits(example_sample()));

  std::string extra(kExampleJson);
  // Goes in just behind the opening brace, so lap 9 comes before the original lap 3. The unknown
  // key has a nested value, which has to be skipped as a whole.
  extra.insert(1, R"("unknown":[1,{}],"lap":9,)");
  auto with_extra = TelemetrySample::deserialize(*json::parse(extra));
  ASSERT_TRUE(with_extra);
  // Unlike RaceSession, which refuses a duplicate field, a sample accepts one.
  EXPECT_EQ(with_extra->lap, 3);  // the lap given last counts

  json::Value arr = json::Value::array();
  for (const auto& m : *v->as_object()) arr.push(m.value);
  auto from_array = TelemetrySample::deserialize(arr);
  ASSERT_TRUE(from_array);
  EXPECT_TRUE(from_array->same_bits(example_sample()));

  std::string whole_time(kExampleJson);
  // An integer is accepted where a float is expected, while the error cases below show that 255.0
  // is refused for an integer.
  whole_time.replace(whole_time.find("12.5"), 4, "3");
  auto t = TelemetrySample::deserialize(*json::parse(whole_time));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->sessionTime, 3.0f);
}

// Swaps one value in the example text, from behind the key's colon up to the next comma or brace.
// The key has to be present, and the search for the end relies on the example's values being plain
// numbers.
std::string with_member(std::string_view key, std::string_view value) {
  std::string text(kExampleJson);
  const std::string k = "\"" + std::string(key) + "\":";
  auto at = text.find(k) + k.size();
  auto end = text.find_first_of(",}", at);
  text.replace(at, end - at, value);
  return text;
}

// Cuts a member and the comma after it, as in "rpm":8450, so the key has to be one that another
// member follows.
std::string without(std::string text, std::string_view key) {
  const std::string k = "\"" + std::string(key) + "\":";
  auto at = text.find(k);
  auto end = text.find_first_of(",}", at);
  text.erase(at, end - at + (text[end] == ',' ? 1 : 0));
  return text;
}

TEST(TelemetrySampleJson, DeserializeErrors) {
  // One element below and one above the 20 fields, because the two mistakes give different
  // messages.
  json::Value nineteen = json::Value::array();
  json::Value twentyone = json::Value::array();
  for (int i = 0; i < 19; ++i) nineteen.push(json::Value(0));
  for (int i = 0; i < 21; ++i) twentyone.push(json::Value(0));
  struct Case {
    json::Value value;
    std::string message;
  };
  auto parsed = [](const std::string& t) { return *json::parse(t); };
  const std::vector<Case> cases = {
      {parsed(without(std::string(kExampleJson), "rpm")), "missing field `rpm`"},
      {parsed(without(without(std::string(kExampleJson), "rpm"), "lap")), "missing field `lap`"},
      {parsed(with_member("throttle", "256")), "invalid value: integer `256`, expected u8"},
      {parsed(with_member("gear", "-129")), "invalid value: integer `-129`, expected i8"},
      {parsed(with_member("throttle", "255.0")),
       "invalid type: floating point `255.0`, expected u8"},
      {parsed(with_member("pathLateral", "40000")), "invalid value: integer `40000`, expected i16"},
      {parsed(with_member("replayFrame", "-1")), "invalid value: integer `-1`, expected u32"},
      {parsed(with_member("worldX", "\"1\"")), "invalid type: string \"1\", expected f32"},
      {nineteen, "invalid length 19, expected struct TelemetrySample with 20 elements"},
      {twentyone, "invalid length 21, expected fewer elements in array"},
      {json::Value(true), "invalid type: boolean `true`, expected struct TelemetrySample"},
  };
  for (const auto& c : cases) {
    auto r = TelemetrySample::deserialize(c.value);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
}

}  // namespace
}  // namespace activity_store
