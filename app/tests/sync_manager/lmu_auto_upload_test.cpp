// A session driven in the kit's Le Mans Ultimate with autoUpload on, recorded while signed in to
// the fake cloud: the recorder's jobs go through the application's sync queue and worker.
#include <activity_store/plugin/state.hpp>
#include <activity_store/telemetry_file/telemetry_manager.hpp>
#include <pacefold/sync_manager/sync_queue.hpp>
#include <pacefold/uploader/telemetry_blob.hpp>
#include <test_kit/fake_cloud.hpp>
#include <test_kit/lmu/lmu_game.hpp>

#include "lib/headless_app.hpp"
#include "lmu_cloud_recording.hpp"
#include "recorder/game_process_checks.hpp"
#include "recorder/recorder_test_support.hpp"
#include "uploader/cloud_test_support.hpp"

namespace {

using namespace rec_test;
namespace lmu_kit = test_kit::lmu;
using support::json::Value;

class LmuAutoUpload : public LmuCloudRecording {
 protected:
  void SetUp() override { open_app("pfSync"); }

  // Records four laps of the kit's game with autoUpload on (the first one, joined part-way, is
  // partial); the stored session's row.
  void record_session(as::RaceSession& row) {
    auto sim = lmu_kit::LmuSimProcess::start(lmu_kit::LmuSimOptions{
        lmu_script(prefix_, {2.0, 1.8, 1.9, 2.1, 1.7}, 120.0), "LMU.exe", {}, {}});
    ASSERT_TRUE(sim) << sim.error().text;
    sim_.emplace(std::move(*sim));
    lister_ = attach_lmu(bridge_, prefix_, sim_->pid());
    ASSERT_TRUE(lister_);
    ASSERT_NO_FATAL_FAILURE(record_uploading_until_the_game_quits(4));
    ASSERT_NO_FATAL_FAILURE(expect_one_closed_session(*store_.db, row));
  }

  // Until the queue is empty and the worker has no job in hand, moving the clock over waits.
  bool worker_done() {
    // The timer of sessions still owed is left alone: with the queue empty, its turn has not
    // come.
    return test_kit::eventually([&] {
      auto state = app_->handle().try_state<pacefold::sync::SyncManagerState>();
      {
        std::lock_guard lock(state->queue_m);
        std::lock_guard status_lock(state->status_m);
        // A job just taken from the queue is in hand before its status says syncing.
        if (state->queue.empty() && !state->worker_active &&
            state->status.state != pacefold::sync::SyncState::Syncing)
          return true;
      }
      if (app_->clock->waiting() > 0) app_->clock->advance(std::chrono::seconds(120));
      return false;
    });
  }
  std::size_t completions(const std::string& id) {
    std::size_t n = 0;
    for (const auto& e : app_->engine->delivered_to("main"))
      if (e.event == "sync-session-complete" && e.payload_json == "\"" + id + "\"") ++n;
    return n;
  }
};

TEST_F(LmuAutoUpload, EveryLapReachesTheCloudByteExactAndIsMarkedSynced) {
  as::RaceSession row;
  ASSERT_NO_FATAL_FAILURE(record_session(row));
  ASSERT_TRUE(test_kit::eventually([&] { return completions(row.id) == 1; }));
  ASSERT_TRUE(worker_done());

  auto cloud_id = store_.db->get_session_cloud_id(row.id);
  ASSERT_TRUE(cloud_id && *cloud_id);
  EXPECT_EQ(cloud_.session_ids(), std::vector<std::string>{**cloud_id});
  auto unsynced = store_.db->get_unsynced_laps(row.id);
  ASSERT_TRUE(unsynced);
  EXPECT_TRUE(unsynced->empty());
  auto laps = store_.db->get_laps(row.id);
  ASSERT_TRUE(laps);
  const auto entries = cloud_.laps(**cloud_id);
  std::size_t sent = 0;
  for (const auto& lap : *laps) {
    if (lap.metadata && lap.metadata->find("\"incomplete\":true") != std::string::npos) continue;
    ++sent;
    const auto entry = std::find_if(entries.begin(), entries.end(), [&](const Value& e) {
      return *e.find("lapNumber") == Value(lap.lapNumber);
    });
    ASSERT_NE(entry, entries.end()) << "lap " << lap.lapNumber;
    auto samples = as::read_lap_telemetry_at(store_.telemetry, row.id, lap.lapNumber);
    ASSERT_TRUE(samples) << samples.error().text();
    ASSERT_TRUE(cloud_.blob(**cloud_id, lap.lapNumber)) << "lap " << lap.lapNumber;
    EXPECT_EQ(*cloud_.blob(**cloud_id, lap.lapNumber), pacefold::pack_telemetry_blob(*samples));
    EXPECT_EQ(*entry->find("sampleCount"), Value(samples->size()));
  }
  EXPECT_GE(sent, 3u);
  EXPECT_EQ(entries.size(), sent);  // each lap once
  ASSERT_FALSE(cloud_.updates(**cloud_id).empty());
  EXPECT_EQ(*cloud_.updates(**cloud_id).back().find("totalLaps"), Value(laps->size()));
}

TEST_F(LmuAutoUpload, WithBlobUploadsFailingNoLapIsMarkedSynced) {
  cloud_.misbehave("/api/upload/telemetry", test_kit::Misbehaviour::reply(503, "{}"), 1000000);
  as::RaceSession row;
  ASSERT_NO_FATAL_FAILURE(record_session(row));
  ASSERT_TRUE(worker_done());
  auto laps = store_.db->get_laps(row.id);
  auto unsynced = store_.db->get_unsynced_laps(row.id);
  ASSERT_TRUE(laps && unsynced);
  std::size_t complete = 0;
  for (const auto& lap : *laps)
    if (!lap.metadata || lap.metadata->find("\"incomplete\":true") == std::string::npos) ++complete;
  EXPECT_GE(complete, 3u);
  EXPECT_EQ(unsynced->size(), complete);
  for (const auto& id : cloud_.session_ids()) EXPECT_TRUE(cloud_.laps(id).empty());
  EXPECT_EQ(completions(row.id), 0u);
}

}  // namespace
