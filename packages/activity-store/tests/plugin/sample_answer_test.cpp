// The exact text of the sample-list answers as a page receives it: a session of several lap,
// incomplete-lap and recovered-lap files read through a window that cuts some of them, with
// out-of-order and equal times, non-finite floats and every field at an edge of its range.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "activity_store/telemetry_file/container.hpp"
#include "activity_store/telemetry_file/layout.hpp"
#include "plugin_harness.hpp"
#include "shell/headless.hpp"

namespace activity_store::testing {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Every field set, so that a field written from the wrong member or in the wrong form shows.
TelemetrySample sample(float time, std::uint16_t lap, float pct) {
  TelemetrySample s;
  s.sessionTime = time;
  s.trackPct = pct;
  s.lap = lap;
  s.replayFrame = 1000u + lap;
  s.throttle = 255;
  s.brake = 7;
  s.clutch = 1;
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
  s.flags = 0x81;
  s.pathLateral = -150;
  s.trackEdge = 320;
  return s;
}

TelemetrySample extremes(float time) {
  TelemetrySample s;
  s.sessionTime = time;
  s.trackPct = std::nanf("");
  s.lap = 65535;
  s.replayFrame = 4'294'967'295u;
  s.throttle = 0;
  s.steering = -128;
  s.gear = -1;
  s.speedKmh = 65535;
  s.worldX = -kInf;
  s.worldY = kInf;
  s.latG = 127;
  s.lonG = -128;
  s.flags = 255;
  s.pathLateral = -32768;
  s.trackEdge = 65535;
  return s;
}

class SampleAnswers : public ::testing::Test {
 protected:
  Sandbox sandbox_;
  SandboxLister lister_{sandbox_.marker()};
  StoreApp app_{StoreApp::default_options(sandbox_, lister_)};
  fs::path folder_ = sandbox_.telemetry() / "s1";

  void SetUp() override {
    ASSERT_EQ(app_.call("activity_start_session",
                        R"({"session":{"id":"s1","trackName":"Spa","sessionType":"race",)"
                        R"("startedAt":"2026-12-15T20:00:00Z","source":"hangar"}})"),
              "ok:null");
    fs::create_directories(folder_);
    write(lap_file_name(1),
          {sample(1.0f, 1, 0.0f), sample(1.5f, 1, 0.1f), sample(2.0f, 1, 1.0f / 3.0f)});
    // Out of order in the file; the two equal times keep their file order.
    TelemetrySample first_at_3 = sample(3.0f, 2, 0.5f);
    first_at_3.worldX = -0.0f;
    first_at_3.worldY = 3.4028235e38f;
    TelemetrySample second_at_3 = sample(3.0f, 2, 0.625f);
    second_at_3.worldX = 1e-45f;
    second_at_3.gear = -1;
    write(lap_file_name(2), {sample(3.25f, 2, 0.75f), first_at_3, second_at_3});
    write(incomplete_lap_file_name(3, 1'765'800'000),
          {sample(4.0f, 3, 0.9f), sample(4.5f, 3, 1.0f)});
    write(recovered_lap_file_name(4, 1'765'800'000),
          {extremes(0.75f), extremes(std::nanf("")), extremes(kInf), extremes(-kInf)});
    // Containers of other records and a journal-like name are never read as samples.
    write("extended.bin", {sample(2.5f, 9, 0.5f)});
    write("standings.bin", {sample(2.5f, 9, 0.5f)});
    write("_active_s1.bin", {sample(2.5f, 9, 0.5f)});
  }

  void write(const std::string& name, const std::vector<TelemetrySample>& samples) {
    ASSERT_TRUE(write_telemetry_file(folder_ / name, samples, 60)) << name;
  }

  std::string window(std::string_view start, std::string_view end) {
    return app_.call("activity_read_telemetry_time_range",
                     std::string(R"({"sessionId":"s1",)") + R"("startTime":)" + std::string(start) +
                         R"(,"endTime":)" + std::string(end) + "}");
  }
};

TEST_F(SampleAnswers, TimeWindowAnswerIsPinnedText) {
  // 0.75 to 4.0: the recovered lap's finite sample, lap 1 from 1.0, all of lap 2 and the first
  // sample of the incomplete lap; the non-number and infinite times never match.
  const std::string expected =
      R"(ok:[)"
      R"({"sessionTime":0.75,"trackPct":null,"lap":65535,"replayFrame":4294967295,"throttle":0,)"
      R"("brake":0,"clutch":0,"steering":-128,"gear":-1,"speedKmh":65535,"rpm":0,"fuelDl":0,)"
      R"("worldX":null,"worldY":null,"latG":127,"lonG":-128,"tireTempAvg":0,"flags":255,)"
      R"("pathLateral":-32768,"trackEdge":65535},)"
      R"({"sessionTime":1.0,"trackPct":0.0,"lap":1,"replayFrame":1001,"throttle":255,"brake":7,)"
      R"("clutch":1,"steering":-12,"gear":4,"speedKmh":212,"rpm":8450,"fuelDl":423,)"
      R"("worldX":-120.5,"worldY":33.25,"latG":-14,"lonG":3,"tireTempAvg":40,"flags":129,)"
      R"("pathLateral":-150,"trackEdge":320},)"
      R"({"sessionTime":1.5,"trackPct":0.1,"lap":1,"replayFrame":1001,"throttle":255,"brake":7,)"
      R"("clutch":1,"steering":-12,"gear":4,"speedKmh":212,"rpm":8450,"fuelDl":423,)"
      R"("worldX":-120.5,"worldY":33.25,"latG":-14,"lonG":3,"tireTempAvg":40,"flags":129,)"
      R"("pathLateral":-150,"trackEdge":320},)"
      R"({"sessionTime":2.0,"trackPct":0.33333334,"lap":1,"replayFrame":1001,"throttle":255,)"
      R"("brake":7,"clutch":1,"steering":-12,"gear":4,"speedKmh":212,"rpm":8450,"fuelDl":423,)"
      R"("worldX":-120.5,"worldY":33.25,"latG":-14,"lonG":3,"tireTempAvg":40,"flags":129,)"
      R"("pathLateral":-150,"trackEdge":320},)"
      R"({"sessionTime":3.0,"trackPct":0.5,"lap":2,"replayFrame":1002,"throttle":255,"brake":7,)"
      R"("clutch":1,"steering":-12,"gear":4,"speedKmh":212,"rpm":8450,"fuelDl":423,)"
      R"("worldX":-0.0,"worldY":3.4028235e+38,"latG":-14,"lonG":3,"tireTempAvg":40,"flags":129,)"
      R"("pathLateral":-150,"trackEdge":320},)"
      R"({"sessionTime":3.0,"trackPct":0.625,"lap":2,"replayFrame":1002,"throttle":255,"brake":7,)"
      R"("clutch":1,"steering":-12,"gear":-1,"speedKmh":212,"rpm":8450,"fuelDl":423,)"
      R"("worldX":1e-45,"worldY":33.25,"latG":-14,"lonG":3,"tireTempAvg":40,"flags":129,)"
      R"("pathLateral":-150,"trackEdge":320},)"
      R"({"sessionTime":3.25,"trackPct":0.75,"lap":2,"replayFrame":1002,"throttle":255,"brake":7,)"
      R"("clutch":1,"steering":-12,"gear":4,"speedKmh":212,"rpm":8450,"fuelDl":423,)"
      R"("worldX":-120.5,"worldY":33.25,"latG":-14,"lonG":3,"tireTempAvg":40,"flags":129,)"
      R"("pathLateral":-150,"trackEdge":320},)"
      R"({"sessionTime":4.0,"trackPct":0.9,"lap":3,"replayFrame":1003,"throttle":255,"brake":7,)"
      R"("clutch":1,"steering":-12,"gear":4,"speedKmh":212,"rpm":8450,"fuelDl":423,)"
      R"("worldX":-120.5,"worldY":33.25,"latG":-14,"lonG":3,"tireTempAvg":40,"flags":129,)"
      R"("pathLateral":-150,"trackEdge":320}])";
  EXPECT_EQ(window("0.75", "4"), expected);
}

// Files whose times interleave, repeat and run backwards: the answer is the concatenation in
// listing order, then file order, stably sorted by time.
TEST(SampleAnswerMerge, OverlappingFilesMergeAsOneStableSort) {
  Sandbox sandbox;
  SandboxLister lister(sandbox.marker());
  StoreApp app(StoreApp::default_options(sandbox, lister));
  const fs::path folder = sandbox.telemetry() / "m";
  fs::create_directories(folder);
  std::mt19937 random(7);
  for (int lap = 1; lap <= 6; ++lap) {
    std::vector<TelemetrySample> samples;
    for (int i = 0; i < 300; ++i) {
      // Quarter seconds over a short span, so that equal times across files are common.
      TelemetrySample s =
          sample(static_cast<float>(random() % 200) / 4.0f, static_cast<std::uint16_t>(lap), 0.5f);
      s.replayFrame = static_cast<std::uint32_t>(i);
      samples.push_back(s);
    }
    // Most files in time order, as recorded; one left shuffled.
    if (lap != 4) {
      std::stable_sort(samples.begin(), samples.end(),
                       [](const auto& a, const auto& b) { return a.sessionTime < b.sessionTime; });
    }
    ASSERT_TRUE(write_telemetry_file(folder / lap_file_name(lap), samples, 60));
  }
  std::vector<TelemetrySample> expected;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::vector<TelemetrySample> samples = read_telemetry_file(entry.path()).value();
    for (const TelemetrySample& s : samples) {
      if (s.sessionTime >= 10.0f && s.sessionTime <= 40.0f) expected.push_back(s);
    }
  }
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.sessionTime < b.sessionTime; });
  EXPECT_EQ(app.call("activity_read_telemetry_time_range",
                     R"({"sessionId":"m","startTime":10,"endTime":40})"),
            "ok:" + samples_to_json(expected));
}

// Bounds are inclusive and compared as 64-bit floats against the widened sample time.
TEST_F(SampleAnswers, TimeWindowBounds) {
  const auto times = [](const std::string& answer) {
    std::vector<double> out;
    auto parsed = support::json::parse(std::string_view(answer).substr(3));
    if (!parsed || !parsed->is_array()) return out;
    for (const auto& s : *parsed->as_array())
      out.push_back(s.find("sessionTime")->as_f64().value());
    return out;
  };
  EXPECT_EQ(times(window("3", "3")), (std::vector<double>{3.0, 3.0}));
  EXPECT_EQ(times(window("4.25", "1e300")), (std::vector<double>{4.5}));
  EXPECT_EQ(times(window("-1e300", "0.75")), (std::vector<double>{0.75}));
  EXPECT_EQ(times(window("1.5", "1.5")), (std::vector<double>{1.5}));
  EXPECT_EQ(window("4", "1"), "ok:[]");
  EXPECT_EQ(app_.call("activity_read_telemetry_time_range",
                      R"({"sessionId":"nobody","startTime":0,"endTime":10})"),
            "ok:[]");
}

// An in-process caller with a plain reply gets the same answer as a value.
TEST_F(SampleAnswers, PlainRepliesGetTheAnswerAsAValue) {
  const std::string page = window("0.75", "4");
  ASSERT_TRUE(page.starts_with("ok:[")) << page;
  auto result = shell::invoke_and_wait(
      app_.handle(), "main", "plugin:activity-store|activity_read_telemetry_time_range",
      body(R"({"sessionId":"s1","startTime":0.75,"endTime":4})"), std::chrono::seconds(15));
  ASSERT_TRUE(result) << shell::rejection_text(result.error());
  EXPECT_EQ(*result, support::json::parse(std::string_view(page).substr(3)).value());
  EXPECT_EQ(result->size(), 8u);
}

// Any 41-byte record, floats of every class included, is answered as the sample writer writes it.
TEST_F(SampleAnswers, EveryRecordPatternAnswersTheSampleWriterText) {
  std::mt19937_64 random(20261215);
  std::vector<TelemetrySample> lap;
  for (int i = 0; i < 4000; ++i) {
    std::array<std::uint8_t, kSampleRecordSize> record{};
    for (auto& byte : record) byte = static_cast<std::uint8_t>(random());
    lap.push_back(decode_sample_record(record));
  }
  // Magnitudes where plain and exponent notation meet.
  for (float v : {1e-7f, 1e-6f, 5e-6f, 1.2345e-5f, 1e12f, 1e13f, 1.5e13f, 9.99e15f, 1e16f}) {
    TelemetrySample s = sample(v, 1, v);
    s.worldX = -v;
    s.worldY = v;
    lap.push_back(s);
  }
  write(lap_file_name(8), lap);
  EXPECT_EQ(app_.call("activity_read_lap_telemetry", R"({"sessionId":"s1","lap":8})"),
            "ok:" + samples_to_json(lap));
}

// The lap, track-position and live reads answer the sample writer's own text.
TEST_F(SampleAnswers, OtherSampleReadsAnswerTheSampleWriterText) {
  const std::vector<TelemetrySample> lap2 = read_telemetry_file(folder_ / lap_file_name(2)).value();
  EXPECT_EQ(app_.call("activity_read_lap_telemetry", R"({"sessionId":"s1","lap":2})"),
            "ok:" + samples_to_json(lap2));
  EXPECT_EQ(app_.call("activity_read_telemetry_at_position",
                      R"({"sessionId":"s1","lap":2,"startPct":0.5,"endPct":0.625})"),
            "ok:" + samples_to_json({lap2[1], lap2[2]}));
  EXPECT_EQ(app_.call("activity_read_telemetry_at_position",
                      R"({"sessionId":"s1","lap":2,"startPct":0.7,"endPct":0.6})"),
            "ok:[]");

  ASSERT_EQ(app_.call("activity_init_telemetry", R"({"sessionId":"live"})"), "ok:null");
  std::vector<TelemetrySample> pushed = {extremes(10.0f), sample(11.0f, 5, 0.5f)};
  std::string list = "[";
  for (const auto& s : pushed) {
    // The push takes finite floats only; the extremes go in with finite stand-ins.
    TelemetrySample finite = s;
    if (!std::isfinite(finite.trackPct)) finite.trackPct = 0.5f;
    if (!std::isfinite(finite.worldX)) finite.worldX = 1.0f;
    if (!std::isfinite(finite.worldY)) finite.worldY = 2.0f;
    if (list.size() > 1) list += ",";
    list += support::json::to_json(finite);
  }
  list += "]";
  ASSERT_EQ(
      app_.call("activity_push_telemetry_batch", R"({"sessionId":"live","samples":)" + list + "}"),
      "ok:null");
  const std::string live =
      app_.call("activity_get_live_telemetry", R"({"sessionId":"live","maxSamples":5})");
  EXPECT_EQ(live, "ok:" + list) << live;
  EXPECT_EQ(app_.call("activity_get_live_telemetry", R"({"sessionId":"live","maxSamples":0})"),
            "ok:[]");
}

}  // namespace
}  // namespace activity_store::testing
