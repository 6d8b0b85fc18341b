/*
 * Checks the coroutine read-write lock and the Locked wrapper that pairs a value with such a lock.
 * A lease or guard holds the lock until it is reset or destroyed, so the tests control timing by
 * choosing when to drop one. The try_ calls probe the state without waiting, while the awaited
 * calls queue coroutines on an io_context or a thread pool.
 */
#include "sim_bridge/provider/locked.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "run_async.hpp"

namespace sim_bridge {
namespace {

using namespace std::chrono_literals;

// Goes to the back of the executor's queue, giving other ready coroutines a chance to run before
// this one resumes.
asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(AsyncRwLock, ReadersShareWritersExclude) {
  auto lock = AsyncRwLock::create();
  auto r1 = lock->try_read();
  auto r2 = lock->try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(lock->readers(), 2u);
  EXPECT_FALSE(lock->try_write());
  r1.reset();
  r2.reset();
  auto w = lock->try_write();
  ASSERT_TRUE(w);
  EXPECT_FALSE(lock->try_read());
  EXPECT_FALSE(lock->try_write());
  w.reset();
  // The lease is a temporary, released at the end of the statement.
  EXPECT_TRUE(lock->try_read());
}

// A waiting writer holds back later readers, and is served once the earlier readers leave.
TEST(AsyncRwLock, QueuedWriterIsNotStarvedByLaterReaders) {
  auto lock = AsyncRwLock::create();
  asio::io_context io;
  std::vector<std::string> order;
  auto first = lock->try_read();
  ASSERT_TRUE(first);

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto lease = co_await lock->write();
        order.push_back("writer");
        // Suspends while holding the lease; a reader let in too early would log itself between the
        // two writer entries.
        co_await yield_once();
        order.push_back("writer done");
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await yield_once();  // queue after the writer
        auto lease = co_await lock->read();
        order.push_back("late reader");
      },
      asio::detached);
  // Runs whatever is ready without blocking, which leaves both coroutines queued behind the reader
  // held by the test.
  io.poll();
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(lock->waiting(), 2u);
  first.reset();
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "writer done", "late reader"}));
  EXPECT_FALSE(lock->has_writer());
  EXPECT_EQ(lock->readers(), 0u);
}

TEST(AsyncRwLock, WaiterDestroyedUnresumedReleasesItsGrant) {
  auto lock = AsyncRwLock::create();
  {
    // Scoped inside the lock's lifetime: destroying io destroys the suspended coroutine, and the
    // lock can still be inspected afterwards.
    asio::io_context io;
    auto held = lock->try_write();
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { auto lease = co_await lock->write(); },
        asio::detached);
    io.poll();
    held.reset();  // grants the waiter, whose resumption is queued on io and never runs
  }
  EXPECT_FALSE(lock->has_writer());
  EXPECT_TRUE(lock->try_write());
}

// A plain int on purpose of the test: only the lock keeps its updates apart.
struct Counter {
  int value = 0;
};

TEST(Locked, ManyThreadsKeepWritesExclusive) {
  auto counter = Locked<Counter>::make();
  asio::thread_pool pool(4);
  std::atomic<int> done{0};
  constexpr int kTasks = 200;
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          auto guard = co_await counter.write();
          int seen = guard->value;
          // Widens the gap between read and write. If two tasks got in together, both could read 5
          // and both store 6, and the total would end below 200.
          co_await yield_once();
          guard->value = seen + 1;
          ++done;
        },
        asio::detached);
  }
  // Waits for the spawned tasks, which refer to locals of this test; after it no guard is left, so
  // try_read succeeds.
  pool.join();
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(counter.try_read().value()->value, kTasks);
}

// The virtual id shows which object a base handle reaches: 2 means the Derived one, 1 a sliced or
// separate Base.
struct Base {
  virtual ~Base() = default;
  virtual int id() const { return 1; }
};
struct Derived : Base {
  int id() const override { return 2; }
};

// Converting a typed handle to a base handle must share both lock and object, so a writer through
// one blocks a reader through the other.
TEST(Locked, TypedAndBaseHandlesShareOneLock) {
  auto typed = Locked<Derived>::make();
  Locked<Base> base = typed;
  EXPECT_TRUE(base.same_as(typed));
  auto w = typed.try_write();
  ASSERT_TRUE(w);
  EXPECT_FALSE(base.try_read());
  w.reset();
  auto r = testing::run_async(base.read());
  EXPECT_EQ(r->id(), 2);
}

}  // namespace
}  // namespace sim_bridge
