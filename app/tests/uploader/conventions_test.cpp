/*
 * Pins down the exact text and values that the cloud client's helpers produce, mostly by comparing
 * whole strings with literals. Each case builds its input in memory, and those that need a session
 * change a fresh copy of the shared sample, so no state passes between cases. They run from log,
 * URL and header helpers, through session creation and lap entries, to the per-lap summaries and
 * the session update. Much of the JSON is compared as text, so key order, number form and left-out
 * members are part of what is checked.
 */
#include <gtest/gtest.h>

#include <pacefold/uploader/car_settings.hpp>
#include <pacefold/uploader/cloud_request.hpp>
#include <pacefold/uploader/cloud_session.hpp>
#include <pacefold/uploader/lap_batch.hpp>
#include <pacefold/uploader/session_update.hpp>

#include "uploader/cloud_test_support.hpp"

namespace pacefold {
namespace {

using activity_store::Simulator;
using support::json::to_json;
using support::json::Value;

TEST(CloudConventions, TokenPreviewsAndLogBodies) {
  EXPECT_EQ(token_preview("abcdefghijklmnopqrstuvwxyz0123456789ABCD"), "abcdefgh...(40 chars)");
  EXPECT_EQ(token_preview("abc"), "abc...(3 chars)");
  EXPECT_EQ(token_preview(""), "...(0 chars)");
  EXPECT_EQ(token_preview("ééééééééé"), "éééééééé...(18 chars)");  // characters, then bytes
  // Counts characters, not bytes: the two kept here take three bytes in UTF-8.
  EXPECT_EQ(take_chars("añb", 2), "añ");

  // 800 bytes is the longest body kept whole. Trimming comes before measuring, so 803 bytes with
  // outer whitespace come back without an ellipsis, while 801 letters are cut.
  const std::string b800(800, 'a');
  EXPECT_EQ(truncate_for_log("  " + b800 + "\n"), b800);
  EXPECT_EQ(truncate_for_log(b800 + "b"), b800 + "...");
  EXPECT_EQ(truncate_for_log(" \n\t "), "");
  // The 800th byte inside "é": the cut falls before the character.
  const std::string split = std::string(799, 'a') + "é" + "zz";
  EXPECT_EQ(truncate_for_log(split), std::string(799, 'a') + "...");

  // Both occurrences are replaced, each by the same preview that token_preview gives: eight
  // characters and the length.
  EXPECT_EQ(redact_token("x SECRET-TOKEN-123 y SECRET-TOKEN-123", "SECRET-TOKEN-123"),
            "x SECRET-T...(16 chars) y SECRET-T...(16 chars)");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(413), "413 Payload Too Large");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

TEST(CloudConventions, MappingsTrimmingAndEnvelopes) {
  Value o = Value::object();
  // A value that is blank after trimming leaves its key out, just as an absent one does, so "sim"
  // never reaches the JSON.
  insert_trimmed_string(o, "sim", std::string("   "));
  insert_trimmed_string(o, "carName", std::string("  GT3 "));
  insert_trimmed_string(o, "absent", std::nullopt);
  o.set("sessionType", Value("race"));
  EXPECT_EQ(to_json(o), R"({"carName":"GT3","sessionType":"race"})");

  for (const char* t : {"race", "test", "hotlap", "qualify", "practice", "time_trial"}) {
    EXPECT_EQ(cloud_session_type(t), t);
  }
  // Matching is exact and case-sensitive. Whatever is not one of the six known names, the empty
  // string included, falls back to "practice".
  for (const char* t : {"Race", "qualifying", "", "Qualify"}) {
    EXPECT_EQ(cloud_session_type(t), "practice") << t;
  }
  // BeamNg and Other share the code that a Le Mans Ultimate session gets, so the simulator cannot
  // be told apart from this code alone.
  EXPECT_EQ(cloud_sim_code(Simulator::BeamNg), "lmu");
  EXPECT_EQ(cloud_sim_code(Simulator::Other), "lmu");
  EXPECT_EQ(cloud_sim_code(Simulator::ForzaHorizon6), "fh6");
  EXPECT_EQ(cloud_sim_code(Simulator::IRacing), "iracing");

  Value in = Value::object();
  in.set("q", Value("a b\""));
  // The input is wrapped in a "json" member, serialized, then form-encoded. The quote is therefore
  // escaped twice, first to \" by JSON and then to %5C%22, and the space becomes a plus sign.
  EXPECT_EQ(trpc_query_url("http://h", "telemetry.getTrackMap", in),
            "http://h/api/trpc/"
            "telemetry.getTrackMap?input=%7B%22json%22%3A%7B%22q%22%3A%22a+b%5C%22%22%7D%7D");
  // A mutation carries the same envelope unencoded in its body. An empty token still yields an
  // authorization header, with nothing after "Bearer ".
  auto m = trpc_mutation("http://h", "telemetry.createSession", "", in);
  EXPECT_EQ(m.url, "http://h/api/trpc/telemetry.createSession");
  EXPECT_EQ(m.body, R"({"json":{"q":"a b\""}})");
  // Stops the case here on a wrong count, since the lines below index the headers by position.
  ASSERT_EQ(m.headers.size(), 3u);
  EXPECT_EQ(m.headers[0], (std::pair<std::string, std::string>{"authorization", "Bearer "}));
  EXPECT_EQ(m.headers[1].first, "x-trpc-source");
  EXPECT_EQ(m.headers[2],
            (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
}

TEST(CloudConventions, RetryAfterAsAWait) {
  using std::chrono::seconds;
  // 1994-11-06 08:49:37 UTC, the moment the three date forms below name.
  const auto at = std::chrono::sys_days(std::chrono::year(1994) / 11 / 6) + std::chrono::hours(8) +
                  std::chrono::minutes(49) + seconds(37);
  struct Case {
    const char* value;
    std::chrono::system_clock::time_point now;
    std::optional<seconds> wait;
  };
  // Plain numbers are seconds, capped at one day: 99999999999 becomes 86400. Dates are measured
  // against the given time, rounded up, and a past date gives zero rather than no value. Signs,
  // fractions, impossible dates and zones other than GMT give no value at all.
  const Case cases[] = {
      {"3", at, seconds(3)},
      {" 120 ", at, seconds(120)},
      {"0", at, seconds(0)},
      {"99999999999", at, seconds(86400)},
      {"Sun, 06 Nov 1994 08:49:37 GMT", at - seconds(10), seconds(10)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", at - seconds(10), seconds(10)},
      {"Sun Nov  6 08:49:37 1994", at - seconds(10), seconds(10)},
      // Part of a second ahead is a whole second.
      {"Sun, 06 Nov 1994 08:49:37 GMT", at - std::chrono::milliseconds(200), seconds(1)},
      {"Sun, 06 Nov 1994 08:49:37 GMT", at + seconds(5), seconds(0)},  // already past
      {"-5", at, std::nullopt},
      {"3.5", at, std::nullopt},
      {"", at, std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", at, std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 CET", at, std::nullopt},
      {"soon", at, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_after_wait(c.value, c.now), c.wait) << c.value;

  HttpResponse reply;
  reply.status = 429;
  // The odd capitals show that the header name is matched without regard to case. It stands last
  // so that pop_back below removes it and leaves the reply without a wait.
  reply.headers = {{"Content-Type", "application/json"}, {"retry-AFTER", "7"}};
  EXPECT_EQ(reply_retry_after(reply), seconds(7));
  EXPECT_EQ(status_error("API error ", reply, "t").retry_after, seconds(7));
  reply.headers.pop_back();
  EXPECT_EQ(status_error("API error ", reply, "t").retry_after, std::nullopt);
}

TEST(CloudSessionInput, TimestampsAndMetadata) {
  // Results are UTC with three fraction digits, cut and not rounded: .9999 becomes .999, which
  // keeps the second from moving on. A time without an offset is taken as UTC; 12:34:56 at +02:00
  // becomes 10:34:56. The short offsets +0200 and -03 pass after a space separator, but +0200 is
  // refused after a "T".
  const std::vector<std::pair<const char*, std::optional<std::string>>> times = {
      {"2024-05-01 12:34:56", "2024-05-01T12:34:56.000Z"},
      {"2024-05-01T12:34:56.123456+02:00", "2024-05-01T10:34:56.123Z"},
      {"2024-05-01 12:34:56.5+0200", "2024-05-01T10:34:56.500Z"},
      {"2024-05-01 12:34:56-03", "2024-05-01T15:34:56.000Z"},
      {"2024-05-01T12:34:56.9999", "2024-05-01T12:34:56.999Z"},
      {" 2024-05-01T12:34:56Z ", "2024-05-01T12:34:56.000Z"},
      {"2024-02-30 12:00:00", std::nullopt},
      {"2024-05-01T12:34:56+0200", std::nullopt},
      {"   ", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& [in, out] : times) EXPECT_EQ(normalize_timestamp(in), out) << in;

  // Dereferences the result without a check, which relies on the sample session having a valid
  // start time.
  auto input = [](std::string metadata) {
    auto s = test::sample_session();
    s.metadata = std::move(metadata);
    return to_json(*create_session_input(s, std::nullopt));
  };
  // Metadata goes out as it was stored, with its key order, the 20 and the padded " Clear ", while
  // the copies lifted into "conditions" are converted to 20.0 and trimmed. An empty gameVersion is
  // kept.
  EXPECT_EQ(
      input(R"({"airTemp":20,"weather":" Clear ","driverName":"Ana","gameVersion":""})"),
      R"({"carName":"Porsche 963","conditions":{"airTemp":20.0,"weather":"Clear"},"driverName":"Ana","endedAt":"2024-05-01T13:00:00.000Z","gameVersion":"","metadata":{"airTemp":20,"weather":" Clear ","driverName":"Ana","gameVersion":""},"sessionType":"race","sim":"lmu","startedAt":"2024-05-01T12:34:56.000Z","trackConfig":"24h","trackLength":13626.0,"trackName":"Circuit de la Sarthe"})");
  EXPECT_NE(input(R"({"driver":"Bo"})").find(R"("driverName":"Bo")"), std::string::npos);
  // "driver" stands in only when "driverName" is missing. An empty "driverName" blocks that
  // fallback and is then left out itself.
  EXPECT_EQ(support::json::parse(input(R"({"driverName":"","driver":"Bo"})"))->find("driverName"),
            nullptr);
  // A temperature given as a string is not converted and blank weather is dropped, so "conditions"
  // would be empty and is omitted.
  EXPECT_EQ(input(R"({"airTemp":"20","weather":"  "})").find("conditions"), std::string::npos);
  for (const char* nothing : {"{}", "[1]", "not json"}) {
    auto text = input(nothing);
    EXPECT_EQ(text.find("conditions"), std::string::npos) << nothing;
    EXPECT_EQ(text.find("metadata"), std::string::npos) << nothing;
  }

  auto s = test::sample_session();
  s.startedAt = "  ";
  // The message quotes the untrimmed value: one separating space, then the two from startedAt.
  EXPECT_EQ(create_session_input(s, std::nullopt).error(), "Invalid session started_at value:   ");
  // Trimming precedes the length check; 16 characters pass and 15 do not.
  EXPECT_EQ(validate_cloud_session_id(" abcdefghijklmnop ").value(), "abcdefghijklmnop");
  EXPECT_EQ(validate_cloud_session_id("abcdefghijklmno").error(),
            "Invalid cloud session id returned by server: 'abcdefghijklmno' (length 15)");
}

TEST(LapEntries, MembersFromTheStoredLap) {
  activity_store::LapTime lap;
  lap.lapNumber = 7;
  // JSON has no NaN or infinity, so lapTime and sector2 are missing from the expected text, as is
  // the blank tire compound.
  lap.lapTime = std::nan("");
  lap.sector1 = 30.5;
  lap.sector2 = INFINITY;
  lap.isValid = false;
  lap.pitted = false;
  lap.tireCompound = "  ";
  lap.metadata = R"({"fuelUsed":3,"note":"x"})";
  auto e = build_lap_upload_entry(lap, std::string(" http://b/lap_007.bin "), 66, 1, std::nullopt);
  EXPECT_EQ(
      to_json(lap_entry_json(e)),
      R"({"blobSize":66,"blobUrl":"http://b/lap_007.bin","fuelUsed":3.0,"isPitLap":false,"isValid":false,"lapNumber":7,"metadata":{"fuelUsed":3,"note":"x"},"sampleCount":1,"sector1":30.5})");
  // The text "null" is valid JSON and is sent as a null member, unlike the broken text below,
  // which drops the key.
  lap.metadata = "null";
  EXPECT_EQ(to_json(lap_entry_json(build_lap_upload_entry(lap, {}, {}, {}, {}))),
            R"({"isPitLap":false,"isValid":false,"lapNumber":7,"metadata":null,"sector1":30.5})");
  lap.metadata = R"({"fuelUsed":"1.5"})";
  EXPECT_EQ(lap_entry_json(build_lap_upload_entry(lap, {}, {}, {}, {})).find("fuelUsed"), nullptr);
  lap.metadata = "{broken";
  EXPECT_EQ(lap_entry_json(build_lap_upload_entry(lap, {}, {}, {}, {})).find("metadata"), nullptr);
}

TEST(CarSettings, FirstAndLastSamples) {
  activity_store::ExtendedSample a;
  a.brakeBias = 255;
  // 255 counts as no brake bias reading, and samples with nothing to report give no result instead
  // of an empty object. The zero set below is a real reading and is sent.
  EXPECT_FALSE(lap_car_settings_json(std::vector{a, a}));
  EXPECT_FALSE(lap_car_settings_json({}));
  a.incidentLimit = 3;
  a.brakeBias = 0;
  // Stored in tenths of a kilopascal, so 1805 is sent as 180.5. One non-zero wheel is enough for
  // the zeros of the other three to be sent too.
  a.tirePressures = {1805, 0, 0, 0};
  auto b = a;
  b.incidents = 0;
  EXPECT_EQ(
      to_json(*lap_car_settings_json(std::vector{a, b})),
      R"({"brakeBias":0.0,"incidentLimit":3,"incidents":0,"tirePressuresKpa":[180.5,0.0,0.0,0.0]})");
}

TEST(CarSettings, LapSummaries) {
  std::vector<activity_store::ExtendedSample> s(3);
  // Lap 3 is split round a lap 1 sample: grouping goes by lap number, not by adjacent runs. Fuel
  // then runs from the lap's first sample, 500, to its last, 480.
  s[0].lap = 3;
  s[1].lap = 1;
  s[2].lap = 3;
  s[0].fuelDl = 500;
  s[2].fuelDl = 480;
  s[0].waterTemp = 1;
  s[2].waterTemp = 2;
  s[0].tireTempsInner = {80, 0, 0, 0};
  s[0].tireTempsMiddle = {0, 70, 0, 0};
  s[2].brakeBias = 255;
  s[2].airTemp = 0;
  s[2].trackTemp = 30;
  auto m = lap_extended_summary_json(s);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(*m.at(1).find("sampleCount"), Value(1));
  const Value& lap3 = m.at(3);
  EXPECT_EQ(*lap3.find("sampleCount"), Value(2));
  EXPECT_EQ(*lap3.find("fuelStartDl"), Value(500));
  EXPECT_EQ(*lap3.find("fuelEndDl"), Value(480));
  EXPECT_EQ(lap3.find("brakeBias"), nullptr);
  // A raw air temperature of 0 is a reading of -20.0 and must not be taken as missing.
  EXPECT_EQ(to_json(*lap3.find("airTemp")), "-20.0");
  EXPECT_EQ(to_json(*lap3.find("trackTemp")), "30");
  // The lap's other sample has no inner readings and is skipped; counted as zeros, it would pull
  // the average down to 40 and the minimum to 0.
  EXPECT_EQ(
      to_json(*lap3.find("tireTempsInner")),
      R"([{"avg":80.0,"max":80.0,"min":80.0},{"avg":0.0,"max":0.0,"min":0.0},{"avg":0.0,"max":0.0,"min":0.0},{"avg":0.0,"max":0.0,"min":0.0}])");
  EXPECT_NE(lap3.find("tireTempsMiddle"), nullptr);
  EXPECT_EQ(lap3.find("tirePressures"), nullptr);
  EXPECT_EQ(to_json(*lap3.find("waterTemp")), R"({"avg":1.5,"max":2.0,"min":1.0})");

  // The average is the single-precision quotient, widened.
  std::vector<activity_store::ExtendedSample> t(3);
  // The sum is 5 over 3 samples; dividing in double precision would print 1.6666666666666667
  // instead. The lap number is left unset, hence the lookup under 0.
  t[0].oilTemp = 1;
  t[1].oilTemp = 2;
  t[2].oilTemp = 2;
  EXPECT_EQ(to_json(*lap_extended_summary_json(t).at(0).find("oilTemp")->find("avg")),
            "1.6666666269302368");
  t[0].tireTempsMiddle = {9, 9, 9, 9};  // inner readings decide
  EXPECT_EQ(lap_extended_summary_json(t).at(0).find("tireTempsMiddle"), nullptr);
}

TEST(SessionUpdate, BodyAndBestLap) {
  std::vector<activity_store::LapTime> laps(4);
  laps[0].lapTime = 90.0;
  laps[0].isOutLap = true;
  laps[1].lapTime = 95.5;
  laps[2].lapTime = 80.0;
  laps[2].pitted = true;
  laps[3].lapTime = std::nan("");
  // The 90.0 out lap, the faster 80.0 pit lap and the NaN are passed over, which leaves 95.5.
  EXPECT_EQ(best_valid_lap_time(laps), 95.5);
  // With no lap that qualifies, the largest double stands for "none"; the last check below shows
  // that bestLapTime is then left out.
  EXPECT_EQ(best_valid_lap_time(std::span(laps).first(1)), std::numeric_limits<double>::max());

  auto s = test::sample_session();
  s.carName = "   ";
  s.metadata = R"({"driverName":7,"driver":"Bo"})";
  // totalLaps counts the laps that cannot be best as well, hence 4. A numeric driverName is not
  // sent as a name, nor does "driver" replace it.
  EXPECT_EQ(
      to_json(session_update_input(s, " abcdefghijklmnop ", laps, std::nullopt)),
      R"({"bestLapTime":95.5,"endedAt":"2024-05-01T13:00:00.000Z","metadata":{"driverName":7,"driver":"Bo"},"sessionId":"abcdefghijklmnop","totalLaps":4})");
  s.endedAt.reset();
  EXPECT_EQ(
      to_json(session_update_input(s, "abcdefghijklmnop", std::span(laps).first(1), {})),
      R"({"metadata":{"driverName":7,"driver":"Bo"},"sessionId":"abcdefghijklmnop","totalLaps":1})");
}

}  // namespace
}  // namespace pacefold
