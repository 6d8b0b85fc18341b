// An application signed in to the fake cloud with an open activity store, sessions and lap files
// written the way the recorder leaves them, and ways to run sync jobs to their end.
#pragma once

#include <gtest/gtest.h>

#include <activity_store/db/database.hpp>
#include <activity_store/plugin/state.hpp>
#include <activity_store/telemetry_file/container.hpp>
#include <activity_store/telemetry_file/layout.hpp>
#include <algorithm>
#include <atomic>
#include <pacefold/sync_manager/sync_execution.hpp>
#include <pacefold/uploader/telemetry_blob.hpp>
#include <shell/coro.hpp>
#include <test_kit/fake_cloud.hpp>
#include <thread>

#include "lib/headless_app.hpp"
#include "uploader/cloud_test_support.hpp"

namespace pacefold::test {

// Polls `done` on the calling thread, sleeping 1 ms between tries, and gives up with false after
// 60 s of real time. The predicate runs again and again, so callers may put a side effect in it:
// `run` moves the manual clock from inside it. It is asked before the limit is looked at, so a
// condition that already holds returns at once.
template <class F>
bool eventually(F&& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Member order matters: `app` takes its settings from `cloud`, so `cloud` has to be constructed
// first and is destroyed after it. Test fixtures inherit from this struct beside
// `::testing::Test`.
struct SyncCloudApp {
  test_kit::FakeCloud cloud;
  HeadlessApp app{{"pacefold"}, true, settings_for(cloud)};
  std::shared_ptr<activity_store::Database> db;
  std::filesystem::path root;

  SyncCloudApp() {
    auto h = app.handle();
    h.try_state<AuthState>()->set_api_base(cloud.origin());
    h.try_state<AuthState>()->set_token(cloud.token());
    auto opened = activity_store::open_activity_db_at(app.home.root() / "activities.db",
                                                      activity_store::ActivitySource::Hangar, {});
    EXPECT_TRUE(opened.has_value());
    // The test and the plugin's store share this one database, so a row a test writes is what
    // commands and jobs read, and their marks show up in `unsynced`.
    db = std::make_shared<activity_store::Database>(std::move(*opened));
    auto plugin = std::make_shared<activity_store::ActivityStorePlugin>();
    EXPECT_TRUE(plugin->store->fill(db));
    EXPECT_TRUE(h.manage_shared(plugin));
    root = *activity_store::telemetry_root();
  }

  // A Le Mans Ultimate session with laps 1..n, each 90 s; `with_file` laps get 600 samples.
  void add_session(const std::string& id, int laps, std::vector<int> with_file, bool ended = true) {
    auto s = sample_session();
    s.id = id;
    if (!ended) s.endedAt.reset();
    ASSERT_TRUE(db->upsert_session(s));
    for (int n = 1; n <= laps; ++n) {
      activity_store::LapTime lap;
      lap.id = id + "-" + std::to_string(n);
      lap.sessionId = id;
      lap.lapNumber = n;
      // Lap n lasts 90 + n seconds, so lap 1 is the fastest with 91.0 s, which the session update
      // test relies on.
      lap.lapTime = 90.0 + n;
      ASSERT_TRUE(db->upsert_lap(lap));
      // A lap not listed still gets its database row but no file, which is how tests set up an
      // upload without a blob.
      if (std::find(with_file.begin(), with_file.end(), n) != with_file.end())
        write_lap_file(id, n, lap_samples(n));
    }
  }
  // Gives the same samples for the same n, so a test can rebuild the expected blob instead of
  // reading it back from the lap file.
  static std::vector<activity_store::TelemetrySample> lap_samples(int n) {
    auto samples = circle_lap(600, 0.1 * n);
    for (auto& s : samples) s.lap = n;
    return samples;
  }
  void write_lap_file(const std::string& id, int n,
                      const std::vector<activity_store::TelemetrySample>& samples) {
    // The session's directory has to exist before the file is written. Calling this again for the
    // same lap replaces the file, which is how a test mends a damaged one.
    std::filesystem::create_directories(root / id);
    auto file = activity_store::lap_file_path(root, id, n);
    ASSERT_TRUE(file);
    ASSERT_TRUE(activity_store::write_telemetry_file(*file, samples, 60));
  }
  std::filesystem::path lap_file(const std::string& id, int n) {
    return *activity_store::lap_file_path(root, id, n);
  }
  // Numbers come in the database's order. A lap marked incomplete in its metadata does not appear,
  // so an empty result does not mean that all laps were sent.
  std::vector<int> unsynced(const std::string& id) {
    std::vector<int> out;
    auto laps = db->get_unsynced_laps(id);
    EXPECT_TRUE(laps);
    for (const auto& lap : *laps) out.push_back(lap.lapNumber);
    return out;
  }
  std::string cloud_id(const std::string& id) {
    // An unbound session gives an empty string, while a failed query throws from `value()`.
    return db->get_session_cloud_id(id).value().value_or("");
  }
  // Counts since the application started, so tests compare running totals across several jobs.
  std::size_t events_named(std::string_view name) {
    std::size_t n = 0;
    for (const auto& e : app.engine->delivered_to("main"))
      if (e.event == name) ++n;
    return n;
  }
  // Runs one job to its end, moving the manual clock over its waits.
  std::expected<void, sync::SyncFailure> run(sync::SyncJob job) {
    // The coroutine refers to these locals, which is why `run` waits for `done`. `result` is
    // written before the atomic flag is set and so can be read once the flag is seen.
    std::atomic<bool> done = false;
    std::expected<void, sync::SyncFailure> result;
    const shell::AppHandle h = app.handle();
    const std::string token = h.try_state<AuthState>()->token().value_or("");
    const std::string base = h.try_state<AuthState>()->api_base();
    shell::co_spawn(h.runtime(), [&]() -> asio::awaitable<void> {
      result = co_await sync::execute_sync_job(h, token, base, job);
      done = true;
    });
    EXPECT_TRUE(eventually([&] {
      // Steps the clock just when something sleeps on it, so a 2 s retry pause inside a job costs
      // no real time.
      if (app.clock->waiting() > 0) app.clock->advance(std::chrono::seconds(2));
      return done.load();
    }));
    return result;
  }
  // Queues through the application's queue as a producer does.
  void enqueue(sync::SyncJob job) {
    // Returns once the job is in the queue, not once it has run, so it works without a worker too.
    std::atomic<bool> done = false;
    const shell::AppHandle h = app.handle();
    shell::co_spawn(h.runtime(), [&]() -> asio::awaitable<void> {
      co_await sync::enqueue_sync_job(h, job);
      done = true;
    });
    ASSERT_TRUE(eventually([&] { return done.load(); }));
  }
};

}  // namespace pacefold::test
