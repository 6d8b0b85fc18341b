/*
 * Exercises atomic words in shared memory and the game lock built for the tests, first inside one
 * process and then between several. The lock consists of a mapping with a waiter count and a busy
 * word, plus a named event that wakes waiters. Other processes are either forked copies of the
 * test or the kit program, and they meet only through the names held by the fixture. Waits have
 * time limits, so a broken lock shows up as a failure and not as a hang.
 */
#include "platform/interlocked.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "platform/process.hpp"
#include "test_kit/fake_process.hpp"
#include "test_kit/forked.hpp"
#include "test_kit/shared_memory_publisher.hpp"
#include "test_kit/wait.hpp"

namespace {

using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so the three names are made anew each time. Not
// every test creates all three objects, which is why TearDown ignores the results.
class InterlockedTest : public ::testing::Test {
 protected:
  void TearDown() override {
    (void)platform::remove_shared_memory(mapping);
    (void)platform::remove_named_event(event);
    (void)platform::remove_shared_memory(data);
  }
  std::string mapping = test_kit::unique_name("LMU_SharedMemoryLockData");
  std::string event = test_kit::unique_name("LMU_SharedMemoryLockEvent");
  std::string data = test_kit::unique_name("LMU_Data");
};

TEST_F(InterlockedTest, OperationsReturnWhatWin32Returns) {
  auto shm = platform::create_or_open(mapping, 8);
  ASSERT_TRUE(shm);
  // Offset 4 is the last valid word of an 8-byte view, as 4 + 4 = 8.
  auto word = platform::interlocked_word(shm->view, 4);
  ASSERT_TRUE(word) << word.error().text;
  // compare_exchange returns the value it found, whether or not it swapped; increment and
  // decrement below return the new value.
  EXPECT_EQ(word->compare_exchange(0, 1), 0);  // found 0: swapped
  EXPECT_EQ(word->compare_exchange(0, 7), 1);  // found 1: unchanged
  EXPECT_EQ(word->load(), 1);
  EXPECT_EQ(word->increment(), 2);
  EXPECT_EQ(word->decrement(), 1);
  word->store(-5);
  EXPECT_EQ(platform::load_word(shm->view, 4), -5);
  auto ro = platform::open_readonly(mapping, 8);
  EXPECT_EQ(platform::load_word(*ro, 4), -5);
}

TEST_F(InterlockedTest, RefusesWordsOutsideAWritableView) {
  auto shm = platform::create_or_open(mapping, 8);
  ASSERT_TRUE(shm);
  // 2 is misaligned, 8 starts at the end and 12 lies past it. SIZE_MAX - 3 is aligned, but adding
  // 4 wraps to 0, so a plain "offset + 4 <= size" check would let it through.
  for (std::size_t offset : {std::size_t{2}, std::size_t{8}, std::size_t{12}, SIZE_MAX - 3}) {
    auto word = platform::interlocked_word(shm->view, offset);
    ASSERT_FALSE(word) << offset;
    EXPECT_EQ(word.error().kind, platform::ErrorKind::invalid_argument);
    EXPECT_EQ(platform::load_word(shm->view, offset), 0);
  }
  auto ro = platform::open_readonly(mapping, 8);
  // Atomic operations write, so even a valid offset is refused on a read-only view.
  EXPECT_FALSE(platform::interlocked_word(*ro, 0));
}

// Three processes bump a plain counter under the game lock; any lapse of mutual exclusion loses
// increments.
TEST_F(InterlockedTest, GameLockExcludesAcrossProcesses) {
  // Created before the forks, so all three processes open the same counter and the total can be
  // read at the end.
  auto counter_shm = platform::create_or_open(data, 8);
  ASSERT_TRUE(counter_shm);
  constexpr int kRounds = 20'000;
  // The result tells what failed: 1 for opening, 2 for a lock not obtained in time. Each process
  // opens its own lock and view.
  auto bump = [&] {
    auto lock = test_kit::GameLock::open(mapping, event);
    auto shm = platform::create_or_open(data, 8);
    if (!lock || !shm) return 1;
    // volatile makes every round a real load and store in shared memory, so two processes inside
    // the lock together would overwrite each other's increments.
    volatile std::int64_t* counter = reinterpret_cast<std::int64_t*>(shm->view.writable_data());
    for (int i = 0; i < kRounds; ++i) {
      if (!lock->acquire(5000ms, 50)) return 2;
      *counter = *counter + 1;
      lock->release();
    }
    return 0;
  };
  test_kit::Forked a([&](const auto&) { return bump(); });
  test_kit::Forked b([&](const auto&) { return bump(); });
  // The parent runs its share while the children run theirs; waiting for them first would leave
  // only two contenders.
  EXPECT_EQ(bump(), 0);
  EXPECT_EQ(a.wait(), 0);
  EXPECT_EQ(b.wait(), 0);
  std::int64_t total = 0;
  std::memcpy(&total, counter_shm->view.data(), sizeof(total));
  // 3 * 20,000 = 60,000; a smaller total means lost increments.
  EXPECT_EQ(total, 3 * kRounds);
  auto lock = test_kit::GameLock::open(mapping, event);
  EXPECT_EQ(lock->busy(), 0);
  EXPECT_EQ(lock->waiters(), 0);
}

TEST_F(InterlockedTest, FreshLockWordsStartAtZeroExistingOnesAreKept) {
  auto fresh = test_kit::GameLock::open(mapping, event);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->created());
  // Waiters 3 and busy 1 are values a fresh lock would not have, so an open that cleared the words
  // would be noticed.
  fresh->set_words(3, 1);
  auto again = test_kit::GameLock::open(mapping, event);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created());
  EXPECT_EQ(again->waiters(), 3);
  EXPECT_EQ(again->busy(), 1);
}

// A holder in another process (the kit program) keeps the lock; a reader that gives up restores
// the waiter count, one that waits longer gets the lock when the holder's release signals it.
TEST_F(InterlockedTest, WaitersAreCountedAndWokenOnRelease) {
  auto out = std::filesystem::temp_directory_path() / test_kit::unique_name("pf-hold.log");
  platform::SpawnOptions options;
  options.program = test_kit::test_sim_program();
  options.args = {"hold-lock", "--lock-mapping", mapping, "--lock-event",
                  event,       "--hold-ms",      "300"};
  options.output_file = out;
  auto holder = platform::ChildProcess::spawn(options);
  ASSERT_TRUE(holder) << holder.error().text;
  auto lock = test_kit::GameLock::open(mapping, event);
  ASSERT_TRUE(lock);
  const auto deadline = std::chrono::steady_clock::now() + test_kit::kPatience;
  // The holder needs time to start. Without this wait the test could take the free lock first and
  // the timeout below would not occur.
  while (lock->busy() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(lock->busy(), 1);

  // 20 ms is well short of the 300 ms hold, so this attempt must give up and take its own waiter
  // count back.
  EXPECT_FALSE(lock->acquire(20ms, 100));
  EXPECT_EQ(lock->waiters(), 0);

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(lock->acquire(5000ms, 100));
  // The limit lies between the 300 ms hold and the 5000 ms timeout, so a waiter that slept through
  // the signal until its timeout fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms);
  EXPECT_EQ(lock->waiters(), 0);
  lock->release();
  EXPECT_EQ(holder->wait(5000ms).value_or(-1), 0);
  std::filesystem::remove(out);
}

// The kit program writes whole frames under the lock at a high rate; copies taken under the lock
// are never torn (every byte after the tick counter carries the same tick).
TEST_F(InterlockedTest, LockedCopiesOfAPublishedRegionAreWhole) {
  constexpr std::size_t kSize = 324'820;
  platform::SpawnOptions options;
  options.program = test_kit::test_sim_program();
  options.args = {"publish",
                  "--mapping",
                  data,
                  "--size",
                  std::to_string(kSize),
                  "--lock-mapping",
                  mapping,
                  "--lock-event",
                  event,
                  "--rate",
                  "2000"};
  auto game = platform::ChildProcess::spawn(options);
  ASSERT_TRUE(game) << game.error().text;
  auto lock = test_kit::GameLock::open(mapping, event);
  ASSERT_TRUE(lock);
  // Starts as an error so that the loop can keep assigning attempts until the publisher has
  // created the mapping.
  platform::Result<platform::SharedMemory> view =
      std::unexpected(platform::Error{platform::ErrorKind::not_found, "", 0});
  const auto deadline = std::chrono::steady_clock::now() + test_kit::kPatience;
  while (!(view = platform::open_readonly(data, kSize)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(view) << view.error().text;
  std::vector<std::byte> copy(kSize);
  std::uint64_t last_tick = 0;
  int distinct = 0;
  const auto stop_at = std::chrono::steady_clock::now() + 5s;
  while (distinct < 20 && std::chrono::steady_clock::now() < stop_at) {
    ASSERT_TRUE(lock->acquire(2000ms));
    std::memcpy(copy.data(), view->data(), kSize);
    lock->release();
    std::uint64_t tick = 0;
    std::memcpy(&tick, copy.data(), sizeof(tick));
    if (tick == 0) continue;  // before the first frame
    // The fill byte is the low byte of the tick: tick 300 (0x12C) fills the frame with 0x2C.
    const auto expected = static_cast<std::byte>(tick & 0xFF);
    // Every 61st byte after the 8-byte tick is enough to spot a mix of two frames and keeps the
    // loop quick. The last sample is at 324,772, so the final byte gets its own check.
    for (std::size_t k = 8; k < kSize; k += 61) ASSERT_EQ(copy[k], expected) << "torn at " << k;
    ASSERT_EQ(copy[kSize - 1], expected);
    ASSERT_GE(tick, last_tick);
    // The reader may copy the same frame twice; only a changed tick counts towards the 20.
    if (tick != last_tick) ++distinct;
    last_tick = tick;
    std::this_thread::sleep_for(200us);
  }
  EXPECT_EQ(distinct, 20);
  ASSERT_TRUE(game->stop());
}

}  // namespace
