/*
 * Checks a named event that processes share through a small file beside the shared memory path:
 * set raises a flag, and one successful wait takes it down again. The state lives in the file and
 * not in a handle, so separate create and open calls on one name act on the same flag. The tests
 * cover one process, two processes in both directions, and a writer that only changes the file.
 * Time bounds show that a wait neither returns early nor sleeps through a signal.
 */
#include "platform/named_event.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/shared_memory.hpp"
#include "test_kit/forked.hpp"
#include "test_kit/shared_memory_publisher.hpp"

namespace {

using namespace std::chrono_literals;
using platform::NamedEvent;
using platform::WaitResult;

// Each test gets its own name, since the event outlives the handles and would carry its state into
// the next test. The result of the removal is ignored.
class NamedEventTest : public ::testing::Test {
 protected:
  void TearDown() override { (void)platform::remove_named_event(name); }
  std::string name = test_kit::unique_name("LMU_Data_Event");
};

TEST_F(NamedEventTest, OpenFailsUntilCreated) {
  auto missing = NamedEvent::open(name);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, platform::ErrorKind::not_found);
  // The handle returned here is gone at the end of the statement, yet the open below succeeds.
  ASSERT_TRUE(NamedEvent::create(name));
  EXPECT_TRUE(NamedEvent::open(name));
  auto path = platform::shared_memory_path(name);
  // The whole event is one 32-bit word, hence four bytes.
  EXPECT_EQ(std::filesystem::file_size(*path + ".event"), 4u);
}

TEST_F(NamedEventTest, AutoResetsAfterOneWait) {
  auto event = NamedEvent::create(name);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->wait(0ms), WaitResult::timed_out);  // created not signalled
  ASSERT_TRUE(event->set());
  ASSERT_TRUE(event->set());  // a second set before the wait does not queue
  EXPECT_EQ(event->wait(0ms), WaitResult::signalled);
  const auto start = std::chrono::steady_clock::now();
  // The two sets left a single flag and the wait above took it, so this one has to run its full 30
  // ms.
  EXPECT_EQ(event->wait(30ms), WaitResult::timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

// "No limit" and nonsense timeouts must not overflow the deadline.
TEST_F(NamedEventTest, ExtremeTimeoutsAreSafe) {
  auto event = NamedEvent::create(name);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->wait(-5ms), WaitResult::timed_out);
  ASSERT_TRUE(event->set());
  // Adding the largest millisecond count to the current time would overflow a nanosecond clock.
  // The event is set beforehand, so a correct wait returns at once.
  EXPECT_EQ(event->wait(std::chrono::milliseconds::max()), WaitResult::signalled);
  ASSERT_TRUE(event->set());
  // Even with a deadline in the past the flag is looked at first, so a pending signal is still
  // delivered.
  EXPECT_EQ(event->wait(std::chrono::milliseconds::min()), WaitResult::signalled);
}

TEST_F(NamedEventTest, CreatingAgainKeepsTheState) {
  auto event = NamedEvent::create(name);
  ASSERT_TRUE(event->set());
  // A second create joins the existing event; if it cleared the word, a signal sent before a late
  // starter arrived would be lost.
  auto again = NamedEvent::create(name);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->wait(0ms), WaitResult::signalled);
}

TEST_F(NamedEventTest, UnsizedEventFileIsRefusedNotMapped) {
  auto path = *platform::shared_memory_path(name) + ".event";
  // Leaves an empty file, as if a creator had not set its size yet. Touching a mapping beyond the
  // end of a file raises SIGBUS, so open has to check the size first.
  int fd = ::open(path.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto event = NamedEvent::open(name);
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error().kind, platform::ErrorKind::too_small);
  // An event that was not opened reports failed, so callers can tell it from a timeout.
  EXPECT_EQ(NamedEvent().wait(0ms), WaitResult::failed);
}

// The game signals from its own process; a waiter here wakes well before its timeout.
TEST_F(NamedEventTest, SignalFromAnotherProcessWakesTheWaiter) {
  auto event = NamedEvent::create(name);
  ASSERT_TRUE(event);
  test_kit::Forked game([&](const test_kit::Forked::Channel& ch) {
    auto e = NamedEvent::open(name);
    if (!e) return 1;
    ch.notify();
    // Gives the parent time to enter its wait, so that a real wake is tested. If the set still
    // came first, the flag would stay up and the wait would succeed anyway.
    std::this_thread::sleep_for(20ms);
    return e->set() ? 0 : 2;
  });
  ASSERT_TRUE(game.wait_ready());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(event->wait(5000ms), WaitResult::signalled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
  EXPECT_EQ(game.wait(), 0);
}

TEST_F(NamedEventTest, WaiterInAnotherProcessTakesTheSignal) {
  auto event = NamedEvent::create(name);
  ASSERT_TRUE(event);
  test_kit::Forked reader([&](const test_kit::Forked::Channel& ch) {
    auto e = NamedEvent::open(name);
    if (!e) return 1;
    ch.notify();
    // The exit codes tell a failed open (1) from a missed signal (2).
    return e->wait(5000ms) == WaitResult::signalled ? 0 : 2;
  });
  ASSERT_TRUE(reader.wait_ready());
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(event->set());
  EXPECT_EQ(reader.wait(), 0);
  EXPECT_EQ(event->wait(0ms), WaitResult::timed_out);  // the reader consumed it
}

// A writer that only stores 1 into the word (no wake) is still seen during a long wait.
TEST_F(NamedEventTest, PlainStoreIsSeenWithoutAWake) {
  auto event = NamedEvent::create(name);
  ASSERT_TRUE(event);
  const auto path = *platform::shared_memory_path(name) + ".event";
  // Writes through the file without calling set, so the waiter gets no wake and has to look at the
  // word again by itself. The bound of 1000 ms below limits how rarely it may do so.
  std::jthread writer([&] {
    std::this_thread::sleep_for(30ms);
    int fd = ::open(path.c_str(), O_WRONLY);
    const std::uint32_t one = 1;
    (void)::pwrite(fd, &one, sizeof(one), 0);
    ::close(fd);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(event->wait(5000ms), WaitResult::signalled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
}

}  // namespace
