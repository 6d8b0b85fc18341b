// Poisoning of the locks and the broadcast channel's lag and close.
#include "support/sync.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {

using support::Broadcast;
using support::RecvError;

TEST(Mutex, HolderThatThrowsLeavesItPoisoned) {
  support::Mutex<int> m(1);
  try {
    auto g = m.lock();
    ASSERT_TRUE(g);
    **g = 2;
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  auto again = m.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Lock poisoned: poisoned lock: another task failed inside");
  // The lock itself was released, and the data stays reachable for repair.
  EXPECT_EQ(*m.lock_ignoring_poison(), 2);
  m.clear_poison();
  EXPECT_TRUE(m.lock());
}

TEST(Mutex, NormalReleaseAndNestedUnwindingDoNotPoison) {
  support::Mutex<int> m;
  { auto g = m.lock(); }
  EXPECT_FALSE(m.is_poisoned());
  // A lock taken and released inside a destructor that runs during unwinding is not the failing
  // holder: it must not be poisoned.
  struct Cleanup {
    support::Mutex<int>& m;
    ~Cleanup() {
      auto g = m.lock();
      if (g) **g += 1;
    }
  };
  try {
    Cleanup c{m};
    throw 1;
  } catch (int) {
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(**m.lock(), 1);
  auto held = m.lock();
  std::thread t([&] { EXPECT_FALSE(m.try_lock().has_value()); });
  t.join();
}

TEST(RwLock, WriterThatThrowsPoisonsReadersDoNot) {
  support::RwLock<std::string> l("a");
  try {
    auto r = l.read();
    throw 1;
  } catch (int) {
  }
  EXPECT_FALSE(l.is_poisoned());
  try {
    auto w = l.write();
    **w = "b";
    throw 1;
  } catch (int) {
  }
  ASSERT_TRUE(l.is_poisoned());
  EXPECT_EQ(l.read().error().text(), "Lock poisoned: poisoned lock: another task failed inside");
  EXPECT_FALSE(l.write());
}

TEST(Broadcast, EveryReceiverGetsEveryItemInOrder) {
  Broadcast<int> tx(8);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tx.send(i), 2u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(*a.try_recv(), i);
    EXPECT_EQ(*b.recv(), i);
  }
  EXPECT_EQ(a.try_recv().error().kind, RecvError::Kind::Empty);
  // A late subscriber sees only what is sent after it joined.
  auto late = tx.subscribe();
  tx.send(9);
  EXPECT_EQ(*late.try_recv(), 9);
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItMissedAndContinuesWithTheOldest) {
  Broadcast<int> tx(4);
  auto rx = tx.subscribe();
  for (int i = 0; i < 10; ++i) tx.send(i);
  auto lag = rx.recv();
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error(), (RecvError{RecvError::Kind::Lagged, 6}));
  for (int i = 6; i < 10; ++i) EXPECT_EQ(*rx.recv(), i);
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Kind::Empty);
}

TEST(Broadcast, ClosedWhenLastSenderGoesAfterHeldItemsAreRead) {
  std::optional<Broadcast<int>> tx(std::in_place, 4);
  auto rx = tx->subscribe();
  auto second = std::make_optional(*tx);  // another sender of the same channel
  tx->send(1);
  tx.reset();
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Kind::Empty);  // one sender is left
  second->send(2);
  second.reset();
  EXPECT_EQ(*rx.recv(), 2);
  EXPECT_EQ(rx.recv().error().kind, RecvError::Kind::Closed);
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(1)).error().kind, RecvError::Kind::Closed);
}

TEST(Broadcast, CloseWakesBlockedReceiversAndTimeoutsExpire) {
  Broadcast<int> tx(4);
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(5)).error().kind, RecvError::Kind::Timeout);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    tx.close();
  });
  EXPECT_EQ(rx.recv().error().kind, RecvError::Kind::Closed);
  t.join();
  EXPECT_EQ(tx.send(1), 0u);
}

TEST(Broadcast, WakerIsCalledOnSendAndCloseAndFollowsMoves) {
  std::optional<Broadcast<int>> tx(std::in_place, 4);
  auto first = tx->subscribe();
  int wakes = 0;
  first.set_waker([&] { ++wakes; });
  auto rx = std::move(first);
  tx->send(1);
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(*rx.try_recv(), 1);
  tx.reset();  // the last sender closes the channel
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Kind::Closed);
  rx.set_waker({});
}

TEST(Broadcast, NoReceiversDropsTheItemAndCountsFollowDrops) {
  Broadcast<std::string> tx(2);
  EXPECT_EQ(tx.send("lost"), 0u);
  {
    auto rx = tx.subscribe();
    auto rx2 = rx.resubscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
  }
  EXPECT_EQ(tx.receiver_count(), 0u);
}

TEST(Broadcast, ConcurrentSendersAndReceiversSeeConsistentSequences) {
  Broadcast<std::uint64_t> tx(64);
  std::vector<support::BroadcastReceiver<std::uint64_t>> rxs;
  for (int i = 0; i < 3; ++i) rxs.push_back(tx.subscribe());
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (auto& rx : rxs) {
    readers.emplace_back([&rx, &bad] {
      std::uint64_t last = 0;
      bool first = true;
      for (;;) {
        auto r = rx.recv();
        if (!r) {
          if (r.error().kind == RecvError::Kind::Closed) return;
          first = true;  // lagged: continue from the oldest held
          continue;
        }
        if (!first && *r <= last) ++bad;
        last = *r;
        first = false;
      }
    });
  }
  {
    Broadcast<std::uint64_t> mine = std::move(tx);
    for (std::uint64_t i = 1; i <= 20000; ++i) mine.send(i);
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
