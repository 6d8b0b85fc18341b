#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pacefold/sync_manager/sync_queue.hpp>
#include <shell/coro.hpp>
#include <thread>

#include "lib/headless_app.hpp"

namespace {

using namespace pacefold::sync;
using std::chrono::seconds;

// An executor whose answers the test scripts; it records every job it ran.
struct ScriptedCloud {
  std::mutex m;
  std::vector<SyncJob> ran;
  std::function<std::expected<void, SyncFailure>(const SyncJob&, std::size_t call)> answer =
      [](const SyncJob&, std::size_t) -> std::expected<void, SyncFailure> { return {}; };

  SyncExecutor executor() {
    return [this](const shell::AppHandle&, std::string, std::string,
                  SyncJob job) -> asio::awaitable<std::expected<void, SyncFailure>> {
      std::lock_guard lock(m);
      ran.push_back(job);
      co_return answer(job, ran.size());
    };
  }
  std::size_t calls() {
    std::lock_guard lock(m);
    return ran.size();
  }
};

template <class F>
bool wait_for_sync(F&& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct SyncWorkerFixture : ::testing::Test {
  pacefold::test::HeadlessApp app;
  ScriptedCloud cloud;

  void SetUp() override {
    app.handle().try_state<pacefold::AuthState>()->set_token("token");
    ASSERT_TRUE(start_sync_manager(app.handle(), {.execute = cloud.executor()}));
  }
  void enqueue(SyncJob job) {
    std::atomic<bool> done = false;
    shell::co_spawn(app.handle().runtime(), [&]() -> asio::awaitable<void> {
      const shell::AppHandle handle = app.handle();
      co_await enqueue_sync_job(handle, job);
      done = true;
    });
    ASSERT_TRUE(wait_for_sync([&] { return done.load(); }));
  }
  std::size_t events_named(std::string_view name) {
    std::size_t n = 0;
    for (const auto& e : app.engine->delivered_to("main"))
      if (e.event == name) ++n;
    return n;
  }
};

TEST(SyncQueueForms, LogFormStatusJsonAndBackoff) {
  EXPECT_EQ(job_log_form(UploadLap{"a\"b", -3}),
            R"(UploadLap { session_id: "a\"b", lap_number: -3 })");
  EXPECT_EQ(job_log_form(SyncSelectedLaps{"s", {5, 2, 9}}),
            R"(SyncSelectedLaps { session_id: "s", lap_numbers: [5, 2, 9] })");
  EXPECT_EQ(job_log_form(SyncSelectedLaps{"s", {}}),
            R"(SyncSelectedLaps { session_id: "s", lap_numbers: [] })");
  EXPECT_EQ(job_log_form(UpdateSession{"s"}), R"(UpdateSession { session_id: "s" })");
  EXPECT_EQ(sync_status_json({}),
            R"({"state":"idle","queueSize":0,"lastError":null,"currentJob":null})");
  EXPECT_EQ(sync_status_json({SyncState::Offline, 3, "x", "y"}),
            R"({"state":"offline","queueSize":3,"lastError":"x","currentJob":"y"})");
  const std::pair<std::uint32_t, int> waits[] = {{1, 2},  {2, 4},  {3, 8},   {4, 16},
                                                 {5, 32}, {6, 64}, {7, 120}, {30, 120}};
  for (auto [failures, wait] : waits) EXPECT_EQ(sync_backoff(failures), seconds(wait)) << failures;
}

TEST(SyncQueueForms, StaleAndTerminalJudgedByStatusNotDigitsInText) {
  struct Case {
    SyncFailure failure;
    bool stale;
    bool terminal;
  };
  const Case cases[] = {
      {{"API error 404 Not Found: {}", 404}, true, false},
      {{"API error 401 Unauthorized: {}", 401}, false, true},
      {{"API error 403: nope", 403}, false, true},
      {{"Lap 404 upload failed", 500}, false, false},
      {{"request 401-abc failed: body names 403", 502}, false, false},
      {{"API error 500: NOT_FOUND", 500}, true, false},
      {{"Forbidden", std::nullopt}, false, true},
      {{"Session not found: s1", std::nullopt}, true, false},
      {{"quota exceeded", 404}, true, true},
      {{"", std::nullopt}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_stale_cloud_session(c.failure), c.stale) << c.failure.text;
    EXPECT_EQ(is_terminal_sync_failure(c.failure), c.terminal) << c.failure.text;
  }
}

TEST_F(SyncWorkerFixture, SuccessReturnsToIdleAndCountsQueuedJobs) {
  enqueue(UploadLap{"s1", 1});
  enqueue(SyncSession{"s1"});
  ASSERT_TRUE(wait_for_sync([&] { return cloud.calls() == 2; }));
  ASSERT_TRUE(
      wait_for_sync([&] { return read_sync_status(app.handle()).state == SyncState::Idle; }));
  EXPECT_EQ(read_sync_status(app.handle()).current_job, std::nullopt);
  EXPECT_EQ(cloud.ran[0], SyncJob(UploadLap{"s1", 1}));
  EXPECT_EQ(cloud.ran[1], SyncJob(SyncSession{"s1"}));
  EXPECT_EQ(events_named("sync-session-error"), 0u);
  EXPECT_EQ(app.clock->waiting(), 0u);  // no timer while the queue is empty
}

TEST_F(SyncWorkerFixture, RetriesWithBackoffThenDropsAfterFiveAttempts) {
  cloud.answer = [](const SyncJob&, std::size_t) -> std::expected<void, SyncFailure> {
    return std::unexpected(SyncFailure{"API error 500: busy", 500});
  };
  enqueue(UploadLap{"s1", 7});
  for (int wait : {2, 4, 8, 16}) {
    // Counted once the worker sleeps: the attempt before the wait has been made by then.
    ASSERT_TRUE(wait_for_sync([&] { return app.clock->waiting() == 1; }));
    const std::size_t before = cloud.calls();
    EXPECT_EQ(read_sync_status(app.handle()).state, SyncState::Error);
    app.clock->advance(seconds(wait) - std::chrono::milliseconds(1));
    EXPECT_EQ(app.clock->waiting(), 1u) << "woke before " << wait << " s";
    app.clock->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(wait_for_sync([&] { return cloud.calls() == before + 1; }));
  }
  ASSERT_TRUE(wait_for_sync([&] { return events_named("sync-session-error") == 5; }));
  // Dropped: the fifth failure starts no wait.
  EXPECT_EQ(app.clock->waiting(), 0u);
  EXPECT_EQ(cloud.calls(), 5u);
  const SyncStatus s = read_sync_status(app.handle());
  EXPECT_EQ(s.state, SyncState::Error);
  EXPECT_EQ(s.last_error, "API error 500: busy");
  EXPECT_EQ(s.queue_size, 1u);  // as counted at the failure, the job in hand included

  // The failure count spans jobs: the next job's first failure waits 64 s.
  enqueue(UploadLap{"s1", 8});
  ASSERT_TRUE(wait_for_sync([&] { return app.clock->waiting() == 1; }));
  app.clock->advance(seconds(63));
  EXPECT_EQ(app.clock->waiting(), 1u);
}

TEST_F(SyncWorkerFixture, TerminalFailureIsDroppedAtOnceOthersRetried) {
  struct Case {
    SyncFailure failure;
    bool dropped;
  };
  const Case cases[] = {{{"API error 401 Unauthorized: {}", 401}, true},
                        {{"API error 403 Forbidden: {}", 403}, true},
                        {{"Upload of lap 401 failed: reset", std::nullopt}, false},
                        {{"", std::nullopt}, false}};
  for (const auto& c : cases) {
    ScriptedCloud& sc = cloud;
    {
      std::lock_guard lock(sc.m);
      sc.ran.clear();
    }
    const SyncFailure failure = c.failure;
    cloud.answer = [failure](const SyncJob& job, std::size_t) -> std::expected<void, SyncFailure> {
      if (std::holds_alternative<UploadLap>(job)) return std::unexpected(failure);
      return {};
    };
    enqueue(UploadLap{"s1", 1});
    enqueue(UpdateSession{"probe"});
    ASSERT_TRUE(wait_for_sync([&] { return cloud.calls() == 2 || app.clock->waiting() == 1; }));
    EXPECT_EQ(cloud.calls() == 2, c.dropped) << c.failure.text;
    // Let a retried job run out its attempts so the next case starts from an empty queue.
    auto uploads = [&] {
      std::lock_guard lock(cloud.m);
      return std::count_if(cloud.ran.begin(), cloud.ran.end(),
                           [](const SyncJob& j) { return std::holds_alternative<UploadLap>(j); });
    };
    while (!c.dropped && uploads() < 5) {
      if (app.clock->waiting() == 1) app.clock->advance(seconds(120));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(wait_for_sync([&] {
      std::lock_guard lock(cloud.m);
      return std::any_of(cloud.ran.begin(), cloud.ran.end(),
                         [](const SyncJob& j) { return std::holds_alternative<UpdateSession>(j); });
    }));
  }
}

TEST_F(SyncWorkerFixture, SignedOutMovesJobsToTheBackEvery30Seconds) {
  app.handle().try_state<pacefold::AuthState>()->set_token("");
  enqueue(UploadLap{"s1", 1});
  // The worker runs on its own runtime: the second job is queued only once the first has gone
  // back and the worker waits.
  ASSERT_TRUE(wait_for_sync([&] { return app.clock->waiting() == 1; }));
  enqueue(UploadLap{"s1", 2});
  ASSERT_TRUE(wait_for_sync([&] { return app.clock->waiting() == 1; }));
  SyncStatus s = read_sync_status(app.handle());
  EXPECT_EQ(s.state, SyncState::Offline);
  EXPECT_EQ(s.last_error, std::string(kNotAuthenticatedText));
  EXPECT_EQ(s.queue_size, 2u);
  // The first job went back before the second arrived: two turns bring the second forward.
  app.clock->advance(seconds(30));
  ASSERT_TRUE(wait_for_sync([&] { return app.clock->waiting() == 1; }));
  app.clock->advance(seconds(30));
  ASSERT_TRUE(wait_for_sync([&] {
    return read_sync_status(app.handle()).current_job ==
           std::optional<std::string>(R"(UploadLap { session_id: "s1", lap_number: 2 })");
  }));
  EXPECT_EQ(cloud.calls(), 0u);
  app.handle().try_state<pacefold::AuthState>()->set_token("token");
  ASSERT_TRUE(wait_for_sync([&] { return app.clock->waiting() == 1; }));
  app.clock->advance(seconds(30));
  ASSERT_TRUE(wait_for_sync([&] { return cloud.calls() == 2; }));
  EXPECT_EQ(cloud.ran[0], SyncJob(UploadLap{"s1", 1}));
  ASSERT_TRUE(
      wait_for_sync([&] { return read_sync_status(app.handle()).state == SyncState::Idle; }));
  EXPECT_EQ(read_sync_status(app.handle()).last_error, std::nullopt);
}

TEST_F(SyncWorkerFixture, RecorderSinkQueuesItsJobs) {
  auto sink = queue_sync_job_sink(app.handle());
  std::atomic<bool> done = false;
  shell::co_spawn(app.handle().runtime(), [&]() -> asio::awaitable<void> {
    pacefold::SyncJob lap = pacefold::UploadLap{"s2", 4};
    pacefold::SyncJob session = pacefold::SyncSession{"s2"};
    co_await sink->enqueue(std::move(lap));
    co_await sink->enqueue(std::move(session));
    done = true;
  });
  ASSERT_TRUE(wait_for_sync([&] { return done.load() && cloud.calls() == 2; }));
  EXPECT_EQ(cloud.ran[0], SyncJob(UploadLap{"s2", 4}));
  EXPECT_EQ(cloud.ran[1], SyncJob(SyncSession{"s2"}));
}

}  // namespace
