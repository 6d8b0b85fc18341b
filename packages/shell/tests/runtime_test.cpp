// The shared runtime: tasks, timers on an injectable clock, coroutines, async command completion
// and shutdown with work still pending.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "shell/builder.hpp"
#include "shell/commands.hpp"
#include "shell/coro.hpp"
#include "shell/headless.hpp"
#include "test_helpers.hpp"

namespace shell {
namespace {

using namespace std::chrono_literals;
using testing::outcome;

// Waits (in real time) until `n` timers are parked on the clock.
void await_waiters(const ManualClock& clock, std::size_t n) {
  // One-millisecond polls, up to 2000 of them, so it gives up after roughly two seconds. Commands
  // park their timers from runtime threads; a test that advanced the clock straight after invoking
  // could move it before the timer exists, and the delay would then count from the later time.
  for (int i = 0; i < 2000 && clock.waiting() < n; ++i) std::this_thread::sleep_for(1ms);
  // A fatal assertion returns from this helper alone; the calling test carries on with its next
  // statement.
  ASSERT_GE(clock.waiting(), n);
}

// Resolves a call from a future answer.
struct Pending {
  // Held by shared_ptr because the callback keeps its own reference: an answer that arrives after
  // this object is gone still finds a live promise. Declared before the future, whose initializer
  // reads it.
  std::shared_ptr<std::promise<InvokeResult>> promise =
      std::make_shared<std::promise<InvokeResult>>();
  std::future<InvokeResult> future = promise->get_future();
  InvokeCallback callback() {
    // Good for one answer: a second set_value on the same promise throws std::future_error.
    return [p = promise](InvokeResult r) { p->set_value(std::move(r)); };
  }
  // A zero wait polls without blocking. Call it before future.get(), which leaves the future
  // without a state to wait on.
  bool ready() { return future.wait_for(0s) == std::future_status::ready; }
};

class RuntimeTest : public ::testing::Test {
 protected:
  void build(CommandTable table = {}) {
    // The fixture's own clock goes in, so timers fall due when a test calls advance(), not as real
    // time passes.
    auto built =
        Builder().invoke_handler(table.handler()).runtime({.threads = 2, .clock = clock_}).build();
    ASSERT_TRUE(built) << built.error();
    app_.emplace(std::move(*built));
  }
  AppHandle handle() { return app_->handle(); }
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::optional<App> app_;
};

TEST_F(RuntimeTest, TaskCommandAnswersLaterFromTheRuntime) {
  CommandTable table;
  table.task("wait_then_answer", [](Invoke& call) {
    // The handler returns long before the answer exists, so the responder is moved out of the call
    // into shared storage that the timer's closure keeps alive.
    auto responder = std::make_shared<Responder>(std::move(call.responder));
    call.app.runtime().spawn_after(2s, [responder] { responder->resolve(Json("done")); });
  });
  build(std::move(table));
  Pending pending;
  handle().invoke("main", "wait_then_answer", no_args(), pending.callback());
  await_waiters(*clock_, 1);
  clock_->advance(1999ms);
  // A timer that fired early would answer from another thread; this short real pause gives such an
  // answer time to show up before the check.
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(pending.ready());
  // 1999 ms + 1 ms is exactly the 2 s delay, so a deadline equal to the clock's time must count as
  // due.
  clock_->advance(1ms);
  ASSERT_EQ(pending.future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(outcome(pending.future.get()), "ok:\"done\"");
}

TEST_F(RuntimeTest, CoroutineCommandSleepsOnTheInjectedClock) {
  CommandTable table;
  table.task("slow", [](Invoke& call) {
    auto& runtime = call.app.runtime();
    // What the coroutine returns becomes the command's answer. The command name is passed along
    // because the responder has left the call and a failure message has to name the command.
    respond_with(runtime, std::move(call.responder), call.command,
                 [&runtime]() -> asio::awaitable<InvokeResult> {
                   co_await sleep_for(runtime, 10s);
                   co_return Json(10);
                 });
  });
  table.task("throws_later", [](Invoke& call) {
    auto& runtime = call.app.runtime();
    respond_with(runtime, std::move(call.responder), call.command,
                 [&runtime]() -> asio::awaitable<InvokeResult> {
                   co_await sleep_for(runtime, 1s);
                   // Thrown after the suspension, when the handler has long returned, so no try
                   // block around the handler could catch it. It has to come out as a rejection
                   // carrying the exception's text.
                   throw std::runtime_error("adapter vanished");
                 });
  });
  build(std::move(table));
  Pending slow, broken;
  handle().invoke("main", "slow", no_args(), slow.callback());
  handle().invoke("main", "throws_later", no_args(), broken.callback());
  // Both sleeps must be parked first, since the single 10 s step below has to cover the 1 s and
  // the 10 s deadline together.
  await_waiters(*clock_, 2);
  clock_->advance(10s);
  ASSERT_EQ(slow.future.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(broken.future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(outcome(slow.future.get()), "ok:10");
  EXPECT_EQ(outcome(broken.future.get()), "err:command throws_later failed: adapter vanished");
}

TEST_F(RuntimeTest, PeriodicCoroutineFollowsTheClock) {
  build();
  // Atomic because the coroutine counts on a runtime thread while the test thread reads.
  std::atomic<int> passes{0};
  auto& runtime = handle().runtime();
  ASSERT_TRUE(co_spawn(runtime, [&runtime, &passes]() -> asio::awaitable<void> {
    for (;;) {
      // Counted before the sleep, so the first pass needs no clock movement and a parked timer
      // implies that its pass has been counted.
      ++passes;
      co_await sleep_for(runtime, 2s);
    }
  }));
  for (int i = 1; i <= 3; ++i) {
    // Once the timer is parked the coroutine is asleep, which makes the exact comparison below
    // free of races.
    await_waiters(*clock_, 1);
    EXPECT_EQ(passes.load(), i);
    clock_->advance(2s);
    // Stops as soon as the resumed coroutine counts again. If it doesn't, the loop runs out and
    // the next comparison reports it.
    for (int w = 0; w < 2000 && passes.load() == i; ++w) std::this_thread::sleep_for(1ms);
  }
  // One pass before any advance plus one for each of the three advances.
  EXPECT_EQ(passes.load(), 4);
}

TEST_F(RuntimeTest, AsyncCommandsRunConcurrently) {
  CommandTable table;
  // A meeting point of a mutex and a condition variable rather than std::latch: the MinGW
  // library's latch can miss its wake-up, which would read as the calls not running together.
  // The bound keeps a failing run from hanging the suite.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  table.async("meet", [&](Invoke&) -> InvokeResult {
    // Both calls must be in flight at once for either to finish.
    std::unique_lock lock(m);
    ++arrived;
    cv.notify_all();
    // Waiting releases the mutex, which lets the second call in. The result is the predicate's
    // final value, so a call that times out alone answers false.
    return Json(cv.wait_for(lock, 60s, [&] { return arrived >= 2; }));
  });
  build(std::move(table));
  Pending a, b;
  handle().invoke("main", "meet", no_args(), a.callback());
  handle().invoke("main", "meet", no_args(), b.callback());
  // Longer than the handler's 60 s bound on purpose. If the calls ran one after the other, the
  // first would time out with false and the second would find arrived at 2 and answer true, so the
  // failure shows in the values below and not as a hang.
  ASSERT_EQ(a.future.wait_for(120s), std::future_status::ready);
  ASSERT_EQ(b.future.wait_for(120s), std::future_status::ready);
  // Each call saw the other one arrive.
  for (Pending* p : {&a, &b}) {
    InvokeResult r = p->future.get();
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r == Json(true));
  }
}

TEST_F(RuntimeTest, ShutdownWithPendingWorkRejectsCallsAndReleasesTasks) {
  struct Flag {
    std::shared_ptr<std::atomic<bool>> destroyed;
    ~Flag() {
      if (destroyed) *destroyed = true;
    }
  };
  auto coroutine_gone = std::make_shared<std::atomic<bool>>(false);
  auto timer_gone = std::make_shared<std::atomic<bool>>(false);
  CommandTable table;
  table.task("forever", [](Invoke& call) {
    auto& runtime = call.app.runtime();
    respond_with(runtime, std::move(call.responder), call.command,
                 [&runtime]() -> asio::awaitable<InvokeResult> {
                   co_await sleep_for(runtime, 24h);
                   co_return Json("too late");
                 });
  });
  build(std::move(table));
  auto& runtime = handle().runtime();
  co_spawn(
      runtime,
      [&runtime, flag = std::make_shared<Flag>(Flag{coroutine_gone})]() -> asio::awaitable<void> {
        co_await sleep_for(runtime, 24h);
      });
  runtime.spawn_after(24h, [flag = std::make_shared<Flag>(Flag{timer_gone})] {});
  Pending pending;
  handle().invoke("main", "forever", no_args(), pending.callback());
  // Three sleepers: the detached coroutine, the plain timer and the command's coroutine. Shutting
  // down sooner might catch one that has not started.
  await_waiters(*clock_, 3);

  app_->shutdown();
  // Polled without waiting, so the rejection must have been delivered by the time shutdown()
  // returns.
  ASSERT_TRUE(pending.ready());
  // The same text a Responder gives when it is destroyed unanswered: the sleeping coroutine is
  // dropped, not resumed to its co_return.
  EXPECT_EQ(outcome(pending.future.get()), "err:command forever returned no answer");
  EXPECT_TRUE(*coroutine_gone);
  EXPECT_TRUE(*timer_gone);
  // The clock is shared with the test and outlives the runtime, so the parked timers have to be
  // withdrawn from it.
  EXPECT_EQ(clock_->waiting(), 0u);
  EXPECT_FALSE(handle().spawn([] {}));
  // A late call is still answered, with a rejection; a caller blocked on the result would
  // otherwise hang.
  EXPECT_EQ(outcome(invoke_and_wait(handle(), "main", "forever")),
            "err:the application is shutting down");
}

TEST(Runtime, SurvivesThrowingTasksAndStopsFromItsOwnThread) {
  Runtime runtime({.threads = 2});
  runtime.start();
  std::promise<void> ran;
  // An exception that escaped a thread's top function would end the process through
  // std::terminate. The next task shows that the runtime caught it and still takes work.
  runtime.spawn([] { throw std::runtime_error("task bug"); });
  runtime.spawn([&] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);

  std::promise<void> stopped;
  // stop() runs here on one of the threads it is stopping, so it can't simply join them all: a
  // thread can't join itself. The promise is set after the call, which proves that stop()
  // returned.
  runtime.spawn([&] {
    runtime.stop();
    stopped.set_value();
  });
  ASSERT_EQ(stopped.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(runtime.running());
  EXPECT_FALSE(runtime.spawn([] {}));
}

TEST(Runtime, RealClockTimersFire) {
  Runtime runtime({.threads = 1});
  runtime.start();
  std::promise<void> fired;
  // Read before the timer is set, so the measured span contains the whole delay. A slow machine
  // can only lengthen it, which keeps the 20 ms lower bound reliable.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(runtime.spawn_after(20ms, [&] { fired.set_value(); }));
  ASSERT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace
}  // namespace shell
