/*
 * Tests the sync queue's pure functions and the worker's scheduling without a cloud. The first
 * tests check log and status texts, back-off lengths and how failures are classified. The fixture
 * tests start the real worker with `ScriptedCloud` as its executor, queue jobs and compare what
 * ran, in which order and after which wait. The worker runs on another thread while time comes
 * from a manual clock, so a test first waits in real time until the worker sleeps, then advances
 * the clock by the expected amount.
 */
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
  // Guards `ran`, which the worker's thread fills while the test reads it.
  std::mutex m;
  std::vector<SyncJob> ran;
  // Receives the job and the number of calls so far, counting this one, so the first call sees 1.
  // It succeeds by default; tests replace it while the worker is idle or asleep.
  std::function<std::expected<void, SyncFailure>(const SyncJob&, std::size_t call)> answer =
      [](const SyncJob&, std::size_t) -> std::expected<void, SyncFailure> { return {}; };

  SyncExecutor executor() {
    return [this](const shell::AppHandle&, std::string, std::string,
                  SyncJob job) -> asio::awaitable<std::expected<void, SyncFailure>> {
      // Held while the answer is computed, with no suspension in between. An `answer` must
      // therefore not call `calls()`, which would lock the same mutex again.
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

// The limit is real time, not the manual clock, so a stuck worker makes the test fail after 60 s
// instead of hanging.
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
    // The token has to be set before a job is queued: without one the worker goes offline and does
    // not call the executor.
    app.handle().try_state<pacefold::AuthState>()->set_token("token");
    ASSERT_TRUE(start_sync_manager(app.handle(), {.execute = cloud.executor()}));
  }
  // Returns when the job is queued. The worker is already running, so the job may have been
  // executed by then as well.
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
  // Quotes inside an id are escaped and a negative lap number is printed as it is.
  EXPECT_EQ(job_log_form(UploadLap{"a\"b", -3}),
            R"(UploadLap { session_id: "a\"b", lap_number: -3 })");
  EXPECT_EQ(job_log_form(SyncSelectedLaps{"s", {5, 2, 9}}),
            R"(SyncSelectedLaps { session_id: "s", lap_numbers: [5, 2, 9] })");
  EXPECT_EQ(job_log_form(SyncSelectedLaps{"s", {}}),
            R"(SyncSelectedLaps { session_id: "s", lap_numbers: [] })");
  EXPECT_EQ(job_log_form(UpdateSession{"s"}), R"(UpdateSession { session_id: "s" })");
  EXPECT_EQ(sync_status_json({}),
            R"({"state":"idle","queueSize":0,"lastError":null,"currentJob":null})");
  EXPECT_EQ(sync_status_json({SyncState::Offline, 3, "x", "y", {}, 0}),
            R"({"state":"offline","queueSize":3,"lastError":"x","currentJob":"y"})");
  // The owed fields appear when something is owed; the two statuses above, with zero laps owed,
  // leave them out.
  EXPECT_EQ(sync_status_json({SyncState::Error, 0, "x", std::nullopt, {"a", "b"}, 5}),
            R"({"state":"error","queueSize":0,"lastError":"x","currentJob":null,)"
            R"("owedLaps":5,"owedSessions":["a","b"]})");
  // The wait is 2 to the power of the failures, capped at 120 s: 6 failures give 64, 7 would give
  // 128 and get 120. The entry for 30 failures checks that large counts stay at the cap.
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
  // A known status outweighs digits in the text: "Lap 404 upload failed" with 500 is neither stale
  // nor terminal. Words still count beside the status: "NOT_FOUND" with 500 is stale, and "quota
  // exceeded" with 404 is both. Without a status the words alone decide.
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

TEST(SyncQueueForms, TransientFailuresAndTheCloudsOwnWait) {
  struct Case {
    SyncFailure failure;
    bool transient;
    // Empty when `cloud_retry_after` should return nothing.
    std::optional<int> asked;  // seconds
  };
  auto with_wait = [](SyncFailure f, int s) {
    f.retry_after = std::chrono::seconds(s);
    return f;
  };
  // Connection errors carry no status and are recognised by their text, even behind a prefix such
  // as the retry's. A requested wait of 3 s is taken as it is, one of 900 s is cut to 120.
  const Case cases[] = {
      {{"HTTP error: Connection refused", std::nullopt}, true, std::nullopt},
      {{"Retry also failed for lap 2: HTTP error: reset", std::nullopt}, true, std::nullopt},
      {{"UpdateSession request failed: timed out", std::nullopt}, true, std::nullopt},
      {{"API error 502 Bad Gateway: ", 502}, true, std::nullopt},
      {{"API error 408 Request Timeout: ", 408}, true, std::nullopt},
      {with_wait({"API error 429 Too Many Requests: ", 429}, 3), true, 3},
      {with_wait({"API error 503 Service Unavailable: ", 503}, 900), true, 120},
      // Only a 429 or a 503 asks for a wait.
      {with_wait({"API error 500 Internal Server Error: ", 500}, 9), true, std::nullopt},
      {{"API error 400 Bad Request: no", 400}, false, std::nullopt},
      {{"Invalid session started_at value: x", std::nullopt}, false, std::nullopt},
      {{"Lap 3 not found in session s", std::nullopt}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_transient_sync_failure(c.failure), c.transient) << c.failure.text;
    EXPECT_EQ(cloud_retry_after(c.failure),
              c.asked ? std::optional(std::chrono::seconds(*c.asked)) : std::nullopt)
        << c.failure.text;
  }
}

TEST_F(SyncWorkerFixture, SuccessReturnsToIdleAndCountsQueuedJobs) {
  enqueue(UploadLap{"s1", 1});
  enqueue(SyncSession{"s1"});
  ASSERT_TRUE(wait_for_sync([&] { return cloud.calls() == 2; }));
  // The call count rises inside the executor, before the worker has recorded the result, so the
  // idle state needs its own wait.
  ASSERT_TRUE(
      wait_for_sync([&] { return read_sync_status(app.handle()).state == SyncState::Idle; }));
  EXPECT_EQ(read_sync_status(app.handle()).current_job, std::nullopt);
  // Jobs run in the order they were queued.
  EXPECT_EQ(cloud.ran[0], SyncJob(UploadLap{"s1", 1}));
  EXPECT_EQ(cloud.ran[1], SyncJob(SyncSession{"s1"}));
  EXPECT_EQ(events_named("sync-session-error"), 0u);
  EXPECT_EQ(app.clock->waiting(), 0u);  // no timer while the queue is empty
}

TEST_F(SyncWorkerFixture, RetriesWithBackoffThenDropsAfterFiveAttempts) {
  cloud.answer = [](const SyncJob&, std::size_t) -> std::expected<void, SyncFailure> {
    // A 500 is neither terminal nor stale, so it takes the ordinary path of retries.
    return std::unexpected(SyncFailure{"API error 500: busy", 500});
  };
  enqueue(UploadLap{"s1", 7});
  // Four waits lie between five attempts: the first runs at once, the others after 2, 4, 8 and 16
  // s.
  for (int wait : {2, 4, 8, 16}) {
    // Counted once the worker sleeps: the attempt before the wait has been made by then.
    ASSERT_TRUE(wait_for_sync([&] { return app.clock->waiting() == 1; }));
    const std::size_t before = cloud.calls();
    EXPECT_EQ(read_sync_status(app.handle()).state, SyncState::Error);
    // Stopping 1 ms short proves the length of the wait: the worker must still sleep here and wake
    // on the next millisecond.
    app.clock->advance(seconds(wait) - std::chrono::milliseconds(1));
    EXPECT_EQ(app.clock->waiting(), 1u) << "woke before " << wait << " s";
    app.clock->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(wait_for_sync([&] { return cloud.calls() == before + 1; }));
  }
  // Each of the five failed attempts reports its own error event.
  ASSERT_TRUE(wait_for_sync([&] { return events_named("sync-session-error") == 5; }));
  EXPECT_EQ(cloud.calls(), 5u);
  const SyncStatus s = read_sync_status(app.handle());
  EXPECT_EQ(s.state, SyncState::Error);
  EXPECT_EQ(s.last_error, "API error 500: busy");
  EXPECT_EQ(s.queue_size, 1u);  // as counted at the failure, the job in hand included

  // Given up, but still owed: the worker's own timer brings the session back, one attempt a
  // turn, after the back-off of its failures (32 s) and then at least once a minute.
  for (int wait : {32, 60, 60}) {
    ASSERT_TRUE(wait_for_sync([&] { return app.clock->waiting() == 1; }));
    const std::size_t before = cloud.calls();
    app.clock->advance(seconds(wait) - std::chrono::milliseconds(1));
    EXPECT_EQ(app.clock->waiting(), 1u) << "woke before " << wait << " s";
    app.clock->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(wait_for_sync([&] { return cloud.calls() == before + 1; }));
    std::lock_guard lock(cloud.m);
    // The dropped job was a single lap; what comes back is a sync of its whole session, which
    // covers whatever is still owed there.
    EXPECT_EQ(cloud.ran.back(), SyncJob(SyncSession{"s1"}));
  }

  // Another session's job is not held behind that back-off, and its success brings the owed
  // session back at once.
  ASSERT_TRUE(wait_for_sync([&] { return app.clock->waiting() == 1; }));
  cloud.answer = [](const SyncJob&, std::size_t) -> std::expected<void, SyncFailure> { return {}; };
  const std::size_t before = cloud.calls();
  enqueue(UploadLap{"s2", 1});
  // Two more calls without moving the clock: the new job, then the owed session.
  ASSERT_TRUE(wait_for_sync([&] { return cloud.calls() == before + 2; }));
  EXPECT_EQ(cloud.ran[before], SyncJob(UploadLap{"s2", 1}));
  EXPECT_EQ(cloud.ran[before + 1], SyncJob(SyncSession{"s1"}));
  ASSERT_TRUE(
      wait_for_sync([&] { return read_sync_status(app.handle()).state == SyncState::Idle; }));
}

TEST_F(SyncWorkerFixture, FailureThatDoesNotPassWithTimeWaitsForASuccessNotTheTimer) {
  cloud.answer = [](const SyncJob& job, std::size_t) -> std::expected<void, SyncFailure> {
    // A 400 is not transient, so waiting alone is not expected to cure it. Other sessions succeed.
    if (job_session_id(job) == "bad") return std::unexpected(SyncFailure{"API error 400: no", 400});
    return {};
  };
  enqueue(SyncSession{"bad"});
  for (int wait : {2, 4, 8, 16}) {
    ASSERT_TRUE(wait_for_sync([&] { return app.clock->waiting() == 1; }));
    app.clock->advance(seconds(wait));
  }
  ASSERT_TRUE(wait_for_sync([&] { return cloud.calls() == 5; }));
  // The last attempt is counted before the worker has dealt with its failure. Checking for timers
  // is meaningful once the worker is inactive.
  ASSERT_TRUE(wait_for_sync([&] {
    auto state = app.handle().try_state<SyncManagerState>();
    std::lock_guard lock(state->queue_m);
    return !state->worker_active;
  }));
  // Contrast with the 500 above: the session is still owed, but no timer is set to bring it back.
  EXPECT_EQ(app.clock->waiting(), 0u);
  enqueue(UpdateSession{"good"});
  // Five failed attempts, the good job, then the owed session once more make seven, so the last
  // has index 6.
  ASSERT_TRUE(wait_for_sync([&] { return cloud.calls() == 7; }));
  EXPECT_EQ(cloud.ran[6], SyncJob(SyncSession{"bad"}));
}

TEST_F(SyncWorkerFixture, TerminalFailureIsDroppedAtOnceOthersRetried) {
  struct Case {
    SyncFailure failure;
    bool dropped;
  };
  // The third text contains 401 but has no status, and the fourth is empty. Neither counts as
  // terminal, so both are retried.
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
    // Uploads fail, while the probe and any later session sync succeed.
    cloud.answer = [failure](const SyncJob& job, std::size_t) -> std::expected<void, SyncFailure> {
      if (std::holds_alternative<UploadLap>(job)) return std::unexpected(failure);
      return {};
    };
    enqueue(UploadLap{"s1", 1});
    // The probe belongs to another session and shows that a failing upload does not block the
    // queue behind it.
    enqueue(UpdateSession{"probe"});
    auto uploads = [&] {
      std::lock_guard lock(cloud.m);
      return std::count_if(cloud.ran.begin(), cloud.ran.end(),
                           [](const SyncJob& j) { return std::holds_alternative<UploadLap>(j); });
    };
    // The other session's job runs either way, and no timer waits for a dropped job.
    ASSERT_TRUE(wait_for_sync([&] {
      auto state = app.handle().try_state<SyncManagerState>();
      std::lock_guard lock(state->queue_m);
      // A dropped job leaves the queue empty, while one to be retried stays in it during its
      // back-off. Requiring an inactive worker avoids looking in the middle of a job.
      return cloud.calls() >= 2 && !state->worker_active && state->queue.empty() == c.dropped;
    }));
    if (c.dropped) {
      EXPECT_EQ(uploads(), 1) << c.failure.text;
      EXPECT_EQ(app.clock->waiting(), 0u) << c.failure.text;
      continue;
    }
    // Let a retried job run out its attempts so the next case starts from an empty queue.
    while (uploads() < 5) {
      // 120 s is the longest back-off, so one step is enough to end whichever wait is running.
      if (app.clock->waiting() == 1) app.clock->advance(seconds(120));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The next case clears the record and replaces the answer, so this one has to be finished
    // first.
    ASSERT_TRUE(wait_for_sync([&] {
      auto state = app.handle().try_state<SyncManagerState>();
      std::lock_guard lock(state->queue_m);
      return state->queue.empty() && !state->worker_active;
    }));
  }
}

TEST_F(SyncWorkerFixture, SignedOutMovesJobsToTheBackEvery30Seconds) {
  // An empty token counts as signed out, just like a missing one.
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
  // Both jobs are still queued: being signed out uses up no attempts and drops nothing.
  EXPECT_EQ(s.queue_size, 2u);
  // The first job went back before the second arrived: two turns bring the second forward.
  app.clock->advance(seconds(30));
  ASSERT_TRUE(wait_for_sync([&] { return app.clock->waiting() == 1; }));
  app.clock->advance(seconds(30));
  // The queue starts as laps 1, 2. The first turn puts lap 1 behind lap 2, the second takes up lap
  // 2 and puts it behind lap 1, so the order is 1, 2 again.
  ASSERT_TRUE(wait_for_sync([&] {
    return read_sync_status(app.handle()).current_job ==
           std::optional<std::string>(R"(UploadLap { session_id: "s1", lap_number: 2 })");
  }));
  // The executor is not called at all while signed out.
  EXPECT_EQ(cloud.calls(), 0u);
  app.handle().try_state<pacefold::AuthState>()->set_token("token");
  ASSERT_TRUE(wait_for_sync([&] { return app.clock->waiting() == 1; }));
  app.clock->advance(seconds(30));
  // After sign-in, one more 30 s wait is enough for both: once lap 1 has succeeded, lap 2 follows
  // without a further pause.
  ASSERT_TRUE(wait_for_sync([&] { return cloud.calls() == 2; }));
  EXPECT_EQ(cloud.ran[0], SyncJob(UploadLap{"s1", 1}));
  ASSERT_TRUE(
      wait_for_sync([&] { return read_sync_status(app.handle()).state == SyncState::Idle; }));
  // The signed-out text must not outlive the success that follows it.
  EXPECT_EQ(read_sync_status(app.handle()).last_error, std::nullopt);
}

TEST_F(SyncWorkerFixture, RecorderSinkQueuesItsJobs) {
  auto sink = queue_sync_job_sink(app.handle());
  std::atomic<bool> done = false;
  shell::co_spawn(app.handle().runtime(), [&]() -> asio::awaitable<void> {
    // The sink takes `pacefold::SyncJob`, the type on the recorder's side; the comparisons below
    // use the queue's own job types.
    pacefold::SyncJob lap = pacefold::UploadLap{"s2", 4};
    pacefold::SyncJob session = pacefold::SyncSession{"s2"};
    // Awaiting the first call before making the second keeps the lap ahead of its session.
    co_await sink->enqueue(std::move(lap));
    co_await sink->enqueue(std::move(session));
    done = true;
  });
  // Waits for `done` as well as the calls, because the coroutine still uses these locals after the
  // second job is queued.
  ASSERT_TRUE(wait_for_sync([&] { return done.load() && cloud.calls() == 2; }));
  EXPECT_EQ(cloud.ran[0], SyncJob(UploadLap{"s2", 4}));
  EXPECT_EQ(cloud.ran[1], SyncJob(SyncSession{"s2"}));
}

}  // namespace
