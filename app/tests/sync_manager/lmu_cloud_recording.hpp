// The kit's Le Mans Ultimate recorded into the store of an application signed in to the fake
// cloud: the recorder's jobs go through the application's sync queue and worker.
#pragma once

#include <gtest/gtest.h>

#include <activity_store/db/database.hpp>
#include <activity_store/plugin/state.hpp>
#include <memory>
#include <optional>
#include <pacefold/sync_manager/sync_queue.hpp>
#include <pacefold/uploader/auth_state.hpp>
#include <string>
#include <test_kit/fake_cloud.hpp>
#include <test_kit/lmu/lmu_game.hpp>
#include <vector>

#include "lib/headless_app.hpp"
#include "recorder/game_process_checks.hpp"
#include "recorder/recorder_test_support.hpp"
#include "uploader/cloud_test_support.hpp"

namespace rec_test {

class LmuCloudRecording
    : public GameRecordingTest<test_kit::lmu::LmuSimProcess, pacefold::SyncJobSink> {
 protected:
  // The application over the test's store, signed in to the fake cloud with its sync manager
  // running; the game's objects are named from `stem`.
  void open_app(const std::string& stem) {
    prefix_ = test_kit::unique_name(stem) + "_";
    ASSERT_TRUE(store_.db);
    app_.emplace(std::vector<std::string>{"pacefold"}, true, pacefold::test::settings_for(cloud_));
    auto h = app_->handle();
    h.try_state<pacefold::AuthState>()->set_api_base(cloud_.origin());
    h.try_state<pacefold::AuthState>()->set_token(cloud_.token());
    auto plugin = std::make_shared<activity_store::ActivityStorePlugin>();
    ASSERT_TRUE(plugin->store->fill(std::make_shared<activity_store::Database>(*store_.db)));
    ASSERT_TRUE(h.manage_shared(plugin));
    ASSERT_TRUE(pacefold::sync::start_sync_manager(h));
    sink_ = pacefold::sync::queue_sync_job_sink(h);
  }
  void TearDown() override {
    sim_.reset();
    remove_lmu_objects(prefix_);
  }

  test_kit::FakeCloud cloud_;
  std::optional<pacefold::test::HeadlessApp> app_;
};

}  // namespace rec_test
