/*
 * Implements a lock that separate processes share: two 32-bit words in named shared memory, a
 * waiter count and a busy flag, plus a named event that wakes sleepers. Ownership is decided by
 * swapping busy from 0 to 1 and by nothing else, so a waiter that wakes and finds the word taken
 * simply loops. Releasing clears busy first and signals only if a waiter is counted.
 */
#include <thread>

#include "platform/interlocked.hpp"
#include "test_kit/shared_memory_publisher.hpp"

namespace test_kit {

namespace {
constexpr std::size_t kWaitersOffset = 0;
constexpr std::size_t kBusyOffset = 4;
constexpr std::size_t kLockSize = 8;
constexpr auto kEventSlice = std::chrono::milliseconds(100);
}  // namespace

platform::Result<GameLock> GameLock::open(std::string_view mapping_name,
                                          std::string_view event_name) {
  auto words = platform::create_or_open(mapping_name, kLockSize);
  if (!words) return std::unexpected(words.error());
  auto event = platform::NamedEvent::create(event_name);
  if (!event) return std::unexpected(event.error());
  GameLock lock;
  lock.created_ = !words->existed;
  lock.words_ = std::move(words->view);
  lock.event_ = std::move(*event);
  // Only the creator zeroes the words; an opener doing so would wipe a lock another process holds.
  if (lock.created_) lock.set_words(0, 0);
  return lock;
}

bool GameLock::acquire(std::chrono::milliseconds timeout, int spin_tries) {
  auto busy = *platform::interlocked_word(words_, kBusyOffset);
  auto waiters = *platform::interlocked_word(words_, kWaitersOffset);
  for (int i = 0; i < spin_tries; ++i) {
    if (busy.compare_exchange(0, 1) == 0) return true;
    platform::yield_processor();
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Counted before the next swap attempt, so a release that follows a failed attempt sees a waiter
  // and signals.
  waiters.increment();
  for (;;) {
    if (busy.compare_exchange(0, 1) == 0) {
      waiters.decrement();
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      if (waiters.decrement() > 0) (void)event_.set();
      return false;
    }
    // The cast truncates, so 1 ms is added: with 0.4 ms left the wait is 1 ms, not 0. The cap
    // means a missed signal costs one slice at worst.
    auto slice = std::min(kEventSlice, std::chrono::duration_cast<std::chrono::milliseconds>(
                                           deadline - now + std::chrono::milliseconds(1)));
    (void)event_.wait(slice);
  }
}

void GameLock::release() {
  platform::interlocked_word(words_, kBusyOffset)->store(0);
  if (platform::interlocked_word(words_, kWaitersOffset)->load() > 0) (void)event_.set();
}

std::int32_t GameLock::waiters() const { return platform::load_word(words_, kWaitersOffset); }

std::int32_t GameLock::busy() const { return platform::load_word(words_, kBusyOffset); }

void GameLock::set_words(std::int32_t waiters, std::int32_t busy) {
  platform::interlocked_word(words_, kWaitersOffset)->store(waiters);
  platform::interlocked_word(words_, kBusyOffset)->store(busy);
}

}  // namespace test_kit
