/*
 * Tests sync jobs, the sync and delete commands and the queue worker against the fake cloud and a
 * real activity database. The `SyncExecution` tests start no worker: they run a job directly
 * through `run`, or call application commands and look at the replies and the queue. The
 * `SyncWorkerCloud` tests start the worker with its default executor and move the manual clock
 * over its waits. Checks compare three places that must agree: what the cloud received, what the
 * database marks as synced or bound, and which events reached the main window. Refusals are
 * scripted per path for a given number of requests, after which the cloud answers normally.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <pacefold/sync_manager/cloud_binding.hpp>
#include <pacefold/sync_manager/sync_execution.hpp>

#include "sync_manager/sync_cloud_support.hpp"

namespace pacefold {
namespace {

using support::json::Value;
using sync::SyncSelectedLaps;
using sync::SyncSession;
using sync::UpdateSession;
using sync::UploadLap;
using test_kit::Misbehaviour;

constexpr const char* kUpload = "/api/upload/telemetry";

// Each test gets a new fixture, and so its own cloud, application and database; request and event
// counts start from zero.
struct SyncExecution : ::testing::Test, test::SyncCloudApp {};

TEST_F(SyncExecution, UploadLapCreatesTheSessionAndSendsTheBlobByteExact) {
  // Lap 2 gets no file, so the same session covers both the upload with a blob and the one
  // without.
  add_session("s1", 2, {1});
  ASSERT_TRUE(run(UploadLap{"s1", 1}));
  const std::string c = cloud_id("s1");
  ASSERT_EQ(cloud.session_ids(), std::vector<std::string>{c});
  ASSERT_TRUE(cloud.blob(c, 1));
  EXPECT_EQ(*cloud.blob(c, 1), pack_telemetry_blob(lap_samples(1)));
  ASSERT_EQ(cloud.laps(c).size(), 1u);
  const Value lap = cloud.laps(c)[0];
  EXPECT_EQ(*lap.find("sampleCount"), Value(600));
  // The size follows from the sample count: 16 + 50 * 600 = 30016 bytes.
  EXPECT_EQ(*lap.find("blobSize"), Value(16 + 50 * 600));
  const Value url = *lap.find("blobUrl");
  // The address the cloud gave is also kept locally, which lets a later attempt skip the blob
  // upload.
  EXPECT_EQ(db->get_lap_blob_url("s1", 1).value(), *url.as_string());
  EXPECT_EQ(unsynced("s1"), std::vector<int>{2});
  // Uploading a single lap does not announce the session as complete.
  EXPECT_EQ(events_named("sync-session-complete"), 0u);

  // A lap without a telemetry file goes without blob into the same cloud session.
  ASSERT_TRUE(run(UploadLap{"s1", 2}));
  EXPECT_EQ(cloud.session_ids().size(), 1u);
  ASSERT_EQ(cloud.laps(c).size(), 2u);
  EXPECT_EQ(cloud.laps(c)[1].find("blobUrl"), nullptr);
  EXPECT_EQ(cloud.laps(c)[1].find("sampleCount"), nullptr);
  EXPECT_TRUE(unsynced("s1").empty());

  // A lap already in the cloud is not sent again.
  const std::size_t uploads = cloud.requests_to(kUpload).size();
  ASSERT_TRUE(run(UploadLap{"s1", 1}));
  // An unchanged request count shows the job stopped at the synced mark instead of relying on the
  // cloud to discard a duplicate.
  EXPECT_EQ(cloud.requests_to(kUpload).size(), uploads);
  EXPECT_EQ(cloud.laps(c).size(), 2u);

  // A cached address is reused: a lap whose blob went up but whose entry was refused is sent
  // again without its blob, the entry still carrying size and count.
  add_session("s3", 1, {1});
  // The blob upload comes before the lap entry, so refusing the entry once leaves a state in
  // between: the blob is stored and its address cached, but the lap is neither listed nor marked.
  cloud.misbehave("/api/trpc/telemetry.addLapsBatch", Misbehaviour::reply(503, "{}"), 1);
  ASSERT_FALSE(run(UploadLap{"s3", 1}));
  const std::string c3 = cloud_id("s3");
  const auto cached = db->get_lap_blob_url("s3", 1).value();
  ASSERT_TRUE(cached);
  const std::size_t uploads3 = cloud.requests_to(kUpload).size();
  ASSERT_TRUE(run(UploadLap{"s3", 1}));
  EXPECT_EQ(cloud.requests_to(kUpload).size(), uploads3);
  ASSERT_EQ(cloud.laps(c3).size(), 1u);
  EXPECT_EQ(*cloud.laps(c3)[0].find("blobUrl"), Value(*cached));
  EXPECT_EQ(*cloud.laps(c3)[0].find("sampleCount"), Value(600));

  auto missing = run(UploadLap{"s1", 9});
  ASSERT_FALSE(missing);
  // The session has laps 1 and 2 only. An unknown lap is a failure with a text of its own, not a
  // silent success.
  EXPECT_EQ(missing.error().text, "Lap 9 not found in session s1");
}

// A lap is marked synced only when its telemetry reached the cloud (or it has none).
TEST_F(SyncExecution, UnreadableLapFileOrFailedBlobLeavesTheLapUnsynced) {
  add_session("s1", 2, {1, 2});
  { std::ofstream(lap_file("s1", 1), std::ios::binary | std::ios::trunc) << "not a lap file"; }
  // The file exists but cannot be parsed. That must not be treated like a missing file, or the lap
  // would go up without its telemetry and be marked as done.
  auto bad = run(UploadLap{"s1", 1});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text.starts_with("Failed to read telemetry for lap 1: "))
      << bad.error().text;
  // The session is bound before the lap file is read, so even this failed job leaves a cloud id.
  // The same id is used for the later uploads of this session.
  const std::string c = cloud_id("s1");
  EXPECT_TRUE(cloud.laps(c).empty());
  EXPECT_EQ(unsynced("s1"), (std::vector<int>{1, 2}));

  // Both attempts refused: the retry's text with the cloud's status, nothing sent or marked.
  cloud.misbehave(kUpload, Misbehaviour::reply(502, R"({"error":"lap 404 is busy"})"), 2);
  auto refused = run(UploadLap{"s1", 2});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("Retry also failed for lap 2: "))
      << refused.error().text;
  EXPECT_EQ(refused.error().http_status, 502);
  // The body mentions 404 but the status is 502. Judging by the digits in the text would drop a
  // valid binding.
  EXPECT_FALSE(sync::is_stale_cloud_session(refused.error()));
  // Both requests belong to lap 2, the first try and its retry; the unreadable lap 1 made none.
  EXPECT_EQ(cloud.requests_to(kUpload).size(), 2u);
  EXPECT_TRUE(cloud.laps(c).empty());
  // No address may be cached for a refused blob, or the next attempt would skip the upload.
  EXPECT_EQ(db->get_lap_blob_url("s1", 2).value(), std::nullopt);

  // One refusal, then the retry after 2 s goes through.
  cloud.misbehave(kUpload, Misbehaviour::reply(500, "{}"), 1);
  // `run` moves the clock over the pause between the two tries, so the job succeeds within one
  // call.
  ASSERT_TRUE(run(UploadLap{"s1", 2}));
  EXPECT_EQ(*cloud.blob(c, 2), pack_telemetry_blob(lap_samples(2)));
  EXPECT_EQ(unsynced("s1"), std::vector<int>{1});

  // The whole session: the good lap is sent and marked, the unreadable one fails the job.
  add_session("s2", 3, {1, 2, 3});
  { std::ofstream(lap_file("s2", 2), std::ios::binary | std::ios::trunc) << "garbage"; }
  // Lap 2 of 3 is damaged. The job goes on with laps 1 and 3 and reports the failure at the end,
  // so one bad file does not hold back the others.
  auto partial = run(SyncSession{"s2"});
  ASSERT_FALSE(partial);
  EXPECT_TRUE(partial.error().text.starts_with("Failed to read telemetry for lap 2"))
      << partial.error().text;
  EXPECT_EQ(unsynced("s2"), std::vector<int>{2});
  EXPECT_EQ(cloud.laps(cloud_id("s2")).size(), 2u);
  // With a lap still owed, the job sends no session update and no completion event.
  EXPECT_TRUE(cloud.updates(cloud_id("s2")).empty());
  EXPECT_EQ(events_named("sync-session-complete"), 0u);
  // Mended, the retry sends only the missing lap and completes the session.
  write_lap_file("s2", 2, lap_samples(2));
  // Laps 1 and 3 are already marked, so the cloud ends with three entries and not five.
  ASSERT_TRUE(run(SyncSession{"s2"}));
  EXPECT_EQ(cloud.laps(cloud_id("s2")).size(), 3u);
  EXPECT_TRUE(unsynced("s2").empty());
  EXPECT_EQ(events_named("sync-session-complete"), 1u);
}

TEST_F(SyncExecution, SyncSessionSendsEveryLapMapsUpdateAndGrid) {
  add_session("s1", 3, {1, 2, 3});
  ASSERT_TRUE(run(SyncSession{"s1"}));
  const std::string c = cloud_id("s1");
  // Cloud ids have 16 characters. Bindings of another length are treated as malformed elsewhere in
  // these tests.
  ASSERT_EQ(c.size(), 16u);
  ASSERT_EQ(cloud.laps(c).size(), 3u);
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(cloud.blob(c, n)) << n;
    EXPECT_EQ(*cloud.blob(c, n), pack_telemetry_blob(lap_samples(n))) << n;
    // Entries arrive in ascending lap order, so lap n sits at index n - 1.
    EXPECT_EQ(*cloud.laps(c)[n - 1].find("lapNumber"), Value(n));
  }
  // Three blobs go up one by one, but their entries travel in a single batch.
  EXPECT_EQ(cloud.requests_to("/api/trpc/telemetry.addLapsBatch").size(), 1u);
  ASSERT_EQ(cloud.updates(c).size(), 1u);
  EXPECT_EQ(*cloud.updates(c)[0].find("totalLaps"), Value(3));
  // Lap n lasts 90 + n seconds, so the best lap is lap 1 with 91.0.
  EXPECT_EQ(*cloud.updates(c)[0].find("bestLapTime"), Value(91.0));
  EXPECT_TRUE(unsynced("s1").empty());
  EXPECT_EQ(events_named("sync-session-complete"), 1u);

  // Nothing left to send: only the update, and the event.
  ASSERT_TRUE(run(SyncSession{"s1"}));
  EXPECT_EQ(cloud.requests_to("/api/trpc/telemetry.addLapsBatch").size(), 1u);
  EXPECT_EQ(cloud.updates(c).size(), 2u);
  EXPECT_EQ(events_named("sync-session-complete"), 2u);

  // In that branch a refused update fails the job with the cloud's answer, so the worker can
  // judge it (a lost cloud session shows only here): the session is not complete yet.
  cloud.misbehave("/api/trpc/telemetry.updateSession", Misbehaviour::reply(503, "{}"), 1);
  auto refused = run(SyncSession{"s1"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().http_status, 503);
  // The refused update counts as a request but not as an accepted update, hence three against two.
  EXPECT_EQ(cloud.requests_to("/api/trpc/telemetry.updateSession").size(), 3u);
  EXPECT_EQ(cloud.updates(c).size(), 2u);
  EXPECT_EQ(events_named("sync-session-complete"), 2u);
  ASSERT_TRUE(run(SyncSession{"s1"}));
  EXPECT_EQ(events_named("sync-session-complete"), 3u);

  // UpdateSession alone; unbound sessions send nothing.
  ASSERT_TRUE(run(UpdateSession{"s1"}));
  // Four accepted updates: from the first sync, the repeat, the sync after the refusal, and this
  // job. The refused one is missing from the count.
  EXPECT_EQ(cloud.updates(c).size(), 4u);
  add_session("s9", 1, {});
  const std::size_t before = cloud.requests().size();
  // Updating a session that has no cloud id succeeds without creating one.
  ASSERT_TRUE(run(UpdateSession{"s9"}));
  EXPECT_EQ(cloud.requests().size(), before);
}

TEST_F(SyncExecution, SelectedLapsMarksOnlyTheLapsSent) {
  add_session("s1", 4, {1, 2, 3, 4});
  auto incomplete = db->get_laps("s1").value()[1];  // lap 2
  // The flag in the metadata takes lap 2 out of syncing even when it is asked for by number.
  incomplete.metadata = R"({"incomplete":true})";
  ASSERT_TRUE(db->upsert_lap(incomplete));
  // From {3, 2, 3, 1} the second 3 falls away as a duplicate and 2 as incomplete. What is left
  // keeps the order asked for: 3, then 1.
  ASSERT_TRUE(run(SyncSelectedLaps{"s1", {3, 2, 3, 1}}));
  const std::string c = cloud_id("s1");
  ASSERT_EQ(cloud.laps(c).size(), 2u);
  EXPECT_EQ(*cloud.laps(c)[0].find("lapNumber"), Value(3));
  EXPECT_EQ(*cloud.laps(c)[1].find("lapNumber"), Value(1));
  // Lap 4 was not selected and stays owed; lap 2 is incomplete and so not listed as owed at all.
  EXPECT_EQ(unsynced("s1"), std::vector<int>{4});
  // The event comes although lap 4 is still unsynced: here it means that the selection is done.
  EXPECT_EQ(events_named("sync-session-complete"), 1u);
  EXPECT_EQ(cloud.updates(c).size(), 1u);

  // Only already-synced laps asked for: no cloud call after the binding.
  const std::size_t before = cloud.requests().size();
  ASSERT_TRUE(run(SyncSelectedLaps{"s1", {1, 3}}));
  // Unlike a `SyncSession` with nothing left to send, this one does not even send a session
  // update.
  EXPECT_EQ(cloud.requests().size(), before);
  EXPECT_EQ(events_named("sync-session-complete"), 2u);
}

TEST_F(SyncExecution, BindingReusedRebuiltWhenMalformed) {
  add_session("s1", 1, {});
  // The blanks around the id are trimmed before it is judged, so the binding counts as valid.
  ASSERT_TRUE(db->set_session_cloud_id("s1", " 0123456789abcdef "));
  auto reused =
      sync::ensure_cloud_session(*db, test::patient_client(), cloud.token(), cloud.origin(), "s1");
  ASSERT_TRUE(reused);
  EXPECT_EQ(*reused, "0123456789abcdef");
  // A well-formed binding is taken as it is, without asking the cloud whether it still exists. A
  // lost session therefore shows up in a later request.
  EXPECT_TRUE(cloud.requests().empty());
  ASSERT_TRUE(db->set_session_cloud_id("s1", "short"));
  // The capture has to exist before the call whose warning it should record.
  support::log::Capture log;
  auto rebuilt =
      sync::ensure_cloud_session(*db, test::patient_client(), cloud.token(), cloud.origin(), "s1");
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(cloud.session_ids(), std::vector<std::string>{*rebuilt});
  EXPECT_EQ(cloud_id("s1"), *rebuilt);
  EXPECT_TRUE(log.contains(support::log::Level::Warn, "pacefold_lib::sync_manager",
                           "Clearing invalid local cloud_id for session s1 before sync"));
  // Whole seconds keep one decimal in this form, and a missing value has its own word.
  EXPECT_EQ(sync::debug_optional_seconds(90.0), "Some(90.0)");
  EXPECT_EQ(sync::debug_optional_seconds(91.25), "Some(91.25)");
  EXPECT_EQ(sync::debug_optional_seconds(std::nullopt), "None");
}

// Turns a reply or a rejection into one string, so a test can compare either with a single
// literal. The "error: " prefix keeps the two apart.
std::string reply_text(const shell::InvokeResult& r) {
  return r ? support::json::to_json(*r) : "error: " + shell::rejection_text(r.error());
}

TEST_F(SyncExecution, SyncCommandsQueueAndReport) {
  using test::HeadlessApp;
  add_session("s1", 3, {});
  auto lap3 = db->get_laps("s1").value()[2];
  lap3.metadata = R"({"incomplete": true})";
  ASSERT_TRUE(db->upsert_lap(lap3));
  ASSERT_TRUE(db->mark_lap_synced("s1", 1));
  // Lap 1 is marked as synced and lap 3 is incomplete, which leaves lap 2.
  EXPECT_EQ(
      reply_text(app.call("get_unsynced_lap_numbers", HeadlessApp::args(R"({"sessionId":"s1"})"))),
      "[2]");
  // An unknown session gives an empty list rather than an error.
  EXPECT_EQ(reply_text(
                app.call("get_unsynced_lap_numbers", HeadlessApp::args(R"({"sessionId":"none"})"))),
            "[]");
  EXPECT_EQ(reply_text(app.call("get_sync_status")),
            R"({"state":"idle","queueSize":0,"lastError":null,"currentJob":null})");
  // No worker runs here: the jobs stay queued.
  EXPECT_EQ(
      reply_text(app.call("sync_session_to_cloud", HeadlessApp::args(R"({"sessionId":"s1"})"))),
      "null");
  // The same job is queued a second time: nothing merges duplicates at this point.
  EXPECT_EQ(
      reply_text(app.call("sync_session_to_cloud", HeadlessApp::args(R"({"sessionId":"s1"})"))),
      "null");
  // Lap numbers are not checked when queued. The repeated 3 and the missing lap 99 are accepted
  // here and stay in the job as given.
  EXPECT_EQ(reply_text(app.call("sync_selected_laps_to_cloud",
                                HeadlessApp::args(R"({"sessionId":"s1","lapNumbers":[3,3,99]})"))),
            "null");
  // An empty selection is rejected and adds nothing to the queue.
  EXPECT_EQ(reply_text(app.call("sync_selected_laps_to_cloud",
                                HeadlessApp::args(R"({"sessionId":"s1","lapNumbers":[]})"))),
            "error: No laps selected for sync");
  // Two session jobs and one selection make three.
  EXPECT_EQ(reply_text(app.call("get_sync_status")),
            R"({"state":"idle","queueSize":3,"lastError":null,"currentJob":null})");
  auto state = app.handle().try_state<sync::SyncManagerState>();
  // The queue is shared with the worker and producers, so it is read under its mutex even though
  // no worker runs in this test.
  std::lock_guard lock(state->queue_m);
  EXPECT_EQ(state->queue.back().job, sync::SyncJob(SyncSelectedLaps{"s1", {3, 3, 99}}));
}

TEST_F(SyncExecution, DeleteLocallyAndEverywhere) {
  using test::HeadlessApp;
  auto call = [&](const char* command, const std::string& id) {
    // The id is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
    return reply_text(app.call(command, HeadlessApp::args(R"({"sessionId":")" + id + R"("})")));
  };
  auto exists = [&](const std::string& id) { return db->get_session(id).value().has_value(); };
  for (const char* id : {"synced", "gone", "refused", "plain", "malformed", "local"})
    add_session(id, 1, {1});
  // "synced" and "refused" get real cloud sessions, "gone" a well-formed id the cloud does not
  // know, "malformed" an id of the wrong length. "plain" and "local" stay unbound.
  ASSERT_TRUE(run(SyncSession{"synced"}));
  const std::string synced_cloud = cloud_id("synced");
  ASSERT_TRUE(db->set_session_cloud_id("gone", "0123456789abcdef"));  // unknown to the cloud
  ASSERT_TRUE(run(SyncSession{"refused"}));
  ASSERT_TRUE(db->set_session_cloud_id("malformed", "short-id"));

  EXPECT_EQ(call("delete_session_everywhere", "synced"), "null");
  EXPECT_FALSE(exists("synced"));
  // The telemetry directory goes together with the database row.
  EXPECT_FALSE(std::filesystem::exists(root / "synced"));
  EXPECT_EQ(cloud.session_input(synced_cloud), std::nullopt);
  // The cloud no longer has it (404): deleted here too.
  EXPECT_EQ(call("delete_session_everywhere", "gone"), "null");
  EXPECT_FALSE(exists("gone"));
  // Any other refusal keeps everything, also when its body names 404.
  cloud.misbehave("/api/trpc/telemetry.deleteSession",
                  Misbehaviour::reply(500, R"({"error":"upstream 404 handler crashed"})"), 1);
  // The decision follows the status, 500, and not the "404" in the body.
  EXPECT_EQ(
      call("delete_session_everywhere", "refused"),
      R"(error: Delete session error 500 Internal Server Error: {"error":"upstream 404 handler crashed"})");
  EXPECT_TRUE(exists("refused"));
  // The binding survives the refusal, so a later delete can still reach the cloud copy.
  EXPECT_EQ(cloud_id("refused").size(), 16u);
  cloud.misbehave("/api/trpc/telemetry.deleteSession", Misbehaviour::dropped(), 1);
  // A dropped connection leaves open whether the cloud deleted anything, so the local session
  // stays.
  EXPECT_TRUE(call("delete_session_everywhere", "refused").starts_with("error: HTTP error: "));
  EXPECT_TRUE(exists("refused"));
  // Without a cloud id or with a malformed one: no request, local delete.
  const std::size_t before = cloud.requests().size();
  EXPECT_EQ(call("delete_session_everywhere", "plain"), "null");
  EXPECT_EQ(call("delete_session_everywhere", "malformed"), "null");
  EXPECT_EQ(cloud.requests().size(), before);
  EXPECT_FALSE(exists("plain"));
  EXPECT_FALSE(exists("malformed"));

  app.handle().try_state<AuthState>()->set_token(std::nullopt);
  // Signed out, the command is refused before anything is deleted, although this session has no
  // cloud copy. The local delete below needs no token.
  EXPECT_EQ(call("delete_session_everywhere", "local"),
            "error: Not authenticated. Please log in first.");
  EXPECT_TRUE(exists("local"));
  EXPECT_EQ(call("delete_session_local", "local"), "null");
  EXPECT_FALSE(exists("local"));
  // Deleting a session emits the same event as completing a sync. The first two entries come from
  // the two sync jobs, the other five from successful deletes; the failed deletes of "refused" add
  // none. Payloads are JSON strings, hence the inner quotes.
  std::vector<std::string> completed;
  for (const auto& e : app.engine->delivered_to("main"))
    if (e.event == "sync-session-complete") completed.push_back(e.payload_json);
  EXPECT_EQ(completed,
            (std::vector<std::string>{R"("synced")", R"("refused")", R"("synced")", R"("gone")",
                                      R"("plain")", R"("malformed")", R"("local")"}));
}

// The worker with the cloud executor: queued before it starts, stale bindings, terminal
// failures and the signed-out state.
struct SyncWorkerCloud : ::testing::Test, test::SyncCloudApp {
  sync::SyncStatus status() { return sync::read_sync_status(app.handle()); }
  // Moves the clock over every wait until `done`.
  template <class F>
  bool settle(F&& done) {
    // Does for the worker what `run` does for a single job: sleeps of the worker and of the job it
    // executes are both skipped in 2 s steps.
    return test::eventually([&] {
      if (app.clock->waiting() > 0) app.clock->advance(std::chrono::seconds(2));
      return done();
    });
  }
};

TEST_F(SyncWorkerCloud, JobQueuedBeforeTheWorkerStartsRunsOnceItStarts) {
  add_session("s1", 1, {1});
  enqueue(UploadLap{"s1", 1});
  EXPECT_EQ(status().queue_size, 1u);
  ASSERT_TRUE(sync::start_sync_manager(app.handle()));
  // One worker per application: a second start changes nothing and returns false.
  EXPECT_FALSE(sync::start_sync_manager(app.handle()));
  ASSERT_TRUE(settle([&] { return unsynced("s1").empty(); }));
  EXPECT_EQ(*cloud.blob(cloud_id("s1"), 1), pack_telemetry_blob(lap_samples(1)));
  // The lap is marked while the job is still running, so the return to idle has to be waited for
  // separately.
  ASSERT_TRUE(test::eventually([&] { return status().state == sync::SyncState::Idle; }));
}

TEST_F(SyncWorkerCloud, StaleBindingIsClearedAndTheRetryRebinds) {
  add_session("s1", 2, {1, 2});
  ASSERT_TRUE(db->set_session_cloud_id("s1", "0123456789abcdef"));  // gone from the cloud
  // This cached address belongs to the lost cloud session. If it survived the rebinding, lap 1
  // would be sent without its blob and point to the old copy.
  ASSERT_TRUE(db->set_lap_blob_url("s1", 1, "http://127.0.0.1:1/blobs/old/lap_001.bin"));
  ASSERT_TRUE(sync::start_sync_manager(app.handle()));
  enqueue(SyncSession{"s1"});
  // The first attempt fails on the unknown session and clears the binding; the retry after the
  // back-off creates a new one and sends both laps.
  ASSERT_TRUE(settle([&] { return unsynced("s1").empty(); }));
  const std::string c = cloud_id("s1");
  EXPECT_NE(c, "0123456789abcdef");
  EXPECT_EQ(cloud.session_ids(), std::vector<std::string>{c});
  EXPECT_EQ(cloud.laps(c).size(), 2u);
  // The stale copy's address is gone; the one cached now is the new copy's.
  const auto cached = db->get_lap_blob_url("s1", 1).value();
  ASSERT_TRUE(cached);
  // The new cloud id is part of the blob's path, which tells the fresh address from the old one.
  EXPECT_NE(cached->find("/blobs/" + c + "/"), std::string::npos) << *cached;
  EXPECT_GE(events_named("sync-session-error"), 1u);
  // The event follows after the laps are marked, so it may not be there yet when `settle` returns.
  ASSERT_TRUE(test::eventually([&] { return events_named("sync-session-complete") == 1; }));
}

TEST_F(SyncWorkerCloud, RefusedTokenIsDroppedAtOnceSignedOutWaits) {
  add_session("s1", 1, {1});
  app.handle().try_state<AuthState>()->set_token("not-the-token");
  ASSERT_TRUE(sync::start_sync_manager(app.handle()));
  enqueue(UploadLap{"s1", 1});
  ASSERT_TRUE(test::eventually([&] { return events_named("sync-session-error") == 1; }));
  // The error event can arrive before the worker has left the syncing state, so both are waited
  // for.
  ASSERT_TRUE(test::eventually([&] { return status().state != sync::SyncState::Syncing; }));
  EXPECT_EQ(app.clock->waiting(), 0u);  // dropped, no back-off
  EXPECT_EQ(status().last_error->substr(0, 18), "API error 401 Unau");
  // Dropping the job does not mark the lap: it is still owed.
  EXPECT_EQ(unsynced("s1"), std::vector<int>{1});

  app.handle().try_state<AuthState>()->set_token(std::nullopt);
  const std::size_t before = cloud.requests().size();
  enqueue(UploadLap{"s1", 1});
  ASSERT_TRUE(test::eventually([&] { return status().state == sync::SyncState::Offline; }));
  // Signed out, the job is kept instead of dropped, and no request goes out.
  EXPECT_EQ(status().queue_size, 1u);
  EXPECT_EQ(cloud.requests().size(), before);
  // Signed in again, the waiting job goes through after the 30 s wait.
  app.handle().try_state<AuthState>()->set_token(cloud.token());
  ASSERT_TRUE(test::eventually([&] {
    // Steps of 30 s match the signed-out wait, so one step wakes the worker.
    if (app.clock->waiting() > 0) app.clock->advance(std::chrono::seconds(30));
    return unsynced("s1").empty();
  }));
}

}  // namespace
}  // namespace pacefold
