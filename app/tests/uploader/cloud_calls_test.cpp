/*
 * Exercises the cloud calls of the uploader over HTTP against a fake cloud, comparing the requests
 * it received and the results handed back. A table wraps six calls behind one signature, so the
 * tests for failures, time-outs and token masking run the same steps on each of them. Further
 * tests fix the exact request bodies, the binary layout of a telemetry blob and the rules for when
 * a track map is sent. The last test joins the steps in the order they need: create the session,
 * upload the blob under its id, then register the lap with the returned address.
 */
#include <gtest/gtest.h>

#include <activity_store/telemetry_file/container.hpp>
#include <activity_store/telemetry_file/layout.hpp>
#include <activity_store/telemetry_file/telemetry_manager.hpp>
#include <functional>
#include <pacefold/uploader/cloud_session.hpp>
#include <pacefold/uploader/lap_batch.hpp>
#include <pacefold/uploader/map_submission.hpp>
#include <pacefold/uploader/session_update.hpp>
#include <pacefold/uploader/telemetry_blob.hpp>
#include <test_kit/temp_dir.hpp>

#include "lib/headless_app.hpp"
#include "uploader/cloud_test_support.hpp"

namespace pacefold {
namespace {

using activity_store::TelemetrySample;
using support::json::to_json;
using support::json::Value;
using support::log::Level;
using test_kit::FakeCloud;
using test_kit::Misbehaviour;

// The outcome of one call, whatever it returns on success.
struct Outcome {
  // On success only this flag is set. On failure the text is filled, and the status stays empty
  // unless the server answered with an HTTP reply.
  bool ok = false;
  std::string text;
  std::optional<int> status;
};

// The calls return different value types. Dropping the value and keeping text and status lets one
// loop judge them all.
template <class T>
Outcome outcome(const CloudResult<T>& r) {
  if (r) return {true, {}, {}};
  return {false, r.error().text, r.error().status};
}

// One cloud call with the texts its failures take.
struct Call {
  std::string name;
  std::string path;
  // The expected error text is prefix, status, suffix, a colon and the body. For updateSession and
  // a 500 this gives "UpdateSession failed (500 Internal Server Error): down".
  std::string status_prefix;  // before "<code> <reason>: <body>"
  std::string status_suffix;  // between the status and ": "
  // Starts the error text when no HTTP reply came back at all, so there is no status to print.
  std::string transport_prefix;
  bool reads_reply;  // a success reply is parsed
  std::function<Outcome(const HttpClient&, const std::string& base, const std::string& token,
                        const std::string& cloud_id)>
      run;
};

// Session and outline are captured by value because the returned functions are run after this
// function's own variables are gone. Client, address, token and cloud id are handed in with each
// run.
std::vector<Call> every_call() {
  const auto session = test::sample_session();
  const Outline outline(12, MapPoint{1.0, 2.0});
  return {
      {"createSession", "/api/trpc/telemetry.createSession", "API error ", "", "HTTP error: ", true,
       [session](auto& c, auto& base, auto& token, auto&) {
         return outcome(create_cloud_session(c, base, token, session));
       }},
      {"upload", "/api/upload/telemetry", "Upload error ", "", "HTTP error: ", true,
       [](auto& c, auto& base, auto& token, auto& id) {
         // Packed again on each run, since the upload takes the blob over by move.
         auto blob = pack_telemetry_blob(test::circle_lap(10));
         return outcome(upload_lap_telemetry(std::move(blob), c, base, token, id, 5));
       }},
      {"addLapsBatch", "/api/trpc/telemetry.addLapsBatch", "API error ", "", "HTTP error: ", false,
       [](auto& c, auto& base, auto& token, auto& id) {
         std::vector<LapUploadEntry> laps(1);
         return outcome(add_laps_batch(c, base, token, id, laps));
       }},
      {"submitTrackMap", "/api/trpc/telemetry.submitTrackMap", "API error ", "",
       "HTTP error: ", false,
       [session, outline](auto& c, auto& base, auto& token, auto&) {
         // The last argument forces the submission. Without it the call would first ask for an
         // existing map on another route, and the failure set up for this path might never be
         // reached.
         return outcome(submit_track_map(c, base, token, session, outline, {}, {}, {}, true));
       }},
      {"submitSessionMap", "/api/trpc/telemetry.submitSessionMap", "API error ", "",
       "HTTP error: ", false,
       [outline](auto& c, auto& base, auto& token, auto& id) {
         return outcome(submit_session_map(c, base, token, id, outline, {}, {}, {}));
       }},
      {"updateSession", "/api/trpc/telemetry.updateSession", "UpdateSession failed (", ")",
       "UpdateSession request failed: ", false,
       [session](auto& c, auto& base, auto& token, auto& id) {
         return outcome(
             post_session_update(c, base, token, session_update_input(session, id, {}, {})));
       }},
  };
}

// Crosses six calls with seven failures. An HTTP error must keep its status and whole body, a lost
// connection has no status, and a damaged success reply matters only to the calls that read it.
TEST(CloudCalls, FailureRepliesOfEveryCall) {
  FakeCloud cloud;
  const auto client = test::patient_client();
  const std::string id = cloud.add_session();
  // The text is 1,012 bytes long, so it goes beyond the 800 bytes that a log line shows.
  const std::string long_body = "{\"error\":\"" + std::string(1000, 'x') + "\"}";
  struct Failure {
    std::string name;
    Misbehaviour how;
    // How many requests in a row get this treatment. One is enough except where the client library
    // sends the request again by itself.
    int times = 1;
  };
  const std::vector<Failure> failures = {
      {"500 long", Misbehaviour::reply(500, long_body)},
      {"401", Misbehaviour::reply(401, "denied")},
      {"413", Misbehaviour::reply(413, "too big", "text/plain")},
      {"404 empty", Misbehaviour::reply(404, "")},
      {"malformed", Misbehaviour::malformed()},
      {"truncated", Misbehaviour::truncated()},
      // Twice: curl sends a request again once when a kept-alive connection closes unanswered.
      {"dropped", Misbehaviour::dropped(), 2},
  };
  for (const auto& call : every_call()) {
    for (const auto& f : failures) {
      SCOPED_TRACE(call.name + " / " + f.name);
      // A new capture for each combination, so the check on the cut body sees only the lines of
      // this one call.
      support::log::Capture log;
      cloud.misbehave(call.path, f.how, f.times);
      auto got = call.run(client, cloud.origin(), cloud.token(), id);
      // Clears what is left of the failure. If the second drop was not used up, it would otherwise
      // hit the next case.
      cloud.behave();
      using K = Misbehaviour::Kind;
      if (f.how.kind == K::Reply) {
        ASSERT_FALSE(got.ok);
        EXPECT_EQ(got.status, f.how.status);
        EXPECT_EQ(got.text, call.status_prefix + status_text(f.how.status) + call.status_suffix +
                                ": " + f.how.body);
        if (f.name == "500 long" && call.name != "updateSession") {
          // The log line shows the body cut at 800 bytes; the error text has it whole.
          bool cut = false;
          // One record must hold the cut form, and no record may hold the whole body. The flag
          // keeps the check from passing when nothing was logged.
          for (const auto& r : log.records()) {
            if (r.message.find(long_body.substr(0, 800) + "...") != std::string::npos) cut = true;
            EXPECT_EQ(r.message.find(long_body), std::string::npos);
          }
          EXPECT_TRUE(cut);
        }
      } else if (f.how.kind == K::Dropped) {
        ASSERT_FALSE(got.ok);
        EXPECT_TRUE(got.text.starts_with(call.transport_prefix)) << got.text;
        // A connection dropped without an answer gives no HTTP code, and the empty status lets a
        // caller tell it from a refusal by the server.
        EXPECT_FALSE(got.status);
      } else if (call.reads_reply) {  // malformed or truncated success
        ASSERT_FALSE(got.ok);
        EXPECT_TRUE(got.text.starts_with("JSON parse error: ")) << got.text;
        // The request itself was answered with success, so the status is kept although the body
        // could not be parsed.
        EXPECT_EQ(got.status, 200);
      } else {
        EXPECT_TRUE(got.ok) << got.text;  // the reply of these calls is never read
      }
    }
  }
}

TEST(CloudCalls, SilentServerEndsEveryCallWithinTheTimeOut) {
  FakeCloud cloud;
  const std::string id = cloud.add_session();
  // Applies to all routes and is not used up, because each call in the loop below has to meet the
  // same silence.
  cloud.misbehave("*", Misbehaviour::silent(), -1);
  const auto client = test::impatient_client();
  for (const auto& call : every_call()) {
    auto got = call.run(client, cloud.origin(), cloud.token(), id);
    ASSERT_FALSE(got.ok) << call.name;
    // A time-out is reported like any other transport failure: the call's own prefix and no
    // status.
    EXPECT_TRUE(got.text.starts_with(call.transport_prefix)) << call.name << ": " << got.text;
    EXPECT_FALSE(got.status) << call.name;
  }
  // The map run and its checks end too.
  auto lmu = test::sample_session();
  // Returns nothing to check. The point is that it comes back at all, although its requests stay
  // unanswered.
  submit_session_maps(client, cloud.origin(), cloud.token(), lmu, "bulk sync",
                      test::circle_lap(600), id);
}

TEST(CloudCalls, SlowReplyWithinTheTimeOutIsAnswered) {
  FakeCloud cloud;
  // A delay of 50 ms lies within the patient client's limit, so the late reply must count as a
  // normal success.
  cloud.misbehave("/api/trpc/telemetry.createSession",
                  Misbehaviour::slow(std::chrono::milliseconds(50)));
  auto id = create_cloud_session(test::patient_client(), cloud.origin(), cloud.token(),
                                 test::sample_session());
  ASSERT_TRUE(id) << id.error().text;
  // The id handed back must be the one the cloud stored, and only one session may exist, so the
  // delay did not cause a second request.
  EXPECT_EQ(cloud.session_ids(), std::vector<std::string>{*id});
}

TEST(CreateSession, RequestAndReplyForms) {
  FakeCloud cloud;
  const auto client = test::patient_client();
  support::log::Capture log;
  auto s = test::sample_session();
  // The last argument becomes the extendedSummary field of the request.
  auto id = create_cloud_session(client, cloud.origin(), cloud.token(), s, Value(true));
  ASSERT_TRUE(id) << id.error().text;
  EXPECT_EQ(id->size(), 16u);
  auto sent = cloud.requests_to("/api/trpc/telemetry.createSession");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + cloud.token());
  EXPECT_EQ(sent[0].header("x-trpc-source"), "desktop-pacefold");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  // Compares the body as text, which also fixes the order of keys and the number format. The
  // conditions are tidied, with "Clear" trimmed and 20 written as 20.0, while the metadata goes
  // out as it was stored, spaces included.
  EXPECT_EQ(
      sent[0].body,
      R"({"json":{"carName":"Porsche 963","conditions":{"airTemp":20.0,"weather":"Clear"},"driverName":"Ana","endedAt":"2024-05-01T13:00:00.000Z","extendedSummary":true,"gameVersion":"1.2","metadata":{"driverName":"Ana","airTemp":20,"weather":" Clear ","gameVersion":"1.2"},"sessionType":"race","sim":"lmu","startedAt":"2024-05-01T12:34:56.000Z","trackConfig":"24h","trackLength":13626.0,"trackName":"Circuit de la Sarthe"}})");
  EXPECT_TRUE(log.contains(Level::Info, "pacefold_lib::uploader",
                           "Creating cloud session for local session local-session-1 using token " +
                               token_preview(cloud.token())));

  const std::string path = "/api/trpc/telemetry.createSession";
  struct Case {
    std::string reply;
    std::string expected;  // the id, or the start of the error text
  };
  // The reply may be an object or an array holding one, and the id may sit in data.json or
  // directly in data. It is trimmed before its length is checked, so the second row passes with
  // spaces around 16 characters.
  const std::vector<Case> cases = {
      {R"({"result":{"data":{"id":"abcdefghijklmnop"}}})", "abcdefghijklmnop"},
      {R"([{"result":{"data":{"json":{"id":"  abcdefghijklmnop "}}}}])", "abcdefghijklmnop"},
      {R"([{"result":{"data":{"id":"abcdefghijklmnop"}}}])", "abcdefghijklmnop"},
      {R"({"result":{"data":{"json":{"id":5},"id":"abcdefghijklmnop"}}})",
       R"(Unexpected response format: {"result":{"data":{"json":{"id":5},"id":"abcdefghijklmnop"}}})"},
      {R"({"result":{}})", R"(Unexpected response format: {"result":{}})"},
      {R"({"result":{"data":{"json":{"id":"abcdefghijklmnopq"}}}})",
       "Invalid cloud session id returned by server: 'abcdefghijklmnopq' (length 17)"},
  };
  for (const auto& c : cases) {
    cloud.misbehave(path, Misbehaviour::reply(200, c.reply));
    auto got = create_cloud_session(client, cloud.origin(), cloud.token(), s);
    // Either the id or the error text is compared, so one column of the table serves both
    // outcomes.
    EXPECT_EQ(got ? *got : got.error().text, c.expected) << c.reply;
  }

  // The start time is required. If it cannot be read, the call fails before any request is sent,
  // which the unchanged request count shows, and the error has no status.
  s.startedAt = "not a time";
  const auto before = cloud.requests().size();
  EXPECT_EQ(create_cloud_session(client, cloud.origin(), cloud.token(), s).error(),
            (CloudError{"Invalid session started_at value: not a time", {}}));
  EXPECT_EQ(cloud.requests().size(), before);

  // Starts from a fresh session, because the spoiled start time would stop the call before it
  // reached the end time.
  s = test::sample_session();
  s.endedAt = "garbage";
  cloud.misbehave(path, Misbehaviour::reply(500, "boom"));
  (void)create_cloud_session(client, cloud.origin(), cloud.token(), s);
  EXPECT_TRUE(log.contains(Level::Error, "pacefold_lib::uploader",
                           "telemetry.createSession failed: status=500 Internal Server Error, "
                           "token=" +
                               token_preview(cloud.token()) +
                               ", startedAt=2024-05-01T12:34:56.000Z, endedAt=<none>, body= boom"));
  test::expect_token_not_logged(log, cloud.token());
}

// Two samples written out byte by byte: every field at its own width and offset, the last two
// sample fields not carried.
TEST(TelemetryBlob, PackedByteForByteAgainstAHandBuiltFixture) {
  // Each field gets a value that shows its place: the bytes of 0x0102 differ, so a swapped byte
  // order is noticed, and the negative values check the sign. For example, steering -100 must
  // become 0x9C.
  TelemetrySample a;
  a.sessionTime = 1.5f;
  a.trackPct = 0.25f;
  a.lap = 0x0102;
  a.replayFrame = 0x0A0B0C0D;
  a.throttle = 255;
  a.brake = 0x80;
  a.clutch = 7;
  a.steering = -100;
  a.gear = -1;
  a.speedKmh = 0x1234;
  a.rpm = 0xABCD;
  a.fuelDl = 0x0506;
  a.worldX = -2.0f;
  a.worldY = 100.0f;
  a.latG = -3;
  a.lonG = 4;
  a.tireTempAvg = 90;
  a.flags = 0x11;
  // Set to something other than zero on purpose. If either of these two fields were packed, the
  // zero bytes expected at the end of the record would not match.
  a.pathLateral = -5;
  a.trackEdge = 77;
  // Only the two fields that are not carried differ from the defaults, so the whole second record
  // must come out as 50 zero bytes.
  TelemetrySample b;
  b.pathLateral = 1234;
  b.trackEdge = 999;
  // Four letters followed by three little-endian 32-bit numbers. The last one is the number of
  // samples, here 2.
  const unsigned char header[16] = {'D', 'M', 'T', 'M', 1, 0, 0, 0, 60, 0, 0, 0, 2, 0, 0, 0};
  const unsigned char record_a[37] = {
      0x00, 0x00, 0xC0, 0x3F,              // sessionTime 1.5
      0x00, 0x00, 0x80, 0x3E,              // trackPct 0.25
      0x02, 0x01,                          // lap
      0x0D, 0x0C, 0x0B, 0x0A,              // replayFrame
      0xFF, 0x80, 0x07,                    // throttle, brake, clutch
      0x9C, 0xFF,                          // steering -100, gear -1
      0x34, 0x12, 0xCD, 0xAB, 0x06, 0x05,  // speed, rpm, fuel
      0x00, 0x00, 0x00, 0xC0,              // worldX -2
      0x00, 0x00, 0xC8, 0x42,              // worldY 100
      0xFD, 0x04, 0x5A, 0x11,              // latG, lonG, tyre temperature, flags
  };
  std::string expected(reinterpret_cast<const char*>(header), 16);
  expected.append(reinterpret_cast<const char*>(record_a), 37);
  // The fields listed above fill 37 bytes, and 13 zero bytes bring the record to its fixed size of
  // 50.
  expected.append(13, '\0');
  expected.append(50, '\0');

  const std::vector<TelemetrySample> samples = {a, b};
  EXPECT_EQ(pack_telemetry_blob(samples), expected);
  // Without samples the blob is just the header: its first 12 bytes are unchanged and the count is
  // zero.
  EXPECT_EQ(pack_telemetry_blob({}),
            std::string(reinterpret_cast<const char*>(header), 12) + std::string(4, '\0'));
  // One sample gives 16 header bytes and one record of 50, which makes 66.
  EXPECT_EQ(pack_telemetry_blob(std::span(samples).first(1)).size(), 66u);

  FakeCloud cloud;
  const std::string id = cloud.add_session();
  // Lap numbers are padded to three digits in the file name and longer ones are not cut: lap_005,
  // lap_000 and lap_1234. Lap 0 is a valid number here.
  for (int lap : {5, 0, 1234}) {
    auto url = upload_lap_telemetry(expected, test::patient_client(), cloud.origin(), cloud.token(),
                                    id, lap);
    ASSERT_TRUE(url) << url.error().text;
    EXPECT_EQ(*url, cloud.origin() + "/blobs/" + id + "/" + lap_blob_file_name(lap));
    // The fake cloud takes the file out of the multipart body again, so equality shows that zero
    // bytes and other binary content survive the transfer.
    EXPECT_EQ(cloud.blob(id, lap), expected);
  }
  auto sent = cloud.requests_to("/api/upload/telemetry");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].parts.at("sessionId").content, id);
  EXPECT_EQ(sent[0].parts.at("lapNumber").content, "5");
  EXPECT_EQ(sent[0].parts.at("file").file_name, "lap_005.bin");
  EXPECT_EQ(sent[0].parts.at("file").content_type, "application/octet-stream");
  EXPECT_TRUE(sent[0].header("content-type")->starts_with("multipart/form-data; boundary="));
  EXPECT_TRUE(sent[0].header("content-length"));
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + cloud.token());
  EXPECT_EQ(sent[0].header("x-trpc-source"), "desktop-pacefold");
  EXPECT_NE(sent[0].header("content-type"), sent[1].header("content-type"));  // fresh boundary
  EXPECT_EQ(sent[1].parts.at("file").file_name, "lap_000.bin");
  EXPECT_EQ(sent[2].parts.at("file").file_name, "lap_1234.bin");

  // A success status is not enough. Without the address of the stored blob the lap could not be
  // registered, so the upload counts as failed.
  cloud.misbehave("/api/upload/telemetry", Misbehaviour::reply(200, R"({"size":3})"));
  auto no_url =
      upload_lap_telemetry(expected, test::patient_client(), cloud.origin(), cloud.token(), id, 1);
  ASSERT_FALSE(no_url);
  EXPECT_TRUE(no_url.error().text.starts_with("JSON parse error: ")) << no_url.error().text;
}

TEST(LapBatch, RequestBodyAndIdRule) {
  FakeCloud cloud;
  const std::string id = cloud.add_session();
  const auto client = test::patient_client();
  activity_store::LapTime lap;
  lap.lapNumber = 2;
  lap.lapTime = 95.25;
  // The size of 66 belongs to the one sample named after it. The empty object is passed on as the
  // extended summary and appears in the body as {}.
  std::vector<LapUploadEntry> laps = {build_lap_upload_entry(lap, "u", 66, 1, Value::object())};
  // Spaces around the cloud id are removed before it is checked and sent, as the session id in the
  // expected body shows.
  ASSERT_TRUE(add_laps_batch(client, cloud.origin(), cloud.token(), "  " + id + " ", laps));
  // An empty list is no reason to skip the request: it is sent with an empty laps array and adds
  // nothing to the session.
  ASSERT_TRUE(add_laps_batch(client, cloud.origin(), cloud.token(), id, {}));
  auto sent = cloud.requests_to("/api/trpc/telemetry.addLapsBatch");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(
      sent[0].body,
      R"({"json":{"laps":[{"blobSize":66,"blobUrl":"u","extendedSummary":{},"isPitLap":false,"isValid":true,"lapNumber":2,"lapTime":95.25,"sampleCount":1}],"sessionId":")" +
          id + R"("}})");
  EXPECT_EQ(sent[1].body, R"({"json":{"laps":[],"sessionId":")" + id + R"("}})");
  EXPECT_EQ(cloud.laps(id).size(), 1u);

  // One id of 15 and one of 17 characters. Both are refused before sending, so the request count
  // below stays at 2.
  for (const std::string& bad : {id.substr(1), id + "x"}) {
    auto r = add_laps_batch(client, cloud.origin(), cloud.token(), bad, laps);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Invalid cloud session id returned by server: '" + bad +
                                  "' (length " + std::to_string(bad.size()) + ")");
  }
  EXPECT_EQ(cloud.requests_to("/api/trpc/telemetry.addLapsBatch").size(), 2u);

  // A 204 has no body at all, yet the call succeeds because it goes by the status alone.
  cloud.misbehave("/api/trpc/telemetry.addLapsBatch", Misbehaviour::reply(204, ""));
  EXPECT_TRUE(add_laps_batch(client, cloud.origin(), cloud.token(), id, laps));
  // A wrong token is the server's 401, with its code kept.
  auto denied = add_laps_batch(client, cloud.origin(), "other", id, laps);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().status, 401);
  EXPECT_TRUE(denied.error().text.starts_with("API error 401 Unauthorized: "))
      << denied.error().text;
}

// Runs each call once normally and once against a server that repeats the token in its error body.
// The shortened form may appear in the error text, the whole token may not.
TEST(CloudCalls, TokenNeverWholeInLogsOrErrors) {
  FakeCloud cloud;
  const std::string id = cloud.add_session();
  support::log::Capture log;
  const std::string echo = "{\"error\":\"bad token " + cloud.token() + "\"}";
  for (const auto& call : every_call()) {
    // The normal run puts the log lines of a successful call into the same capture. It goes first
    // because the failure for this path is set only afterwards.
    auto ok = call.run(test::patient_client(), cloud.origin(), cloud.token(), id);
    cloud.misbehave(call.path, Misbehaviour::reply(500, echo));
    auto failed = call.run(test::patient_client(), cloud.origin(), cloud.token(), id);
    ASSERT_FALSE(failed.ok);
    EXPECT_EQ(failed.text.find(cloud.token()), std::string::npos) << failed.text;
    EXPECT_NE(failed.text.find(token_preview(cloud.token())), std::string::npos) << failed.text;
  }
  // Makes sure something was logged. Otherwise the search for the token would pass on an empty
  // log.
  EXPECT_FALSE(log.records().empty());
  test::expect_token_not_logged(log, cloud.token());
}

TEST(TrackMaps, ExistenceCheckAndSubmission) {
  FakeCloud cloud;
  const auto client = test::patient_client();
  auto s = test::sample_session();
  s.trackConfig = "";
  s.trackInternalId = " sarthe ";
  s.trackDisplayName = " Le Mans ";
  // NaN has no form in JSON, so the second point is expected with a null y. The point itself stays
  // in the outline.
  const Outline outline = {{1.0, 2.0}, {3.0, std::nan("")}};
  const Outline edge = {{0.0, 0.0}};

  // With force off the call first asks which map the cloud holds and then decides. Nothing is held
  // yet, so one check and one submission are expected.
  ASSERT_TRUE(
      submit_track_map(client, cloud.origin(), cloud.token(), s, outline, edge, edge, {}, false));
  auto checks = cloud.requests_to("/api/trpc/telemetry.getTrackMap");
  ASSERT_EQ(checks.size(), 1u);
  // An empty track config is sent in the check as an empty string, but the submission below leaves
  // it out. The internal id is trimmed in both.
  EXPECT_EQ(
      checks[0].input,
      R"({"json":{"sim":"lmu","trackConfig":"","trackInternalId":"sarthe","trackName":"Circuit de la Sarthe"}})");
  EXPECT_EQ(checks[0].header("authorization"), "Bearer " + cloud.token());
  ASSERT_EQ(cloud.track_maps().size(), 1u);
  EXPECT_EQ(
      to_json(cloud.track_maps()[0]),
      R"({"displayName":"Le Mans","leftEdge":[{"x":0.0,"y":0.0}],"outline":[{"x":1.0,"y":2.0},{"x":3.0,"y":null}],"rightEdge":[{"x":0.0,"y":0.0}],"sim":"lmu","trackInternalId":"sarthe","trackName":"Circuit de la Sarthe"})");

  struct Case {
    std::string name;
    // What the cloud reports as already held. A null value means no map, while an empty object
    // counts as one.
    Value cloud_map;
    std::optional<Outline> left, right;
    bool force;
    bool submitted;
  };
  // The arrays are empty because the decision depends on whether the edge fields are there, not on
  // how many points they have.
  auto map_with = [](bool edges) {
    Value j = Value::object();
    j.set("outline", Value::array());
    if (edges) {
      j.set("leftEdge", Value::array());
      j.set("rightEdge", Value::array());
    }
    return j;
  };
  // A held map is replaced only if it lacks edges and both edges can be supplied, or if the call
  // is forced. One edge alone does not improve it enough to be sent.
  const std::vector<Case> cases = {
      {"none held", Value(), edge, edge, false, true},
      {"complete", map_with(true), edge, edge, false, false},
      {"edges missing, both available", map_with(false), edge, edge, false, true},
      {"edges missing, one available", map_with(false), edge, std::nullopt, false, false},
      {"forced", map_with(true), edge, edge, true, true},
      {"empty object counts", Value::object(), std::nullopt, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    cloud.set_track_map_reply(c.cloud_map);
    const auto before = cloud.track_maps().size();
    const auto checks_before = cloud.requests_to("/api/trpc/telemetry.getTrackMap").size();
    ASSERT_TRUE(submit_track_map(client, cloud.origin(), cloud.token(), s, outline, c.left, c.right,
                                 {}, c.force));
    // The fake cloud keeps all earlier submissions, so each case is judged by the growth of the
    // count and not by its total.
    EXPECT_EQ(cloud.track_maps().size(), before + (c.submitted ? 1 : 0)) << c.name;
    // A forced call must not ask first, so its number of checks stays the same while the others
    // add one.
    EXPECT_EQ(cloud.requests_to("/api/trpc/telemetry.getTrackMap").size(),
              checks_before + (c.force ? 0 : 1))
        << c.name;
  }
  // A failed check makes the submission happen.
  cloud.set_track_map_reply(map_with(true));
  for (auto how : {Misbehaviour::reply(401, "no"), Misbehaviour::reply(500, "x"),
                   Misbehaviour::malformed(), Misbehaviour::dropped()}) {
    cloud.misbehave("/api/trpc/telemetry.getTrackMap", how, 2);  // 2: curl's one resend
    const auto before = cloud.track_maps().size();
    ASSERT_TRUE(
        submit_track_map(client, cloud.origin(), cloud.token(), s, outline, edge, edge, {}, false));
    EXPECT_EQ(cloud.track_maps().size(), before + 1);
    // The 401, 500 and malformed replies may use up only one of the two turns. Clearing the rest
    // keeps it away from the next round's check.
    cloud.behave();
  }
}

TEST(TrackMaps, SessionMapsRun) {
  const auto client = test::patient_client();
  const auto lap = test::circle_lap(1200);
  {  // no strategy, or no best lap: nothing at all
    FakeCloud cloud;
    support::log::Capture log;
    auto iracing = test::sample_session();
    iracing.sim = activity_store::Simulator::IRacing;
    // Two reasons to do nothing: a simulator without a map strategy and a missing best lap.
    // Neither may send a request or write a log line.
    submit_session_maps(client, cloud.origin(), cloud.token(), iracing, "bulk sync", lap, "x");
    submit_session_maps(client, cloud.origin(), cloud.token(), test::sample_session(), "bulk sync",
                        std::nullopt, "x");
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_TRUE(log.records().empty());
  }
  {  // telemetry outline, then the session map after its check (which carries no headers)
    FakeCloud cloud;
    const std::string id = cloud.add_session();
    submit_session_maps(client, cloud.origin(), cloud.token(), test::sample_session(), "bulk sync",
                        lap, id);
    ASSERT_EQ(cloud.track_maps().size(), 1u);
    // The 1,200 samples of the lap are reduced to 360 outline points, and the session map below
    // carries the same number.
    EXPECT_EQ(cloud.track_maps()[0].find("outline")->size(), 360u);
    auto check = cloud.requests_to("/api/trpc/telemetry.getSessionMap");
    ASSERT_EQ(check.size(), 1u);
    EXPECT_EQ(check[0].input, R"({"json":{"sessionId":")" + id + R"("}})");
    EXPECT_FALSE(check[0].header("authorization"));
    EXPECT_FALSE(check[0].header("x-trpc-source"));
    ASSERT_TRUE(cloud.session_map(id));
    EXPECT_EQ(cloud.session_map(id)->find("outline")->size(), 360u);
    // Recorded positions give only a centre line, so the edge field is left out and not sent as an
    // empty array.
    EXPECT_EQ(cloud.session_map(id)->find("leftEdge"), nullptr);

    // Held now (any value but null): skipped.
    cloud.set_session_map(id, Value(false));
    submit_session_maps(client, cloud.origin(), cloud.token(), test::sample_session(), "bulk sync",
                        lap, id);
    EXPECT_EQ(cloud.requests_to("/api/trpc/telemetry.submitSessionMap").size(), 1u);
  }
  {  // the track map fails: warned with its context, no session-map request
    FakeCloud cloud;
    support::log::Capture log;
    // The track map is sent first and its failure ends the run. That is why the session map is not
    // even asked for, although a cloud id was given.
    cloud.misbehave("/api/trpc/telemetry.submitTrackMap", Misbehaviour::reply(500, "down"));
    submit_session_maps(client, cloud.origin(), cloud.token(), test::sample_session(),
                        "session update", lap, std::string("abcdefghijklmnop"));
    EXPECT_TRUE(log.contains(Level::Warn, "pacefold_lib::uploader",
                             "Failed to submit track map during session update for session "
                             "local-session-1 (Circuit de la Sarthe / Some(\"24h\")): API error "
                             "500 Internal Server Error: down"));
    EXPECT_TRUE(cloud.requests_to("/api/trpc/telemetry.getSessionMap").empty());
  }
  {  // Assetto Corsa: a 9-point native centre line gives way to the telemetry outline, its edges
     // stay
    FakeCloud cloud;
    auto ac = test::sample_session();
    ac.sim = activity_store::Simulator::AssettoCorsa;
    NativeMapSources sources;
    // Replaces the lookup in an installed game with a fixed map, so the test needs no game files.
    sources.find_ac_track_map = [](auto&, auto&, auto&) {
      TrackMap m;
      m.centerLine.assign(9, TrackPoint{1.0f, 1.0f});
      // The edges have different sizes, 4 and 5, so an exchange of left and right would be
      // noticed.
      m.leftEdge.assign(4, TrackPoint{2.0f, 2.0f});
      m.rightEdge.assign(5, TrackPoint{3.0f, 3.0f});
      m.source = TrackMapSource::AiSpline;
      return m;
    };
    // There is no cloud session id, so only the track map can be sent and the session map check
    // must not happen.
    submit_session_maps(client, cloud.origin(), cloud.token(), ac, "bulk sync", lap, std::nullopt,
                        sources);
    ASSERT_EQ(cloud.track_maps().size(), 1u);
    EXPECT_EQ(cloud.track_maps()[0].find("outline")->size(), 360u);
    EXPECT_EQ(cloud.track_maps()[0].find("leftEdge")->size(), 4u);
    EXPECT_EQ(cloud.track_maps()[0].find("rightEdge")->size(), 5u);
    EXPECT_TRUE(cloud.requests_to("/api/trpc/telemetry.getSessionMap").empty());
  }
  {  // no usable outline: skipped with 0 points
    FakeCloud cloud;
    support::log::Capture log;
    // A lap of 20 samples is too short for an outline. The run ends before any request, and the
    // log says how many points were found.
    submit_session_maps(client, cloud.origin(), cloud.token(), test::sample_session(), "bulk sync",
                        test::circle_lap(20), std::nullopt);
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_TRUE(log.contains(Level::Info, "pacefold_lib::uploader",
                             "because only 0 outline points were extracted"));
  }
}

// pacefold's own path for one recorded lap: its stored file read back, packed, uploaded and
// registered with a cloud session the fake cloud created; the cloud holds the blob byte-exact.
TEST(CloudCalls, RecordedLapReachesTheCloudByteExact) {
  FakeCloud cloud;
  test_kit::TempDir root("pf-cloud");
  const std::string session_id = "2024-05-01_lmu_local";
  std::filesystem::create_directories(root.path() / session_id);
  auto recorded = test::circle_lap(5400, 0.3);
  // This field exists in the lap file but not in the blob, so the change must make no difference
  // to the uploaded bytes.
  recorded[10].pathLateral = -300;  // not carried
  auto file = activity_store::lap_file_path(root.path(), session_id, 3);
  ASSERT_TRUE(file);
  ASSERT_TRUE(activity_store::write_telemetry_file(*file, recorded, 60));
  // The samples to upload come from the file and not from the vector in memory, so writing and
  // reading are part of the path being tested.
  auto samples = activity_store::read_lap_telemetry_at(root.path(), session_id, 3);
  ASSERT_TRUE(samples) << samples.error().text();

  // Signed in the way the front-end does it, through the application's commands.
  test::HeadlessApp app({"pacefold"}, true, test::settings_for(cloud));
  ASSERT_TRUE(app.call("set_auth_api_base",
                       test::HeadlessApp::args(R"({"apiBase":")" + cloud.origin() + R"("})")));
  ASSERT_TRUE(app.call("set_auth_token",
                       test::HeadlessApp::args(R"({"token":")" + cloud.token() + R"("})")));
  // Refers to state owned by the application, which therefore has to stay alive until the test has
  // taken its settings, token and address from it.
  const auto& auth = *app.handle().try_state<AuthState>();
  const auto client = HttpClient(auth.settings().requests);
  const auto token = auth.token().value();
  const auto base = auth.api_base();

  auto s = test::sample_session();
  s.id = session_id;
  // Has to come first: the id it returns names the session for both the upload and the lap entry.
  auto cloud_id = create_cloud_session(client, base, token, s);
  ASSERT_TRUE(cloud_id) << cloud_id.error().text;
  auto blob = pack_telemetry_blob(*samples);
  // Kept as a copy because the upload below moves the original away. The size is taken before that
  // move for the same reason.
  const std::string sent_blob = blob;
  const auto size = static_cast<std::int64_t>(blob.size());
  auto url = upload_lap_telemetry(std::move(blob), client, base, token, *cloud_id, 3);
  ASSERT_TRUE(url) << url.error().text;
  activity_store::LapTime lap;
  lap.lapNumber = 3;
  lap.lapTime = 92.4;
  // Registers the lap with the address the upload returned, so it can only be built once the
  // upload has succeeded.
  std::vector<LapUploadEntry> entries = {build_lap_upload_entry(
      lap, *url, size, static_cast<std::int32_t>(samples->size()), std::nullopt)};
  ASSERT_TRUE(add_laps_batch(client, base, token, *cloud_id, entries));

  EXPECT_EQ(cloud.session_ids(), std::vector<std::string>{*cloud_id});
  ASSERT_TRUE(cloud.blob(*cloud_id, 3));
  EXPECT_EQ(*cloud.blob(*cloud_id, 3), sent_blob);
  // The header takes 16 bytes and each of the 5,400 samples 50, which makes 270,016 bytes.
  EXPECT_EQ(cloud.blob(*cloud_id, 3)->size(), 16u + 50u * 5400u);
  // Packing the samples from memory gives the same bytes as packing those read back, so the file
  // lost nothing that the blob carries.
  EXPECT_EQ(*cloud.blob(*cloud_id, 3), pack_telemetry_blob(recorded));
  ASSERT_EQ(cloud.laps(*cloud_id).size(), 1u);
  EXPECT_EQ(*cloud.laps(*cloud_id)[0].find("blobUrl"), Value(*url));
  EXPECT_EQ(*cloud.laps(*cloud_id)[0].find("sampleCount"), Value(5400));
}

}  // namespace
}  // namespace pacefold
