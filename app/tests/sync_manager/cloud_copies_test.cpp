// What the cloud holds after the failures a real cloud gives: a binding gone stale, an answer that
// never comes, an outage, a restart. In each the cloud ends with every lap once, in one live
// cloud session, and the local marks agree.
#include <pacefold/sync_manager/sync_commands.hpp>
#include <pacefold/sync_manager/sync_queue.hpp>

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

  // Until the worker has nothing in hand or queued, moving the clock over its waits.
  bool settle(test::HeadlessApp& which) {
    return test::eventually([&] {
      if (which.clock->waiting() > 0) which.clock->advance(std::chrono::seconds(2));
      auto state = which.handle().try_state<sync::SyncManagerState>();
      std::lock_guard lock(state->queue_m);
      return state->queue.empty() && !state->worker_active && which.clock->waiting() == 0;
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
