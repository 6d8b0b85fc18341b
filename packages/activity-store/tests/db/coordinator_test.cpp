// The detector election: the staleness rule on an injected clock, heartbeats and release, and
// real second processes competing for the role on one file.
#include "activity_store/coordinator/coordinator.hpp"

#ifdef _WIN32
#include <process.h>

#include <atomic>
#include <latch>
#include <thread>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <vector>

#include "db_test_support.hpp"
#include "support/log.hpp"

namespace activity_store::testing {
namespace {

using support::log::Level;
using support::time::from_unix_seconds;
using support::time::ManualSystemClock;

// Tests who holds the detector role, which is one row in the `coordinator` table: the holder's id
// and the second it was last renewed. Tests plant rival rows with SQL and move a manual clock
// instead of waiting. They compare the stored row with `is_detector()`, because that flag is each
// coordinator's own memory and learns of a takeover only on its next call. The last tests use
// competing connections, in separate processes where the platform can fork, and rely on holders
// that vanish without running destructors. Ages are counted from this fixed moment.
constexpr std::int64_t kNow = 1'765'000'000;

class CoordinatorTest : public DbTest {
 protected:
  // Lets the Info and Warn lines that some tests capture pass the log filter.
  CoordinatorTest() {
    support::log::set_filter(support::log::Filter::parse("activity_store=debug"));
  }
  // Gives `holder|seconds`, or an empty string when nobody holds the role. A NULL time prints as
  // nothing after the bar.
  std::string row() { return cli("SELECT value, updated_at FROM coordinator;"); }
  // Replaces whatever row is there, which plays the part of another process taking over without a
  // second coordinator.
  void put_row(const std::string& holder, std::int64_t updated_at) {
    cli("INSERT OR REPLACE INTO coordinator VALUES ('detector', '" + holder + "', " +
        std::to_string(updated_at) + ");");
  }
  Database db = open();
  // Coordinators are locals of the tests, so they are destroyed before this clock and `db`, which
  // they still need for releasing the role.
  ManualSystemClock clock{from_unix_seconds(kNow)};
};

TEST_F(CoordinatorTest, EmptyTableIsClaimed) {
  support::log::Capture capture;
  Coordinator c("hangar_1_1", db, AppKind::Hangar, clock);
  EXPECT_FALSE(c.is_detector());
  auto won = c.try_become_detector();
  ASSERT_TRUE(won);
  EXPECT_TRUE(*won);
  EXPECT_TRUE(c.is_detector());
  // The stamp comes from the injected clock, in whole seconds.
  EXPECT_EQ(row(), "hangar_1_1|" + std::to_string(kNow));
  EXPECT_TRUE(capture.contains(Level::Info, "activity_store::coordinator",
                               "No active detector, claiming role for hangar_1_1"));
}

// One rival row: the time it was last renewed, and whether a newcomer may take it.
struct AgeCase {
  const char* name;
  std::int64_t updated_at;
  bool wins;
};

class StalenessTest : public CoordinatorTest, public ::testing::WithParamInterface<AgeCase> {};

TEST_P(StalenessTest, OtherHoldersRowIsTakenOnlyWhenOlderThan15s) {
  const AgeCase& c = GetParam();
  put_row("lumen_9_9", c.updated_at);
  Coordinator me("hangar_1_1", db, AppKind::Hangar, clock);
  auto won = me.try_become_detector();
  ASSERT_TRUE(won);
  // Answer, flag and row must agree. After a loss the rival's row keeps its old stamp, so a failed
  // attempt does not prolong the rival's hold.
  EXPECT_EQ(*won, c.wins);
  EXPECT_EQ(me.is_detector(), c.wins);
  EXPECT_EQ(row(), c.wins ? "hangar_1_1|" + std::to_string(kNow)
                          : "lumen_9_9|" + std::to_string(c.updated_at));
}

// The limit is strict: an age of 15 seconds still protects the holder, 16 does not. A stamp 600
// seconds ahead gives a negative age and counts as fresh, so a rival whose clock runs fast is not
// displaced.
INSTANTIATE_TEST_SUITE_P(Ages, StalenessTest,
                         ::testing::Values(AgeCase{"fresh", kNow - 3, false},
                                           AgeCase{"exactly15", kNow - 15, false},
                                           AgeCase{"stale16", kNow - 16, true},
                                           AgeCase{"future", kNow + 600, false},
                                           AgeCase{"ancient", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoordinatorTest, OwnRowIsKeptWithoutWriting) {
  // Far past the limit, yet the row bears our own id, so it is recognized as ours whatever its
  // age.
  put_row("hangar_1_1", kNow - 1000);
  Coordinator me("hangar_1_1", db, AppKind::Hangar, clock);
  auto won = me.try_become_detector();
  ASSERT_TRUE(won && *won);
  // The stamp is unchanged: trying again does not renew the role, so a holder has to send
  // heartbeats to keep it.
  EXPECT_EQ(row(), "hangar_1_1|" + std::to_string(kNow - 1000));
}

TEST_F(CoordinatorTest, LosingClearsTheFlag) {
  Coordinator me("hangar_1_1", db, AppKind::Hangar, clock);
  ASSERT_TRUE(me.try_become_detector().value());
  put_row("lumen_9_9", kNow);  // another process took over
  // The rival's row has age 0, so the attempt loses and must also reset the flag left over from
  // the earlier win.
  EXPECT_FALSE(me.try_become_detector().value());
  EXPECT_FALSE(me.is_detector());
}

TEST_F(CoordinatorTest, HeartbeatRenewsAndNoticesATakeover) {
  Coordinator me("hangar_1_1", db, AppKind::Hangar, clock);
  ASSERT_TRUE(me.detector_heartbeat());  // not detector: nothing runs
  EXPECT_EQ(row(), "");

  ASSERT_TRUE(me.try_become_detector().value());
  // The heartbeat writes the clock's current time, so the stamp moves from `kNow` to `kNow + 5`.
  clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(me.detector_heartbeat());
  EXPECT_EQ(row(), "hangar_1_1|" + std::to_string(kNow + 5));

  put_row("lumen_9_9", kNow + 5);
  support::log::Capture capture;
  // Losing the role is not an error: the call succeeds, and callers learn of the loss from
  // `is_detector()`.
  ASSERT_TRUE(me.detector_heartbeat());
  EXPECT_FALSE(me.is_detector());
  EXPECT_TRUE(capture.contains(Level::Warn, "activity_store::coordinator",
                               "Heartbeat update affected 0 rows - another instance has taken "
                               "over, releasing detector role"));
  // The update is limited to our own id, so the rival's row is left as it was.
  EXPECT_EQ(row(), "lumen_9_9|" + std::to_string(kNow + 5));
}

TEST_F(CoordinatorTest, ReleaseDeletesOnlyOwnRow) {
  {
    Coordinator me("hangar_1_1", db, AppKind::Hangar, clock);
    ASSERT_TRUE(me.try_become_detector().value());
    ASSERT_TRUE(me.release_detector());
    EXPECT_FALSE(me.is_detector());
    EXPECT_EQ(row(), "");

    // A coordinator that released the role can claim it again.
    ASSERT_TRUE(me.try_become_detector().value());
    put_row("lumen_9_9", kNow);
    support::log::Capture capture;
    ASSERT_TRUE(me.release_detector());  // matches nothing, still gives the role up
    EXPECT_FALSE(me.is_detector());
    EXPECT_TRUE(
        capture.contains(Level::Info, "activity_store::coordinator", "Released detector role"));
  }
  // Checked after the block, so it also covers the destructor: neither the release nor the
  // destruction may delete a rival's row.
  EXPECT_EQ(row(), "lumen_9_9|" + std::to_string(kNow));
}

TEST_F(CoordinatorTest, DestructionReleasesTheRole) {
  {
    // Leaving the block must delete the row, so the next candidate can claim at once instead of
    // waiting for it to go stale.
    Coordinator me("hangar_1_1", db, AppKind::Hangar, clock);
    ASSERT_TRUE(me.try_become_detector().value());
  }
  EXPECT_EQ(row(), "");
}

TEST_F(CoordinatorTest, FailedReadIsReportedInsteadOfClaiming) {
  // The table vanishes while the connection is open, so the read itself fails. That must not be
  // taken for an empty table, which would mean the role is free.
  cli("DROP TABLE coordinator;");
  Coordinator me("hangar_1_1", db, AppKind::Hangar, clock);
  auto won = me.try_become_detector();
  ASSERT_FALSE(won);
  EXPECT_EQ(won.error().text(), "Database error: no such table: coordinator");
  EXPECT_FALSE(me.is_detector());

  // Now the table exists and has a holder, but its time is NULL, so no age can be worked out.
  cli("CREATE TABLE coordinator (key TEXT PRIMARY KEY, value TEXT, updated_at INTEGER);"
      "INSERT INTO coordinator VALUES ('detector', 'lumen_9_9', NULL);");
  won = me.try_become_detector();
  ASSERT_FALSE(won);  // an unreadable holder row is not a missing one
  EXPECT_EQ(won.error().kind(), StoreError::Kind::Database);
  // The holder's row is untouched: nothing was claimed on a guess.
  EXPECT_EQ(row(), "lumen_9_9|");
}

TEST_F(CoordinatorTest, InstanceIdNamesKindProcessAndTime) {
  // Ids use milliseconds, unlike the stamps in the table, which are in seconds.
  ManualSystemClock at{support::time::from_unix_millis(1'765'000'000'123)};
  EXPECT_EQ(make_instance_id(AppKind::Hangar, at),
            "hangar_" + std::to_string(::getpid()) + "_1765000000123");
}

#ifdef _WIN32
// Windows has no fork: the competitors are threads, each with a connection of its own (Windows
// file locks belong to a handle, so they contend as other processes' would). A winner keeps the
// role and its connection, as a process that leaves without releasing it.
int race_for_the_role(const std::filesystem::path& db_path, const DbOpenOptions& options, int n) {
  // Each thread arrives once its open has finished, failed or not. Arriving before the error check
  // matters: a thread that left early would keep the others waiting forever.
  std::latch start(n);
  std::atomic<int> winners{0}, errors{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      auto db = open_activity_db_at(db_path, ActivitySource::Hangar, options);
      start.arrive_and_wait();
      if (!db) {
        ++errors;
        return;
      }
      // Moved to the heap so that a winner's connection and coordinator outlive the thread.
      // Destroying the winner would delete its row and let a slower thread win as well.
      auto* kept = new Database(std::move(*db));
      auto* c = new Coordinator("hangar_" + std::to_string(i) + "_0", *kept, AppKind::Hangar);
      auto won = c->try_become_detector();
      if (!won) {
        ++errors;
      } else if (*won) {
        ++winners;
      } else {
        // The coordinator goes first because its destructor still uses the database.
        delete c;
        delete kept;
      }
    });
  }
  for (auto& t : threads) t.join();
  // An error gives -1, which can never pass for the expected single winner.
  return errors > 0 ? -1 : winners.load();
}
#else
// Forks `n` processes that each open the file and try once, all released at the same moment;
// returns how many won.
int race_for_the_role(const std::filesystem::path& db_path, const DbOpenOptions& options, int n) {
  // `go` carries the start signal to the children, `results` brings back one letter from each.
  int go[2];
  int results[2];
  if (::pipe(go) != 0 || ::pipe(results) != 0) return -1;
  std::vector<pid_t> children;
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      // Opened before waiting for the signal, so the time this takes does not spread out the
      // attempts.
      auto db = open_activity_db_at(db_path, ActivitySource::Hangar, options);
      char start = 0;
      (void)!::read(go[0], &start, 1);
      // Stays `e` if the open or the attempt fails; otherwise it becomes `w` for won or `l` for
      // lost.
      char verdict = 'e';
      if (db) {
        // Never deleted, and `_exit` runs no destructors, so a winner's row stays in place while
        // the others try.
        auto* c =
            new Coordinator("hangar_" + std::to_string(::getpid()) + "_0", *db, AppKind::Hangar);
        auto won = c->try_become_detector();
        if (won) verdict = *won ? 'w' : 'l';
        // The winner keeps the role: leave without releasing it.
      }
      (void)!::write(results[1], &verdict, 1);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(results[1]);
  // One byte per child: each reads exactly one, so six bytes release six children.
  std::string start(static_cast<std::size_t>(n), 'g');
  (void)!::write(go[1], start.data(), start.size());
  int winners = 0;
  for (int i = 0; i < n; ++i) {
    char verdict = 0;
    // The parent has closed its own writing end, so if the children die without answering, the
    // read ends instead of blocking.
    if (::read(results[0], &verdict, 1) != 1) return -1;
    if (verdict == 'w') ++winners;
    if (verdict == 'e') return -1;
  }
  // Reaps the children so none is left as a zombie or still running in the next round.
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  ::close(go[1]);
  ::close(results[0]);
  return winners;
}

#endif

TEST_F(CoordinatorTest, ProcessesRacingOnOneFileElectExactlyOne) {
  for (int round = 0; round < 3; ++round) {
    // The last winner left its fresh row behind; without this the next round would have no winner
    // at all.
    cli("DELETE FROM coordinator;");
    EXPECT_EQ(race_for_the_role(db_path(), options(), 6), 1) << "round " << round;
    EXPECT_EQ(cli("SELECT COUNT(*) FROM coordinator;"), "1");
  }
}

TEST_F(CoordinatorTest, KilledHolderIsTakenOverOnlyAfter15s) {
#ifdef _WIN32
  // A holder that vanishes without releasing: its coordinator is never destroyed.
  {
    auto child_db = open_activity_db_at(db_path(), ActivitySource::Hangar, options());
    ASSERT_TRUE(child_db);
    auto* kept = new Database(std::move(*child_db));
    // Static so that it outlives the block, like the coordinator that was given it.
    static ManualSystemClock child_clock{from_unix_seconds(kNow)};
    auto* c = new Coordinator("hangar_child_0", *kept, AppKind::Hangar, child_clock);
    ASSERT_TRUE(c->try_become_detector().value_or(false));
  }
#else
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto child_db = open_activity_db_at(db_path(), ActivitySource::Hangar, options());
    // Set to `kNow`, so the row's stamp is known exactly and the ages below can be computed.
    ManualSystemClock child_clock{from_unix_seconds(kNow)};
    char verdict = 'n';
    if (child_db) {
      auto* c = new Coordinator("hangar_child_0", *child_db, AppKind::Hangar, child_clock);
      if (c->try_become_detector().value_or(false)) verdict = 'y';
    }
    (void)!::write(ready[1], &verdict, 1);
    // Holds the role until killed. SIGKILL runs no destructors, so the row remains as after a real
    // crash.
    for (;;) ::pause();
  }
  char verdict = 0;
  // Waits until the child has claimed the role; killing it sooner could leave no row to take over.
  ASSERT_EQ(::read(ready[0], &verdict, 1), 1);
  ASSERT_EQ(verdict, 'y');
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);

#endif

  Coordinator me("hangar_1_1", db, AppKind::Hangar, clock);
  // Same boundary as above, now with a holder that is really gone: its death alone frees nothing,
  // and the row must first reach an age of 16 seconds.
  clock.set(from_unix_seconds(kNow + 15));
  EXPECT_FALSE(me.try_become_detector().value());
  clock.set(from_unix_seconds(kNow + 16));
  EXPECT_TRUE(me.try_become_detector().value());
  EXPECT_EQ(row(), "hangar_1_1|" + std::to_string(kNow + 16));
}

}  // namespace
}  // namespace activity_store::testing
