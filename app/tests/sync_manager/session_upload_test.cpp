/*
 * Exercises uploading a stored session to a fake cloud, turning lap metadata into incident
 * records, and sending race results to a cloud session that is already bound. The upload tests
 * write laps to the local database, run application commands by name, then compare the reply with
 * what the fake cloud and the database hold. The steps in those tests build on each other: cloud
 * ids and event totals carry over from one call to the next. The incident test calls its function
 * directly and needs no application.
 */
#include <gtest/gtest.h>

#include <pacefold/uploader/session_upload.hpp>

#include "sync_manager/sync_cloud_support.hpp"

namespace pacefold {
namespace {

using support::json::to_json;
using support::json::Value;
using test::HeadlessApp;
using test_kit::Misbehaviour;

struct SessionUpload : ::testing::Test, test::SyncCloudApp {
  // Flattens success and rejection into one string, so a test can compare either outcome; a
  // rejection is told apart by its "error: " prefix.
  std::string call(const char* command, const std::string& args) {
    auto r = app.call(command, HeadlessApp::args(args));
    return r ? to_json(*r) : "error: " + shell::rejection_text(r.error());
  }
};

TEST_F(SessionUpload, EveryLapInOneBatchAndTheOldCopyGoesOnlyOnceTheNewIsComplete) {
  add_session("s1", 3, {1, 2});
  auto laps = db->get_laps("s1").value();
  // Fuel used comes from the next lap's starting fuel: lap 1 gets 50.0 - 47.5 = 2.5. Lap 3 has no
  // starting fuel set, so lap 2 must be sent without the field rather than with a made-up number.
  laps[0].fuelAtStart = 50.0;
  laps[1].fuelAtStart = 47.5;
  laps[1].metadata = R"([1,2])";
  laps[2].isOutLap = true;
  for (const auto& l : laps) ASSERT_TRUE(db->upsert_lap(l));

  const std::string done =
      R"({"sessionId":"s1","state":"done","totalLaps":3,"uploadedLaps":3,"error":null})";
  EXPECT_EQ(call("upload_session", R"({"sessionId":"s1"})"), done);
  const std::string first = cloud_id("s1");
  ASSERT_EQ(cloud.session_ids(), std::vector<std::string>{first});
  const auto rows = cloud.laps(first);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(*rows[0].find("fuelUsed"), Value(2.5));
  EXPECT_EQ(rows[1].find("fuelUsed"), nullptr);
  EXPECT_EQ(to_json(*rows[1].find("metadata")), "[1,2]");
  // The out-lap flag travels inside the metadata, which is created for a lap that had none; lap
  // 2's array above passes through unchanged.
  EXPECT_EQ(to_json(*rows[2].find("metadata")), R"({"outLap":true})");
  // Lap 3 has no blob, yet it still counts as uploaded and ends up marked as synced.
  EXPECT_EQ(rows[2].find("blobUrl"), nullptr);
  EXPECT_EQ(*cloud.blob(first, 2), pack_telemetry_blob(lap_samples(2)));
  EXPECT_TRUE(unsynced("s1").empty());
  EXPECT_EQ(events_named("upload-progress"), 6u);
  EXPECT_EQ(events_named("sync-session-complete"), 1u);
  EXPECT_EQ(cloud.updates(first).size(), 1u);

  // Again: a new copy, and the first one deleted after it.
  EXPECT_EQ(call("upload_session", R"({"sessionId":"s1"})"), done);
  // All laps were already synced at this point, so a repeated upload sends the whole session again
  // rather than just what is outstanding.
  const std::string second = cloud_id("s1");
  EXPECT_NE(second, first);
  EXPECT_EQ(cloud.session_ids(), std::vector<std::string>{second});

  // Failing halfway (blobs refused; or the batch's answer lost): the call fails, the session
  // stays bound to its complete earlier copy and the partial new one is deleted again.
  struct Halfway {
    const char* path;
    Misbehaviour how;
    // Only the start is compared, because the rest carries the transport's or server's own text.
    const char* error_start;
  };
  for (const auto& h :
       {Halfway{"/api/upload/telemetry", Misbehaviour::reply(500, R"({"e":"full"})"),
                "error: Failed to upload lap 1 telemetry: "},
        Halfway{"/api/trpc/telemetry.addLapsBatch", Misbehaviour::dropped(),
                "error: Failed to add laps: HTTP error: "}}) {
    SCOPED_TRACE(h.path);
    cloud.misbehave(h.path, h.how, 100);
    const std::string failed = call("upload_session", R"({"sessionId":"s1"})");
    cloud.behave();
    EXPECT_TRUE(failed.starts_with(h.error_start)) << failed;
    EXPECT_EQ(cloud_id("s1"), second);
    EXPECT_EQ(cloud.session_ids(), std::vector<std::string>{second});
    // One entry per lap shows that the failed attempt added nothing to the earlier copy.
    EXPECT_EQ(cloud.lap_counts(second), (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}}));
    EXPECT_TRUE(unsynced("s1").empty());
    EXPECT_TRUE(db->retired_cloud_ids("s1").value().empty());
  }
  // The total covers the whole test: two successful uploads, and none from the two failures.
  EXPECT_EQ(events_named("sync-session-complete"), 2u);

  app.handle().try_state<AuthState>()->set_token(std::nullopt);
  EXPECT_EQ(call("upload_session", R"({"sessionId":"s1"})"),
            "error: Not authenticated. Please log in first.");
}

TEST(SessionIncidents, SynthesizedFromLapMetadataOnTheSessionClock) {
  struct Case {
    const char* metadata;
    // Stands in for the delta when the lap has no metadata (3 gives severity 3). A delta in the
    // metadata wins, even 0 or -1.
    std::int32_t incident_count;
    const char* expected;
  };
  // Lap 2 runs from 90 to 180 s, so an off-track at 0.1 falls at 90 + 0.1 * 90 = 99 s, while an
  // out-of-range 1.5 falls back to the lap's end. A positive integer delta hides the penalty and
  // off-track flags; 2.0 does not count as one. Six off-track events collapse into a single record
  // with a count, whereas two stay separate.
  const Case cases[] = {
      {R"({"incidentDelta":2,"cuttingPenalty":true,"offTrack":true})", 0,
       R"([{"category":"Incident","driverName":"Ana","lapNumber":2,"metadata":{"incidentDelta":2},"sessionTime":180.0,"severity":2}])"},
      {nullptr, 3,
       R"([{"category":"Incident","driverName":"Ana","lapNumber":2,"metadata":{"incidentDelta":3},"sessionTime":180.0,"severity":3}])"},
      {R"({"incidentDelta":0,"cuttingPenalty":true})", 5,
       R"([{"category":"Penalty","driverName":"Ana","lapNumber":2,"metadata":{"cutting":true},"sessionTime":180.0}])"},
      {R"({"incidentDelta":2.0,"offTrack":true})", 0,
       R"([{"category":"OffTrack","driverName":"Ana","lapNumber":2,"metadata":{"offTrackCount":1},"sessionTime":180.0}])"},
      {R"({"offTrackEvents":[0.1,0.5],"driverName":"Bo"})", 0,
       R"([{"category":"OffTrack","driverName":"Bo","lapNumber":2,"metadata":{"trackPct":0.1},"sessionTime":99.0},{"category":"OffTrack","driverName":"Bo","lapNumber":2,"metadata":{"trackPct":0.5},"sessionTime":135.0}])"},
      {R"({"offTrackEvents":[1.5]})", 0,
       R"([{"category":"OffTrack","driverName":"Ana","lapNumber":2,"metadata":{"trackPct":1.5},"sessionTime":180.0}])"},
      {R"({"offTrackEvents":[0,0,0,0,0,0]})", 0,
       R"([{"category":"OffTrack","driverName":"Ana","lapNumber":2,"metadata":{"offTrackCount":6},"sessionTime":180.0}])"},
      {R"({"incidentDelta":-1})", 4, "[]"},
  };
  activity_store::RaceSession session = test::sample_session();
  for (const auto& c : cases) {
    std::vector<activity_store::LapTime> laps(2);
    laps[0].lapNumber = 1;
    laps[0].lapTime = 90.0;
    laps[1].lapNumber = 2;
    laps[1].lapTime = 90.0;
    if (c.metadata) laps[1].metadata = c.metadata;
    laps[1].incidentCount = c.incident_count;
    // The laps go in as 2, 1. Summing times in input order would put lap 2's end at 90 instead of
    // 180.
    std::swap(laps[0], laps[1]);  // ordered by lap number
    EXPECT_EQ(to_json(synthesize_incidents(session, laps)), c.expected) << c.metadata;
  }
  // Without session metadata the driver name falls back to "Player", and a lap with no time set
  // leaves the clock at 0.
  session.metadata.reset();
  std::vector<activity_store::LapTime> one(1);
  one[0].lapNumber = 4;
  one[0].incidentCount = 1;
  EXPECT_EQ(
      to_json(synthesize_incidents(session, one)),
      R"([{"category":"Incident","driverName":"Player","lapNumber":4,"metadata":{"incidentDelta":1},"sessionTime":0.0,"severity":1}])");
}

TEST_F(SessionUpload, LmuResultsGoToABoundSessionGridFirst) {
  add_session("s1", 1, {});
  auto s = db->get_session("s1").value().value();
  s.metadata = R"({"timeOfDay":"dusk"})";
  ASSERT_TRUE(db->upsert_session(s));
  const std::string args = R"({"localSessionId":"s1","grid":[{"a":1}],"incidents":[]})";
  EXPECT_EQ(call("upload_lmu_results_to_cloud", args),
            "error: Session s1 has not been synced to the cloud yet");
  // An unbound session is turned down locally, before anything is sent.
  EXPECT_TRUE(cloud.requests().empty());
  const std::string id = cloud.add_session();
  ASSERT_TRUE(db->set_session_cloud_id("s1", id));
  // Fails a single request, so the identical call further down succeeds.
  cloud.misbehave("/api/trpc/telemetry.uploadSessionGrid",
                  Misbehaviour::reply(500, R"({"error":"down"})"), 1);
  EXPECT_EQ(call("upload_lmu_results_to_cloud", args),
            R"(error: API error for grid uploading: {"error":"down"})");
  // A refused grid stops the command before the incidents are sent.
  EXPECT_TRUE(cloud.requests_to("/api/trpc/telemetry.uploadIncidents").empty());
  EXPECT_EQ(call("upload_lmu_results_to_cloud", args), "null");
  ASSERT_TRUE(cloud.grid(id));
  EXPECT_EQ(to_json(*cloud.grid(id)),
            R"({"appVersion":"0.2.43","participants":[{"a":1}],"sessionId":")" + id +
                R"(","timeOfDay":"dusk"})");
  // The incidents request is made even though the list is empty.
  EXPECT_EQ(cloud.requests_to("/api/trpc/telemetry.uploadIncidents").size(), 1u);
}

}  // namespace
}  // namespace pacefold
