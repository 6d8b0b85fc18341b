// Lap rows, lap statistics, the cloud bookkeeping and telemetry-file rows.
#include <cmath>
#include <fstream>
#include <stdexcept>

#include "activity_store/db/database.hpp"
#include "db_test_support.hpp"

namespace activity_store::testing {
namespace {

// Opens the database while the fixture is constructed, after the base class has made the temporary
// folder, and closes it before that folder is removed. Laps have a foreign key to their session,
// so SetUp stores "s1" first; without it each lap insert here would be refused.
class LapsTest : public DbTest {
 protected:
  void SetUp() override { ASSERT_TRUE(db.upsert_session(make_session("s1"))); }
  Database db = open();
};

// A second upsert for the same session and lap number rewrites the row in place. The id, the first
// replay frame, the creation time and the cloud columns come from the first write; the other
// fields come from the second.
TEST_F(LapsTest, UpsertKeepsIdFirstFrameCreationAndCloudColumns) {
  LapTime first = make_lap("s1", 3, 90.5);
  first.replayFrameStart = 100;
  first.replayFrameEnd = 200;
  ASSERT_TRUE(db.upsert_lap(first));
  ASSERT_TRUE(db.set_lap_blob_url("s1", 3, "https://blob/3"));
  ASSERT_TRUE(db.mark_lap_synced("s1", 3));
  const std::string created = cli("SELECT created_at FROM lap_times;");

  // Sets the optional fields to values of their own, so a column left out of the update shows up
  // when whole records are compared below.
  LapTime second = make_lap("s1", 3, 89.25);
  second.id = "another id";
  second.replayFrameStart = 111;
  second.replayFrameEnd = 222;
  second.sector1 = 30.0;
  second.isValid = false;
  second.pitted = true;
  second.isOutLap = true;
  second.incidentCount = 4;
  second.position = 2;
  second.classPosition = 1;
  second.fuelAtStart = 55.5;
  second.tireCompound = "soft";
  second.flags = "yellow";
  second.completedAt = "2026-12-01T10:05:00+00:00";
  second.metadata = R"({"k":1})";
  ASSERT_TRUE(db.upsert_lap(second));

  auto laps = db.get_laps("s1");
  ASSERT_TRUE(laps);
  ASSERT_EQ(laps->size(), 1u);
  // The stored row should be the second lap with just two fields of the first: its id and its
  // start frame 100 instead of 111. The end frame does move, from 200 to 222.
  LapTime expected = second;
  expected.id = first.id;
  expected.replayFrameStart = 100;
  EXPECT_EQ(laps->front(), expected);
  EXPECT_EQ(cli("SELECT created_at, cloud_synced, cloud_blob_url FROM lap_times;"),
            created + "|1|https://blob/3");
  auto unsynced = db.get_unsynced_laps("s1");
  ASSERT_TRUE(unsynced);
  EXPECT_TRUE(unsynced->empty());  // still synced after the rewrite
}

// The upsert merges on session and lap number alone. Lap 2 carrying the id "s1_lap_1" meets no row
// with its own number, so it is an insert that breaks the uniqueness of the id, and the caller
// gets the error instead of an overwritten lap 1.
TEST_F(LapsTest, IdOfAnotherLapIsRefused) {
  ASSERT_TRUE(db.upsert_lap(make_lap("s1", 1)));
  LapTime clash = make_lap("s1", 2);
  clash.id = make_lap("s1", 1).id;
  auto r = db.upsert_lap(clash);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Database error: UNIQUE constraint failed: lap_times.id");
}

TEST_F(LapsTest, ListIsByLapNumberAndSkipsUnreadableRows) {
  // Stored out of order, so the ascending result must come from the query and not from the order
  // of insertion.
  for (int n : {3, 1, 2}) ASSERT_TRUE(db.upsert_lap(make_lap("s1", n)));
  // 4294967296 is 2^32 and does not fit the 32-bit lap number. SQLite stores it without complaint,
  // and the listing drops that row while still returning the other three.
  cli("INSERT INTO lap_times (id, session_id, lap_number) VALUES ('huge', 's1', 4294967296);");
  auto laps = db.get_laps("s1");
  ASSERT_TRUE(laps);
  std::vector<std::int32_t> numbers;
  for (const auto& l : *laps) numbers.push_back(l.lapNumber);
  EXPECT_EQ(numbers, (std::vector<std::int32_t>{1, 2, 3}));
}

// With no laps the counts are zero and each figure is empty, not an error. The JSON form keeps the
// empty figures as explicit nulls, so a reader finds the same keys with or without laps.
TEST_F(LapsTest, StatsOfAnEmptySession) {
  auto stats = db.get_lap_stats("s1");
  ASSERT_TRUE(stats);
  LapStats expected;
  expected.session_id = "s1";
  EXPECT_EQ(*stats, expected);
  EXPECT_EQ(support::json::to_json(*stats),
            R"({"sessionId":"s1","totalLaps":0,"validLaps":0,"bestLapTime":null,)"
            R"("bestLapNumber":null,"averageLapTime":null,"bestSector1":null,"bestSector2":null,)"
            R"("bestSector3":null,"theoreticalBest":null,"consistency":null})");
}

// Lap 4 is invalid and faster than the rest everywhere, so it would win each best value if
// validity were ignored. Lap 5 is valid but has no times: it counts as a lap and must not disturb
// the average or the spread.
TEST_F(LapsTest, StatsOverValidTimedLaps) {
  struct L {
    std::int32_t n;
    std::optional<double> time;
    bool valid;
    std::optional<double> s1, s2, s3;
  };
  for (const L& l : {L{1, 92.0, true, 30.0, 31.0, 31.0}, L{2, 90.0, true, 29.5, 30.5, 30.0},
                     L{3, 91.0, true, 29.0, 31.5, 30.5}, L{4, 80.0, false, 20.0, 20.0, 20.0},
                     L{5, std::nullopt, true, std::nullopt, std::nullopt, std::nullopt}}) {
    LapTime lap = make_lap("s1", l.n, l.time);
    lap.isValid = l.valid;
    lap.sector1 = l.s1;
    lap.sector2 = l.s2;
    lap.sector3 = l.s3;
    ASSERT_TRUE(db.upsert_lap(lap));
  }
  auto stats = db.get_lap_stats("s1");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->total_laps, 5);
  EXPECT_EQ(stats->valid_laps, 4);
  EXPECT_EQ(stats->best_lap_time, 90.0);
  EXPECT_EQ(stats->best_lap_number, 2);
  // Only laps 1 to 3 enter: (92 + 90 + 91) / 3 = 91. Lap 4 would pull the average down to 88.25.
  EXPECT_DOUBLE_EQ(stats->average_lap_time.value_or(0), 91.0);
  EXPECT_EQ(stats->best_sector1, 29.0);
  EXPECT_EQ(stats->best_sector2, 30.5);
  EXPECT_EQ(stats->best_sector3, 30.0);
  // The best sectors may come from different laps: 29.0 from lap 3, then 30.5 and 30.0 from lap 2.
  // Their sum of 89.5 is below the best real lap of 90.0.
  EXPECT_EQ(stats->theoretical_best, 29.0 + 30.5 + 30.0);
  ASSERT_TRUE(stats->consistency);
  // Consistency is the population standard deviation. The distances from 91 are 1, -1 and 0, so
  // the squares add up to 2 and are divided by 3 laps, giving about 0.816; dividing by 2, as for a
  // sample, would give 1.
  EXPECT_NEAR(*stats->consistency, std::sqrt(2.0 / 3.0), 1e-12);
}

// Two timed laps are enough for a best and an average but not for a spread. The laps carry no
// sector times either, so the theoretical best stays empty instead of being a sum of zeros.
TEST_F(LapsTest, ConsistencyNeedsThreeValidLaps) {
  ASSERT_TRUE(db.upsert_lap(make_lap("s1", 1, 90.0)));
  ASSERT_TRUE(db.upsert_lap(make_lap("s1", 2, 91.0)));
  auto stats = db.get_lap_stats("s1");
  ASSERT_TRUE(stats);
  EXPECT_TRUE(stats->best_lap_time && stats->average_lap_time);
  EXPECT_FALSE(stats->consistency);
  EXPECT_FALSE(stats->best_sector1);
  EXPECT_FALSE(stats->theoretical_best);
}

TEST_F(LapsTest, StatsFailWhenTheTableIsBroken) {
  // The table is dropped through another connection after the handle was opened, so the handle
  // meets the change in its next query. It has to report that, not return the statistics of an
  // empty session.
  cli("PRAGMA foreign_keys = OFF; DROP TABLE lap_times;");
  auto stats = db.get_lap_stats("s1");
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().text(), "Database error: no such table: lap_times");
}

// Laps are left out by two checks: a text filter in the query, then a parse of the metadata for
// what the filter lets through. Only an object whose "incomplete" is true counts as incomplete;
// false, an array and text that is not JSON leave the lap listed. Case 4 rests on the text filter
// alone, since TRUE in capitals is not valid JSON.
TEST_F(LapsTest, UnsyncedLapsLeaveOutSyncedAndIncompleteOnes) {
  struct Case {
    std::int32_t number;
    std::optional<std::string> metadata;
    bool synced;
    bool listed;
  };
  const std::vector<Case> cases{
      {1, std::nullopt, false, true},
      {2, R"({"incomplete":true})", false, false},
      {3, R"({"incomplete": true})", false, false},  // passes the text filter, not the parse
      {4, R"({"INCOMPLETE":TRUE})", false, false},   // LIKE ignores ASCII case
      {5, R"({"incomplete":false})", false, true},
      {6, R"(["incomplete", true])", false, true},
      {7, R"(not json "incomplete": true)", false, true},
      {8, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    LapTime lap = make_lap("s1", c.number);
    lap.metadata = c.metadata;
    ASSERT_TRUE(db.upsert_lap(lap));
    if (c.synced) {
      ASSERT_TRUE(db.mark_lap_synced("s1", c.number));
    }
  }
  auto laps = db.get_unsynced_laps("s1");
  ASSERT_TRUE(laps);
  std::vector<std::int32_t> listed;
  for (const auto& l : *laps) listed.push_back(l.lapNumber);
  std::vector<std::int32_t> expected;
  for (const auto& c : cases) {
    if (c.listed) expected.push_back(c.number);
  }
  // Compares order as well as content: 1, 5, 6, 7.
  EXPECT_EQ(listed, expected);
}

// Absent values read as an empty optional inside a successful result, and so do values of a
// session or lap that does not exist. Calling value() on a failed result throws, so a database
// error still fails the test.
TEST_F(LapsTest, CloudBookkeeping) {
  ASSERT_TRUE(db.upsert_lap(make_lap("s1", 1)));
  auto none = db.get_session_cloud_id("s1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(db.set_session_cloud_id("s1", "cloud-42"));
  EXPECT_EQ(db.get_session_cloud_id("s1").value(), "cloud-42");
  ASSERT_TRUE(db.clear_session_cloud_id("s1"));
  EXPECT_FALSE(db.get_session_cloud_id("s1").value());
  EXPECT_FALSE(db.get_session_cloud_id("missing").value());

  ASSERT_TRUE(db.set_lap_blob_url("s1", 1, ""));
  EXPECT_FALSE(db.get_lap_blob_url("s1", 1).value());  // empty text counts as none
  ASSERT_TRUE(db.set_lap_blob_url("s1", 1, "https://b/1"));
  EXPECT_EQ(db.get_lap_blob_url("s1", 1).value(), "https://b/1");
  ASSERT_TRUE(db.clear_session_blob_urls("s1"));
  EXPECT_FALSE(db.get_lap_blob_url("s1", 1).value());
  EXPECT_FALSE(db.get_lap_blob_url("s1", 99).value());

  ASSERT_TRUE(db.mark_lap_synced("s1", 99));  // no such lap: nothing changes
  EXPECT_EQ(cli("SELECT COUNT(*) FROM lap_times WHERE cloud_synced = 1;"), "0");
}

// Moving a session to a new cloud copy: the laps' marks and the binding change together, the
// former copy stays known until it is deleted, and the session's bookkeeping goes with it.
TEST_F(LapsTest, CloudCopiesAreRetiredAndAdoptedInOneStep) {
  ASSERT_TRUE(db.upsert_session(make_session("s1")));
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(db.upsert_lap(make_lap("s1", n)));
  ASSERT_TRUE(db.set_session_cloud_id("s1", "copy-a"));
  ASSERT_TRUE(db.mark_lap_synced("s1", 1));
  ASSERT_TRUE(db.mark_lap_synced("s1", 3));
  ASSERT_TRUE(db.set_lap_blob_url("s1", 2, "https://b/2"));

  // Retiring returns the numbers of the laps that were marked synced, here 1 and 3. It also clears
  // the binding, those marks and the blob URLs, so all three laps wait for upload again.
  EXPECT_EQ(db.retire_session_cloud_copy("s1").value(), (std::vector<std::int32_t>{1, 3}));
  EXPECT_FALSE(db.get_session_cloud_id("s1").value());
  EXPECT_EQ(db.get_unsynced_laps("s1").value().size(), 3u);
  EXPECT_FALSE(db.get_lap_blob_url("s1", 2).value());
  EXPECT_EQ(db.retired_cloud_ids("s1").value(), std::vector<std::string>{"copy-a"});
  // Unbound: nothing more to retire.
  EXPECT_TRUE(db.retire_session_cloud_copy("s1").value().empty());
  EXPECT_EQ(db.retired_cloud_ids("s1").value(), std::vector<std::string>{"copy-a"});

  // A complete copy taken: bound, every lap synced, the one it replaces retired.
  ASSERT_TRUE(db.set_session_cloud_id("s1", "copy-b"));
  // The copy to adopt is put on the retired list first, so adopting it must also take it off.
  // Otherwise the list below would hold copy-c, the copy now in use, among those still to be
  // deleted.
  ASSERT_TRUE(db.add_retired_cloud_id("s1", "copy-c"));
  ASSERT_TRUE(db.adopt_complete_cloud_copy("s1", "copy-c"));
  EXPECT_EQ(db.get_session_cloud_id("s1").value(), "copy-c");
  EXPECT_TRUE(db.get_unsynced_laps("s1").value().empty());
  EXPECT_EQ(db.retired_cloud_ids("s1").value(), (std::vector<std::string>{"copy-a", "copy-b"}));
  ASSERT_TRUE(db.forget_retired_cloud_id("s1", "copy-a"));
  EXPECT_EQ(db.retired_cloud_ids("s1").value(), std::vector<std::string>{"copy-b"});

  ASSERT_TRUE(db.set_cloud_sync_pending("s1", true));
  ASSERT_TRUE(db.set_cloud_sync_pending("gone", true));  // no such session: not listed
  EXPECT_EQ(db.pending_cloud_syncs().value(), std::vector<std::string>{"s1"});
  // Deleting the session must take its retired copies and its pending mark along, as both are kept
  // in tables of their own.
  ASSERT_TRUE(db.delete_session_cascade("s1"));
  EXPECT_TRUE(db.retired_cloud_ids("s1").value().empty());
  EXPECT_EQ(cli("SELECT COUNT(*) FROM pending_cloud_syncs WHERE session_id = 's1';"), "0");
}

class TelemetryRowsTest : public LapsTest {};

// Rows for one lap of a session merge like laps do: the id, the source and the creation time stay
// with the first write, the file's details follow the second.
TEST_F(TelemetryRowsTest, UpsertByLapKeepsIdSourceAndCreation) {
  TelemetryFileRecord first = make_file_row("s1", 4);
  ASSERT_TRUE(db.upsert_telemetry_file(first));
  const std::string created = cli("SELECT created_at FROM telemetry_files;");
  TelemetryFileRecord second = first;
  second.id = "tf_other";
  second.source = ActivitySource::Import;
  second.filePath = "s1/lap_004.bin";
  second.fileSize = 5000;
  second.sampleCount = 600;
  second.startTime = 10.0;
  second.endTime = 99.5;
  second.startFrame = 1;
  second.endFrame = 2;
  ASSERT_TRUE(db.upsert_telemetry_file(second));
  auto rows = db.list_telemetry_files("s1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  TelemetryFileRecord expected = second;
  expected.id = first.id;
  expected.source = first.source;
  expected.createdAt = created;
  EXPECT_EQ(rows->front(), expected);
}

// A row for the whole session has a NULL lap, and SQLite treats NULLs as distinct in a unique
// constraint. Two such rows can therefore stand side by side, and just a repeated id is refused.
TEST_F(TelemetryRowsTest, WholeSessionRowsNeverConflictAndListFirst) {
  for (int lap : {3, 1, 2}) ASSERT_TRUE(db.upsert_telemetry_file(make_file_row("s1", lap)));
  TelemetryFileRecord whole = make_file_row("s1", std::nullopt);
  ASSERT_TRUE(db.upsert_telemetry_file(whole));
  whole.id = "tf_whole_2";
  ASSERT_TRUE(db.upsert_telemetry_file(whole));
  auto same_id = db.upsert_telemetry_file(whole);
  ASSERT_FALSE(same_id);
  EXPECT_EQ(same_id.error().text(), "Database error: UNIQUE constraint failed: telemetry_files.id");

  // A row without a creation time is left out of the listing, so lap 9 is missing from the
  // expected laps below.
  cli("INSERT INTO telemetry_files (id, session_id, lap, file_path, file_size, sample_count, "
      "start_time, end_time, source, created_at) VALUES ('undated', 's1', 9, 'p', 1, 1, 0, 0, "
      "'hangar', NULL);");
  auto rows = db.list_telemetry_files("s1");
  ASSERT_TRUE(rows);
  std::vector<std::optional<std::int32_t>> laps;
  for (const auto& r : *rows) laps.push_back(r.lap);
  // SQLite sorts NULL before numbers, which puts the two whole-session rows first.
  EXPECT_EQ(laps, (std::vector<std::optional<std::int32_t>>{std::nullopt, std::nullopt, 1, 2, 3}));
}

// With 30 days kept, the row of 31 days goes and the one of 29 days stays. The row without a date
// stays too, because comparing NULL with the limit is not true.
TEST_F(TelemetryRowsTest, RetentionRemovesRowsOlderThanTheDaysKept) {
  for (int lap : {1, 2, 3}) ASSERT_TRUE(db.upsert_telemetry_file(make_file_row("s1", lap)));
  cli("UPDATE telemetry_files SET created_at = datetime('now', '-31 days') WHERE lap = 1;"
      "UPDATE telemetry_files SET created_at = datetime('now', '-29 days') WHERE lap = 2;"
      "UPDATE telemetry_files SET created_at = NULL WHERE lap = 3;");
  ASSERT_TRUE(db.delete_old_telemetry_rows(30));
  EXPECT_EQ(cli("SELECT group_concat(lap) FROM (SELECT lap FROM telemetry_files ORDER BY lap);"),
            "2,3");
}

TEST_F(TelemetryRowsTest, TheHandleServesTheTelemetryModuleThroughItsRowInterface) {
  // Access through a const reference to the interface must be enough to write a row, since this is
  // the view that the telemetry code gets.
  const TelemetryFileRows& rows = db;
  EXPECT_EQ(rows.source(), ActivitySource::Hangar);
  ASSERT_TRUE(rows.upsert_telemetry_file(make_file_row("s1", 1)));
  EXPECT_EQ(cli("SELECT id FROM telemetry_files;"), "tf_s1_1");
}

}  // namespace
}  // namespace activity_store::testing

namespace activity_store::testing {
namespace {

class DamagedFileTest : public DbTest {};

// A read error halfway through a listing must not look like the end of the rows. The test fills a
// table over many pages, overwrites one in the middle and expects an error instead of the laps
// read before it.
TEST_F(DamagedFileTest, ListThatBreaksWhileSteppingIsAnErrorNotAShortList) {
  {
    // The handle is closed before the damage is done. Closing the last connection moves the
    // write-ahead log into the main file, so the bytes overwritten later are the ones that the
    // next handle reads.
    Database db = open();
    RaceSession s = make_session("s1");
    // An ended session gives the boot repair nothing to do. An open one would make the second open
    // look up its laps in the damaged table.
    s.endedAt = "2026-12-01T11:00:00+00:00";
    ASSERT_TRUE(db.upsert_session(s));
    for (int n = 1; n <= 200; ++n) {
      LapTime lap = make_lap("s1", n, 90.0);
      // About 1500 bytes per lap make some 300 kB for 200 laps, enough to spread the table over
      // many leaf pages.
      lap.metadata = std::string(1500, 'm');
      ASSERT_TRUE(db.upsert_lap(lap));
    }
  }
  // Damage one leaf page of lap_times in the middle of the table.
  const std::string pages =
      cli("SELECT pageno FROM dbstat WHERE name = 'lap_times' AND pagetype = 'leaf' ORDER BY "
          "pageno;");
  std::vector<long> leaves;
  // One page number per line. The last line has no newline, so find gives npos and substr takes
  // the rest of the text.
  for (std::size_t pos = 0; pos < pages.size();) {
    std::size_t end = pages.find('\n', pos);
    leaves.push_back(std::stol(pages.substr(pos, end - pos)));
    pos = end == std::string::npos ? pages.size() : end + 1;
  }
  // Makes sure that the middle leaf has readable ones before it; with very few pages the listing
  // might fail on its first row.
  ASSERT_GT(leaves.size(), 10u);
  const long page_size = std::stol(cli("PRAGMA page_size;"));
  {
    std::fstream file(db_path(), std::ios::in | std::ios::out | std::ios::binary);
    // SQLite numbers pages from 1, so page n starts at (n - 1) * page_size: page 3 of 4096 bytes
    // starts at 8192.
    file.seekp((leaves[leaves.size() / 2] - 1) * page_size);
    const std::string garbage(static_cast<std::size_t>(page_size), '\xA5');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }

  Database db = open();
  auto laps = db.get_laps("s1");
  // The message is evaluated only when the assertion fails, that is when laps holds a value, so
  // reading its size is valid there.
  ASSERT_FALSE(laps) << "got " << laps->size() << " of 200 laps as if that were all";
  EXPECT_EQ(laps.error().kind(), StoreError::Kind::Database);
  EXPECT_NE(laps.error().text().find("malformed"), std::string::npos) << laps.error().text();
}

TEST_F(DamagedFileTest, PoisonedConnectionLockIsReportedNotUsed) {
  Database db = open();
  try {
    // The guard is released while the exception unwinds this block, and that is what poisons the
    // lock.
    auto guard = db.lock();
    ASSERT_TRUE(guard);
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  // Even a plain read is refused from then on, with an error and not an exception.
  auto got = db.get_session("s1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "Invalid data: Lock poisoned: poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace activity_store::testing
