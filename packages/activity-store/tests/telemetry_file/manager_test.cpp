/*
 * Runs telemetry sessions through the manager's functions, with real files in a sandbox and rows
 * held in memory. A session is opened in the slot, pushes fill its buffer, a checkpoint copies
 * what is new to a journal, and a finished lap moves from the buffer into its own file plus a row.
 * Ending the session writes what is still buffered and closes it. The order matters: a push before
 * the first opening is an error, while a push to a session that is not open is dropped without
 * one.
 */
#include <algorithm>
#include <thread>

#include "activity_store/telemetry_file/container.hpp"
#include "activity_store/telemetry_file/telemetry_manager.hpp"
#include "test_support.hpp"

namespace activity_store {
namespace {

using namespace activity_store::testing;

// box_ comes before f_ because f_ is built from its path; destruction runs in reverse, so the slot
// is gone before its sandbox.
class Manager : public ::testing::Test {
 protected:
  Sandbox box_;
  SlotFixture f_{box_.path()};
};

TEST_F(Manager, EmptySlotAndUnopenedSessions) {
  auto push = push_sample(f_.slot, "s", sample(1, 0));
  ASSERT_FALSE(push);
  EXPECT_EQ(push.error().text(), "Invalid data: Telemetry manager not initialized");
  EXPECT_FALSE(flush_lap_file(f_.slot, f_.rows, "s", 1));
  EXPECT_FALSE(push_extended_sample(f_.slot, "s", extended(0.5f)));
  auto live = live_samples(f_.slot, "s", 10);
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->empty());
  auto ended = end_session_telemetry(f_.slot, f_.rows, "s");
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->empty());
  EXPECT_FALSE(fs::exists(f_.root));

  ASSERT_TRUE(init_session_telemetry(f_.slot, "s"));
  EXPECT_TRUE(fs::is_directory(f_.root));
  // With a manager in the slot, an unopened session is no longer an error: the sample is accepted
  // and dropped.
  EXPECT_TRUE(push_sample(f_.slot, "other", sample(1, 0)));
  EXPECT_TRUE(live_samples(f_.slot, "other", 10)->empty());
  auto none = flush_lap_file(f_.slot, f_.rows, "other", 1);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(Manager, PoisonedSlotIsReported) {
  ASSERT_TRUE(init_session_telemetry(f_.slot, "s"));
  std::thread([&] {
    try {
      // The guard is released while the exception unwinds, and that is what poisons the lock. The
      // catch keeps the exception inside the thread, where escaping would terminate the process.
      auto g = f_.slot.manager().lock();
      throw 1;
    } catch (int) {
    }
  }).join();
  auto r = push_sample(f_.slot, "s", sample(1, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Invalid data: Lock poisoned: poisoned lock: another task failed inside");
  // Reading fails here too, unlike on an empty slot: a poisoned lock must not look like a session
  // without samples.
  EXPECT_FALSE(live_samples(f_.slot, "s", 1));
}

// A ten-minute lap at 60 Hz is twice the buffer's size: all of it reaches the lap file.
TEST_F(Manager, ALapLongerThanTheBufferKeepsEverySample) {
  ASSERT_TRUE(init_session_telemetry(f_.slot, "s"));
  const std::size_t ten_minutes = 10 * 60 * 60;
  std::vector<TelemetrySample> lap;
  for (std::uint32_t i = 0; i < ten_minutes; ++i) lap.push_back(sample(1, float(i) / 60.0f, i));
  ASSERT_TRUE(push_samples(f_.slot, "s", std::span(lap).first(kMaxBufferedSamples)));
  // Half the lap is journaled before the rest arrives, so the count of journaled samples has to
  // survive the buffer growing past its cap.
  ASSERT_EQ(*flush_active_samples(f_.slot, "s"), kMaxBufferedSamples);
  ASSERT_TRUE(push_samples(f_.slot, "s", std::span(lap).subspan(kMaxBufferedSamples)));
  EXPECT_EQ(live_samples(f_.slot, "s", ten_minutes + 1)->size(), ten_minutes);
  EXPECT_EQ(*flush_active_samples(f_.slot, "s"), ten_minutes - kMaxBufferedSamples);
  auto row = flush_lap_file(f_.slot, f_.rows, "s", 1);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->sampleCount, static_cast<std::int32_t>(ten_minutes));
  EXPECT_TRUE(same(*read_lap_telemetry_at(f_.root, "s", 1), lap));
}

// Over the cap only samples of laps already in their files go, oldest first; at the hard limit
// the oldest go whatever they are, with a WARN. The journaled count follows the samples.
TEST(ManagerLimits, OnlyWrittenLapsYieldToTheCapAndTheHardLimitWarns) {
  Sandbox box;
  // Cap 100, hard limit 300: small enough to work out the drops by hand.
  SlotFixture f(box.path(), 100, 300);
  LogCapture logs;
  ASSERT_TRUE(init_session_telemetry(f.slot, "s"));
  ASSERT_TRUE(push_samples(f.slot, "s", lap_samples(1, 10, 0)));
  // Lap 1 counts as written from here on, which is what makes its later samples the first to go.
  ASSERT_TRUE(flush_lap_file(f.slot, f.rows, "s", 1));
  // Late samples of the written lap 1 mixed with lap 2, past the cap of 100.
  std::vector<TelemetrySample> mixed;
  // Every fourth sample belongs to lap 1: 30 of the 120, against 90 of lap 2. The first 100 hold
  // 25 and 75.
  for (std::uint32_t i = 0; i < 120; ++i) mixed.push_back(sample(i % 4 == 0 ? 1 : 2, i, i));
  ASSERT_TRUE(push_samples(f.slot, "s", std::span(mixed).first(100)));
  ASSERT_EQ(*flush_active_samples(f.slot, "s"), 100u);
  ASSERT_TRUE(push_samples(f.slot, "s", std::span(mixed).subspan(100)));
  auto live = *live_samples(f.slot, "s", 1000);
  // A push over the cap lets the ten oldest lap-1 samples go (twice here); lap 2 keeps all 90.
  EXPECT_EQ(std::count_if(live.begin(), live.end(), [](const auto& s) { return s.lap == 2; }), 90);
  EXPECT_EQ(std::count_if(live.begin(), live.end(), [](const auto& s) { return s.lap == 1; }), 10);
  EXPECT_TRUE(std::is_sorted(live.begin(), live.end(), [](const auto& a, const auto& b) {
    return a.replayFrame < b.replayFrame;
  }));
  // The 20 dropped samples had all been journaled, so the count falls from 100 to 80. With 100
  // samples in the buffer that leaves the 20 of the second push to write; a count left at 100
  // would have skipped them.
  EXPECT_EQ(*flush_active_samples(f.slot, "s"), 20u);
  EXPECT_FALSE(logs.has(support::log::Level::Warn, "reached"));

  // Lap 3 alone up to the hard limit of 300: the lap-1 samples go first, then the oldest tenth.
  for (std::uint32_t i = 0; live.size() < 300; ++i) {
    ASSERT_TRUE(push_sample(f.slot, "s", sample(3, 1000 + i, 1000 + i)));
    live = *live_samples(f.slot, "s", 1000);
  }
  EXPECT_EQ(std::count_if(live.begin(), live.end(), [](const auto& s) { return s.lap == 1; }), 0);
  // No written lap is left to give way, so this push at 300 takes the ten oldest of lap 2: 300 -
  // 10 + 1 = 291.
  ASSERT_TRUE(push_sample(f.slot, "s", sample(3, 5000, 5000)));
  live = *live_samples(f.slot, "s", 1000);
  EXPECT_EQ(live.size(), 291u);
  EXPECT_EQ(live.back().replayFrame, 5000u);
  EXPECT_TRUE(logs.has(support::log::Level::Warn,
                       "Telemetry buffer of session s reached 300 samples; dropped the oldest 10"));
}

TEST_F(Manager, LiveWindowIsTheNewestOldestFirst) {
  ASSERT_TRUE(init_session_telemetry(f_.slot, "s"));
  ASSERT_TRUE(push_samples(f_.slot, "s", lap_samples(1, 5)));
  EXPECT_TRUE(live_samples(f_.slot, "s", 0)->empty());
  auto two = *live_samples(f_.slot, "s", 2);
  ASSERT_EQ(two.size(), 2u);
  // Frames run from 100000 to 100004 here, so the newest two are 100003 and 100004, handed over in
  // that order.
  EXPECT_EQ(two[0].replayFrame, 100003u);
  EXPECT_EQ(live_samples(f_.slot, "s", 100)->size(), 5u);
}

TEST_F(Manager, FlushLapWritesOnlyThatLapAndItsRow) {
  ASSERT_TRUE(init_session_telemetry(f_.slot, "s"));
  const auto lap2 = lap_samples(2, 10, 0);
  const auto lap3 = lap_samples(3, 20, 10);
  const auto lap4 = lap_samples(4, 5, 30);
  ASSERT_TRUE(push_samples(f_.slot, "s", lap2));
  ASSERT_TRUE(push_samples(f_.slot, "s", lap3));
  ASSERT_TRUE(push_samples(f_.slot, "s", lap4));
  // The middle lap is taken, so samples must be picked by lap number and not from one end of the
  // buffer.
  auto row = flush_lap_file(f_.slot, f_.rows, "s", 3);
  ASSERT_TRUE(row) << row.error().text();
  ASSERT_TRUE(*row);
  EXPECT_EQ((*row)->id, "tf_s_3");
  EXPECT_EQ((*row)->filePath, "s/lap_003.bin");
  EXPECT_EQ((*row)->sampleCount, 20);
  EXPECT_EQ((*row)->startTime, static_cast<double>(lap3.front().sessionTime));
  EXPECT_EQ((*row)->endTime, static_cast<double>(lap3.back().sessionTime));
  // The helper numbers frames as lap * 100000 + index: lap 3 with 20 samples covers 300000 to
  // 300019.
  EXPECT_EQ((*row)->startFrame, 300000);
  EXPECT_EQ((*row)->endFrame, 300019);
  EXPECT_EQ((*row)->source, ActivitySource::Hangar);
  // The fixture's time stands still at Unix second 1718000000, which is this instant in UTC; the
  // names of incomplete lap files carry the same number.
  EXPECT_EQ((*row)->createdAt, "2024-06-10T06:13:20+00:00");
  EXPECT_EQ((*row)->fileSize,
            static_cast<std::int64_t>(fs::file_size(f_.folder("s") / "lap_003.bin")));
  EXPECT_EQ(f_.rows.rows_.size(), 1u);
  EXPECT_TRUE(same(*read_lap_telemetry_at(f_.root, "s", 3), lap3));

  auto rest = *live_samples(f_.slot, "s", 100);
  std::vector<TelemetrySample> expected = lap2;
  expected.insert(expected.end(), lap4.begin(), lap4.end());
  EXPECT_TRUE(same(rest, expected));

  // No sample of lap 9: nothing written, and out-of-range laps match nothing.
  for (std::int32_t lap : {9, -1, 65536 + 2}) {
    // 65538 cut to 16 bits would be 2, and lap 2 is still buffered, so a narrowed comparison would
    // write the wrong lap.
    auto nothing = flush_lap_file(f_.slot, f_.rows, "s", lap);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
  }
  EXPECT_EQ(live_samples(f_.slot, "s", 100)->size(), 15u);
  auto missing = read_lap_telemetry_at(f_.root, "s", 9);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), StoreError::Kind::NotFound);
}

TEST_F(Manager, FlushLapKeepsCountedOnlyWhatTheJournalHolds) {
  ASSERT_TRUE(init_session_telemetry(f_.slot, "s"));
  ASSERT_TRUE(push_samples(f_.slot, "s", lap_samples(1, 10)));
  ASSERT_EQ(*flush_active_samples(f_.slot, "s"), 10u);
  // Pushed after the checkpoint: lap 1's end and lap 2's start.
  ASSERT_TRUE(push_samples(f_.slot, "s", lap_samples(1, 3, 50)));
  ASSERT_TRUE(push_samples(f_.slot, "s", lap_samples(2, 4, 60)));
  // Lap 1 leaves with 13 samples, 10 of them journaled, so the journaled count has to drop by 10
  // to zero. Counting lap 2's samples as journaled would lose them if the process died.
  ASSERT_TRUE(*flush_lap_file(f_.slot, f_.rows, "s", 1));
  // Lap 2's four samples were never journaled and must reach the journal now.
  EXPECT_EQ(*flush_active_samples(f_.slot, "s"), 4u);
}

TEST_F(Manager, RowWriteFailureKeepsTheFile) {
  ASSERT_TRUE(init_session_telemetry(f_.slot, "s"));
  ASSERT_TRUE(push_samples(f_.slot, "s", lap_samples(5, 3)));
  f_.rows.fail_at_ = 1;
  auto r = flush_lap_file(f_.slot, f_.rows, "s", 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Database error: disk I/O error");
  // The file is written before its row, and a failed row does not undo it.
  EXPECT_TRUE(fs::exists(f_.folder("s") / "lap_005.bin"));
}

TEST_F(Manager, StandingsKeepTheFirstDriverPerCarAndReopeningResets) {
  ASSERT_TRUE(init_session_telemetry(f_.slot, "s"));
  StandingsDriver a = driver(1, "A");
  StandingsDriver a2 = driver(1, "A2");
  StandingsDriver b = driver(2, "B");
  ASSERT_TRUE(push_standings(f_.slot, "s", std::vector{a}, snapshot(1.0f)));
  // a2 has the same car as a: its name is ignored, b is added, and the snapshot is kept.
  ASSERT_TRUE(push_standings(f_.slot, "s", std::vector{a2, b}, snapshot(2.0f)));
  ASSERT_TRUE(push_samples(f_.slot, "s", lap_samples(1, 3)));
  ASSERT_TRUE(push_extended_sample(f_.slot, "s", extended(0.5f)));
  ASSERT_TRUE(end_session_telemetry(f_.slot, f_.rows, "s"));
  auto data = read_standings_file_at(f_.root, "s");
  ASSERT_TRUE(data && *data);
  ASSERT_EQ((*data)->drivers.size(), 2u);
  EXPECT_EQ((*data)->drivers[0].name, "A");
  EXPECT_EQ((*data)->snapshots.size(), 2u);

  ASSERT_TRUE(init_session_telemetry(f_.slot, "t"));
  ASSERT_TRUE(push_samples(f_.slot, "t", lap_samples(1, 3)));
  ASSERT_TRUE(flush_active_samples(f_.slot, "t"));
  // The second opening of t replaces the session: neither its buffer nor its journaled count
  // carries over.
  ASSERT_TRUE(init_session_telemetry(f_.slot, "t"));
  EXPECT_TRUE(live_samples(f_.slot, "t", 10)->empty());
  EXPECT_EQ(*flush_active_samples(f_.slot, "t"), 0u);
}

TEST_F(Manager, SessionEndWritesIncompleteLapsWithTheHandlesSource) {
  ASSERT_TRUE(init_session_telemetry(f_.slot, "s"));
  ASSERT_TRUE(push_samples(f_.slot, "s", lap_samples(5, 4)));
  ASSERT_TRUE(push_samples(f_.slot, "s", lap_samples(6, 2, 10)));
  ASSERT_TRUE(push_extended_sample(f_.slot, "s", extended(1.0f)));
  StandingsDriver d = driver(3, "D");
  ASSERT_TRUE(push_standings(f_.slot, "s", std::vector{d}, snapshot(0)));

  // The checkpoints put both journals on disk, so that their absence after the end proves removal.
  ASSERT_TRUE(flush_active_samples(f_.slot, "s"));
  ASSERT_TRUE(flush_active_extended(f_.slot, "s"));
  auto rows = end_session_telemetry(f_.slot, f_.rows, "s");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u);
  const std::string t = "1718000000";
  EXPECT_EQ((*rows)[0].id, "tf_s_incomplete_5_" + t);
  EXPECT_EQ((*rows)[0].filePath, "s/incomplete_lap5_" + t + ".bin");
  EXPECT_EQ((*rows)[1].id, "tf_s_incomplete_6_" + t);
  for (const auto& row : *rows) EXPECT_EQ(row.source, ActivitySource::Hangar);
  EXPECT_EQ(f_.rows.rows_.size(), 2u);
  EXPECT_TRUE(same(*read_telemetry_file(f_.folder("s") / ("incomplete_lap6_" + t + ".bin")),
                   lap_samples(6, 2, 10)));
  EXPECT_TRUE(fs::exists(f_.folder("s") / "extended.bin"));
  EXPECT_TRUE(fs::exists(f_.folder("s") / "standings.bin"));
  EXPECT_FALSE(fs::exists(f_.folder("s") / "_active_s.bin"));
  EXPECT_FALSE(fs::exists(f_.folder("s") / "_active_extended_s.bin"));
  // The session is closed: the sample is accepted but dropped, so a second end finds nothing to
  // write.
  EXPECT_TRUE(push_sample(f_.slot, "s", sample(1, 0)));
  EXPECT_TRUE(end_session_telemetry(f_.slot, f_.rows, "s")->empty());
}

TEST_F(Manager, SessionEndStopsAtTheFirstRowFailure) {
  ASSERT_TRUE(init_session_telemetry(f_.slot, "s"));
  for (std::uint16_t lap : {1, 2, 3}) ASSERT_TRUE(push_samples(f_.slot, "s", lap_samples(lap, 2)));
  ASSERT_TRUE(push_extended_sample(f_.slot, "s", extended(0.5f)));
  ASSERT_TRUE(flush_active_samples(f_.slot, "s"));
  f_.rows.fail_at_ = 2;
  auto r = end_session_telemetry(f_.slot, f_.rows, "s");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StoreError::Kind::Database);
  EXPECT_EQ(f_.rows.rows_.size(), 1u);
  // The three lap files are written before the row failure ends the work, so they are on disk
  // although one row exists.
  for (int lap : {1, 2, 3}) {
    EXPECT_TRUE(
        fs::exists(f_.folder("s") / ("incomplete_lap" + std::to_string(lap) + "_1718000000.bin")));
  }
  // Extended data comes after the rows, so the failure leaves it unwritten, while the samples
  // journal stays for recovery.
  EXPECT_FALSE(fs::exists(f_.folder("s") / "extended.bin"));
  EXPECT_TRUE(fs::exists(f_.folder("s") / "_active_s.bin"));
}

TEST_F(Manager, SessionEndThatCannotWriteKeepsTheSamples) {
  ASSERT_TRUE(init_session_telemetry(f_.slot, "s"));
  ASSERT_TRUE(push_samples(f_.slot, "s", lap_samples(4, 3)));
  // A folder under the exact name of the target file makes the write fail; the fixed time makes
  // that name predictable.
  fs::create_directories(f_.folder("s") / "incomplete_lap4_1718000000.bin");
  ASSERT_FALSE(end_session_telemetry(f_.slot, f_.rows, "s"));
  EXPECT_EQ(live_samples(f_.slot, "s", 10)->size(), 3u);
  fs::remove(f_.folder("s") / "incomplete_lap4_1718000000.bin");
  auto again = end_session_telemetry(f_.slot, f_.rows, "s");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->size(), 1u);
}

}  // namespace
}  // namespace activity_store
