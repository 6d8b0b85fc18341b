// What the cloud holds after the failures a real cloud gives: a binding gone stale, an answer that
// never comes, an outage, a restart. In each the cloud ends with every lap once, in one live
// cloud session, and the local marks agree.
#include <sqlite3.h>

#include <pacefold/sync_manager/sync_commands.hpp>
#include <pacefold/sync_manager/sync_queue.hpp>
#include <pacefold/uploader/auth_commands.hpp>

#include "sync_manager/sync_cloud_support.hpp"

namespace pacefold {
namespace {

using support::json::Value;
using sync::SyncSelectedLaps;
using sync::SyncSession;
using sync::UploadLap;
using test_kit::Misbehaviour;
using namespace std::chrono_literals;

struct CloudCopies : ::testing::Test, test::SyncCloudApp {
  void SetUp() override { ASSERT_TRUE(sync::start_sync_manager(app.handle())); }

  // Until the worker has nothing in hand or queued, moving the clock over its waits. The timer
  // of sessions still owed is left alone: with the queue empty, its turn has not come.
  bool settle(test::HeadlessApp& which) {
    return test::eventually([&] {
      auto state = which.handle().try_state<sync::SyncManagerState>();
      {
        std::lock_guard lock(state->queue_m);
        if (state->queue.empty() && !state->worker_active) return true;
      }
      if (which.clock->waiting() > 0) which.clock->advance(std::chrono::seconds(2));
      return false;
    });
  }
  bool settle() { return settle(app); }

  // The session is in one live cloud session, bound locally, holding each of its laps once, with
  // no other copy left to delete.
  void expect_whole_single_copy(const std::string& id, int laps) {
    const std::string bound = cloud_id(id);
    EXPECT_EQ(cloud.session_ids(), std::vector<std::string>{bound});
    std::map<int, int> once;
    for (int n = 1; n <= laps; ++n) once[n] = 1;
    EXPECT_EQ(cloud.lap_counts(bound), once);
    EXPECT_TRUE(unsynced(id).empty());
    EXPECT_TRUE(db->retired_cloud_ids(id).value().empty());
  }
};

TEST_F(CloudCopies, StaleBindingMovesEveryLapToOneNewCopy) {
  struct Case {
    const char* name;
    const char* refused_path;
    std::vector<sync::SyncJob> jobs;  // queued after lap 1 went to the first copy
  };
  for (const auto& c :
       {Case{"404 on a lap batch",
             "/api/trpc/telemetry.addLapsBatch",
             {UploadLap{"", 2}, UploadLap{"", 3}, SyncSession{""}}},
        Case{
            "404 on the session update", "/api/trpc/telemetry.updateSession", {SyncSession{""}}}}) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("s-") + c.name;
    add_session(id, 3, {1, 2, 3});
    enqueue(UploadLap{id, 1});
    ASSERT_TRUE(settle());
    const std::string first = cloud_id(id);
    ASSERT_EQ(cloud.lap_counts(first), (std::map<int, int>{{1, 1}}));

    // The cloud still holds the first copy, but answers one call as if it did not.
    cloud.misbehave(c.refused_path,
                    Misbehaviour::reply(404, R"({"error":{"json":{"message":"NOT_FOUND"}}})"), 1);
    for (auto job : c.jobs) {
      std::visit([&](auto& j) { j.session_id = id; }, job);
      enqueue(job);
    }
    ASSERT_TRUE(settle());
    EXPECT_NE(cloud_id(id), first);
    EXPECT_EQ(cloud.session_input(first), std::nullopt);  // the stale copy was deleted
    expect_whole_single_copy(id, 3);
    // The next case starts from an empty cloud.
    ASSERT_TRUE(sync::delete_session_everywhere(app.handle(), id));
    ASSERT_TRUE(cloud.session_ids().empty());
  }
}

TEST_F(CloudCopies, SessionLostAfterItsLastLapMovesToOneNewCopyAtTheSessionEnd) {
  add_session("s", 4, {1, 2, 3, 4});
  for (int n = 1; n <= 4; ++n) enqueue(UploadLap{"s", n});
  ASSERT_TRUE(settle());
  const std::string first = cloud_id("s");
  ASSERT_EQ(cloud.lap_counts(first).size(), 4u);
  ASSERT_TRUE(unsynced("s").empty());
  // Every lap is marked sent when the cloud loses the copy: only the session end's update can
  // find out.
  cloud.lose_session(first);
  enqueue(SyncSession{"s"});
  ASSERT_TRUE(settle());
  EXPECT_NE(cloud_id("s"), first);
  expect_whole_single_copy("s", 4);
  EXPECT_FALSE(cloud.updates(cloud_id("s")).empty());
  EXPECT_TRUE(db->pending_cloud_syncs().value().empty());
}

TEST_F(CloudCopies, OutageLongerThanEveryAttemptEndsWithEveryLapSentWhileTheAppRuns) {
  add_session("s", 4, {1, 2, 3, 4});
  enqueue(UploadLap{"s", 1});
  ASSERT_TRUE(settle());
  cloud.misbehave("*", Misbehaviour::dropped(), -1);
  for (int n = 2; n <= 4; ++n) enqueue(UploadLap{"s", n});
  enqueue(SyncSession{"s"});
  ASSERT_TRUE(settle());  // every job has spent its attempts
  auto state = app.handle().try_state<sync::SyncManagerState>();
  auto run_clock = [&](std::chrono::seconds until) {
    const auto from = app.clock->now();
    return test::eventually([&] {
      if (app.clock->now() - from >= until) return true;
      if (app.clock->waiting() > 0) app.clock->advance(1s);
      return false;
    });
  };
  const std::size_t before_wait = cloud.requests().size();
  ASSERT_TRUE(run_clock(5min));                     // the outage goes on, the app is left running
  EXPECT_GT(cloud.requests().size(), before_wait);  // owed work is tried on the timer
  EXPECT_EQ(unsynced("s"), (std::vector<int>{2, 3, 4}));
  // The window is told which laps are owed.
  const auto owed = sync::read_sync_status(app.handle());
  EXPECT_EQ(owed.owed_sessions, std::vector<std::string>{"s"});
  EXPECT_EQ(owed.owed_laps, 3u);

  cloud.behave();
  // From here time passes only while the worker waits for its timer, so the verdict is the
  // app's own timeline, not the machine's pace.
  const auto back = app.clock->now();
  ASSERT_TRUE(test::eventually([&] {
    {
      std::lock_guard lock(state->queue_m);
      if (!state->worker_active && app.clock->waiting() > 0 && app.clock->now() - back < 61s)
        app.clock->advance(1s);
    }
    return unsynced("s").empty() && cloud.lap_counts(cloud_id("s")).size() == 4;
  }));
  EXPECT_LE(app.clock->now() - back, 60s);
  ASSERT_TRUE(settle());
  expect_whole_single_copy("s", 4);
  EXPECT_TRUE(db->pending_cloud_syncs().value().empty());
  EXPECT_TRUE(sync::read_sync_status(app.handle()).owed_sessions.empty());
  EXPECT_EQ(sync::read_sync_status(app.handle()).owed_laps, 0u);
}

TEST_F(CloudCopies, RetryAfterSetsTheNextAttemptWithinTheCap) {
  struct Case {
    const char* name;
    Misbehaviour how;
    std::chrono::milliseconds wait;
  };
  const Case cases[] = {
      {"429 after 3", Misbehaviour::too_many("3"), 3s},
      {"503 beyond the cap", Misbehaviour::too_many("900", 503), 120s},
  };
  const std::string create = "/api/trpc/telemetry.createSession";
  auto state = app.handle().try_state<sync::SyncManagerState>();
  auto waits_for_timer = [&] {
    return test::eventually([&] {
      std::lock_guard lock(state->queue_m);
      return !state->worker_active && app.clock->waiting() == 1;
    });
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("s-") + c.name;
    add_session(id, 1, {1});
    const std::size_t tries = cloud.requests_to(create).size();
    cloud.misbehave(create, c.how, 1);
    enqueue(UploadLap{id, 1});
    ASSERT_TRUE(waits_for_timer());
    ASSERT_EQ(cloud.requests_to(create).size(), tries + 1);
    app.clock->advance(c.wait - 1ms);
    EXPECT_EQ(app.clock->waiting(), 1u);
    EXPECT_EQ(cloud.requests_to(create).size(), tries + 1);
    app.clock->advance(1ms);
    ASSERT_TRUE(test::eventually([&] { return unsynced(id).empty(); }));
    EXPECT_EQ(cloud.requests_to(create).size(), tries + 2);
    ASSERT_TRUE(settle());
  }
}

TEST_F(CloudCopies, SignOutDuringAnUploadSendsNothingMoreWithTheOldToken) {
  add_session("s", 3, {1, 2, 3});
  // The first blob arrives and its answer is held: the job is in the middle of its uploads.
  cloud.misbehave("/api/upload/telemetry", Misbehaviour::held(), 1);
  enqueue(SyncSession{"s"});
  ASSERT_TRUE(test::eventually([&] { return cloud.waiting() == 1; }));
  auto auth = app.handle().try_state<AuthState>();
  clear_auth_token(*auth);
  const std::size_t at_sign_out = cloud.requests().size();
  ASSERT_TRUE(test::eventually(
      [&] { return sync::read_sync_status(app.handle()).state == sync::SyncState::Offline; }));
  const auto after = cloud.requests();
  for (std::size_t i = at_sign_out; i < after.size(); ++i)
    EXPECT_EQ(after[i].header("authorization"), std::nullopt) << after[i].path;
  EXPECT_EQ(after.size(), at_sign_out);
  EXPECT_EQ(unsynced("s"), (std::vector<int>{1, 2, 3}));

  // Signed in again, the job carries on where it stopped.
  cloud.drop_held();
  auth->set_token(cloud.token());
  ASSERT_TRUE(settle());
  expect_whole_single_copy("s", 3);
}

TEST_F(CloudCopies, CreatedSessionWhoseIdCannotBeKeptIsDeleted) {
  add_session("s", 2, {1, 2});
  // Another connection makes the store refuse any new binding.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((app.home.root() / "activities.db").string().c_str(), &other), SQLITE_OK);
  auto exec = [&](const char* sql) {
    return sqlite3_exec(other, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  };
  ASSERT_TRUE(
      exec("CREATE TRIGGER refuse_binding BEFORE UPDATE OF cloud_id ON sessions WHEN "
           "NEW.cloud_id IS NOT NULL BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  enqueue(UploadLap{"s", 1});
  ASSERT_TRUE(settle());
  // Each attempt created a cloud session it could not bind, and deleted it.
  EXPECT_EQ(cloud.requests_to("/api/trpc/telemetry.createSession").size(), 5u);
  EXPECT_TRUE(cloud.session_ids().empty());
  EXPECT_EQ(cloud_id("s"), "");

  ASSERT_TRUE(exec("DROP TRIGGER refuse_binding;"));
  sqlite3_close(other);
  enqueue(UploadLap{"s", 2});
  ASSERT_TRUE(settle());
  expect_whole_single_copy("s", 2);
}

// The cloud creates the session, then the connection drops before its answer: the app never
// learns that id, and no cloud call looks a session up by anything the app sent, so that session
// stays empty in the cloud. The retry makes one other copy that holds every lap once.
TEST_F(CloudCopies, SessionWhoseCreationAnswerIsLostEndsInOneCopyWithEveryLap) {
  add_session("s", 2, {1, 2});
  cloud.misbehave("/api/trpc/telemetry.createSession", Misbehaviour::lost(), 1);
  enqueue(UploadLap{"s", 1});
  enqueue(UploadLap{"s", 2});
  enqueue(SyncSession{"s"});
  ASSERT_TRUE(settle());
  const std::string bound = cloud_id("s");
  ASSERT_NE(bound, "");
  EXPECT_EQ(cloud.lap_counts(bound), (std::map<int, int>{{1, 1}, {2, 1}}));
  EXPECT_TRUE(unsynced("s").empty());
  const auto ids = cloud.session_ids();
  ASSERT_EQ(ids.size(), 2u);
  for (const auto& id : ids) {
    if (id != bound) {
      EXPECT_TRUE(cloud.laps(id).empty()) << id;
    }
  }
}

TEST_F(CloudCopies, BatchWhoseAnswerIsLostIsNotSentToTheSameCopyAgain) {
  add_session("s", 3, {1, 2, 3});
  enqueue(UploadLap{"s", 1});
  ASSERT_TRUE(settle());
  const std::string first = cloud_id("s");
  // The cloud takes lap 2's batch, then the connection drops before its answer.
  cloud.misbehave("/api/trpc/telemetry.addLapsBatch", Misbehaviour::held(), 1);
  enqueue(UploadLap{"s", 2});
  ASSERT_TRUE(test::eventually([&] { return cloud.waiting() == 1; }));
  cloud.drop_held();
  ASSERT_TRUE(settle());
  EXPECT_EQ(cloud.laps(first).size(), 2u);  // it did arrive there
  enqueue(UploadLap{"s", 3});
  enqueue(SyncSession{"s"});
  ASSERT_TRUE(settle());
  EXPECT_NE(cloud_id("s"), first);
  EXPECT_EQ(cloud.session_input(first), std::nullopt);
  expect_whole_single_copy("s", 3);
}

TEST_F(CloudCopies, OutageDuringARecordingThenTheCloudBack) {
  add_session("s", 4, {1, 2, 3, 4}, false);
  enqueue(UploadLap{"s", 1});
  ASSERT_TRUE(settle());
  // Down for longer than a job's five attempts: laps 2 and 3 are given up for now.
  cloud.misbehave("*", Misbehaviour::dropped(), -1);
  enqueue(UploadLap{"s", 2});
  enqueue(UploadLap{"s", 3});
  ASSERT_TRUE(settle());
  EXPECT_EQ(unsynced("s"), (std::vector<int>{2, 3, 4}));
  const std::size_t blob_tries = cloud.requests_to("/api/upload/telemetry").size();
  EXPECT_GE(blob_tries, 2u * 5u * 2u);
  // Back: the next lap's job goes through, and what was given up is sent after it.
  cloud.behave();
  enqueue(UploadLap{"s", 4});
  ASSERT_TRUE(settle());
  expect_whole_single_copy("s", 4);
  // Each blob reached the cloud once after the outage.
  EXPECT_EQ(cloud.requests_to("/api/upload/telemetry").size(), blob_tries + 3u);
}

TEST_F(CloudCopies, WholeSessionRetryDoesNotSendBlobsAgainAndRestartPicksUpWhatWasLeft) {
  add_session("s", 3, {1, 2, 3});
  // Every blob arrives, but the batch is refused on each of the job's five attempts.
  cloud.misbehave("/api/trpc/telemetry.addLapsBatch", Misbehaviour::reply(503, "{}"), 5);
  enqueue(SyncSession{"s"});
  ASSERT_TRUE(settle());
  EXPECT_EQ(cloud.requests_to("/api/trpc/telemetry.addLapsBatch").size(), 5u);
  EXPECT_EQ(cloud.requests_to("/api/upload/telemetry").size(), 3u);
  EXPECT_EQ(unsynced("s"), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(db->pending_cloud_syncs().value(), std::vector<std::string>{"s"});

  // A new start with the same store: the owed session is asked again and completes, with the
  // blobs already in the cloud.
  test::HeadlessApp restarted{{"pacefold"}, true, test::settings_for(cloud)};
  auto h = restarted.handle();
  h.try_state<AuthState>()->set_api_base(cloud.origin());
  h.try_state<AuthState>()->set_token(cloud.token());
  auto plugin = std::make_shared<activity_store::ActivityStorePlugin>();
  ASSERT_TRUE(plugin->store->fill(db));
  ASSERT_TRUE(h.manage_shared(plugin));
  ASSERT_TRUE(sync::start_sync_manager(h));
  ASSERT_TRUE(test::eventually([&] {
    if (restarted.clock->waiting() > 0) restarted.clock->advance(std::chrono::seconds(2));
    return unsynced("s").empty();
  }));
  ASSERT_TRUE(settle(restarted));
  expect_whole_single_copy("s", 3);
  EXPECT_EQ(cloud.requests_to("/api/upload/telemetry").size(), 3u);
  EXPECT_TRUE(db->pending_cloud_syncs().value().empty());
}

}  // namespace
}  // namespace pacefold
