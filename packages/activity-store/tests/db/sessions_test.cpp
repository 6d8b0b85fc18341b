// Session rows: upsert semantics, read-back of stored codes, listing, closing and deleting.
#include <fstream>

#include "activity_store/db/database.hpp"
#include "db_test_support.hpp"

namespace activity_store::testing {
namespace {

class SessionsTest : public DbTest {
 protected:
  // Opened as a member initializer, after the DbTest base is built, so derived fixtures can
  // already use it in their SetUp.
  Database db = open();
};

// Writes the same id twice with different values. The start time, source and creation time of the
// first write survive; the other columns checked take the second write's value, and one it leaves
// unset becomes NULL instead of keeping the old value.
TEST_F(SessionsTest, UpsertKeepsIdentityColumnsAndReplacesTheRest) {
  RaceSession first = make_session("s1");
  first.carName = "Porsche 963";
  first.endedAt = "2026-12-01T11:00:00+00:00";
  first.trackLength = 7004.0;
  first.metadata = R"({"a":1})";
  ASSERT_TRUE(db.upsert_session(first));
  // Taken from the table, so the later check compares against what was really stored by the first
  // write.
  const std::string created = cli("SELECT created_at FROM sessions WHERE id = 's1';");

  RaceSession second = make_session("s1", ActivitySource::Import);
  // This start time, the creation time below and the Import source are passed in order to be
  // ignored by the update.
  second.startedAt = "2030-01-01T00:00:00+00:00";
  second.createdAt = "1999-01-01 00:00:00";
  second.sim = Simulator::IRacing;
  second.trackName = "Monza";
  second.trackDisplayName = "Autodromo Nazionale Monza";
  ASSERT_TRUE(db.upsert_session(second));

  auto got = db.get_session("s1");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  const RaceSession& s = **got;
  EXPECT_EQ(s.startedAt, first.startedAt);
  EXPECT_EQ(s.source, ActivitySource::Hangar);
  EXPECT_EQ(s.createdAt, created);
  EXPECT_EQ(s.sim, Simulator::IRacing);
  EXPECT_EQ(s.trackName, "Monza");
  EXPECT_EQ(s.trackDisplayName, "Autodromo Nazionale Monza");
  EXPECT_EQ(s.carName, std::nullopt);  // absent in the second write: NULL
  EXPECT_EQ(s.endedAt, std::nullopt);  // reopened
  EXPECT_EQ(s.trackLength, std::nullopt);
  EXPECT_EQ(s.metadata, std::nullopt);
  EXPECT_EQ(cli("SELECT COUNT(*) FROM sessions;"), "1");
}

TEST_F(SessionsTest, RoundTripsEveryField) {
  RaceSession s = make_session("full");
  s.trackInternalId = "spa_2024";
  s.trackConfig = "GP";
  s.trackDisplayName = "Spa-Francorchamps";
  s.trackConfigDisplayName = "Grand Prix";
  s.trackLength = 7004.5;
  s.carName = "Ferrari 499P";
  s.carInternalId = "499p";
  s.carClass = "Hypercar";
  s.seriesName = "WEC";
  s.endedAt = "2026-12-01T11:00:00+00:00";
  s.metadata = R"({"weather":"rain"})";
  ASSERT_TRUE(db.upsert_session(s));
  auto got = db.get_session("full");
  ASSERT_TRUE(got && got->has_value());
  // The creation time is copied from the result because the store decides it; the checks below
  // cover it separately, and the comparison covers the other fields.
  RaceSession expected = s;
  expected.createdAt = (*got)->createdAt;
  EXPECT_EQ(**got, expected);
  ASSERT_TRUE((*got)->createdAt);
  EXPECT_EQ(cli("SELECT sim, source FROM sessions;"), "lmu|hangar");
  // Timestamps in this format sort as text, so >= works as a time comparison. The five seconds
  // allow for the clock moving on between the insert and this query.
  EXPECT_EQ(cli("SELECT created_at = CURRENT_TIMESTAMP OR created_at >= datetime('now', '-5 "
                "seconds') FROM sessions;"),
            "1");
}

TEST_F(SessionsTest, GetOfUnknownIdIsAbsentAndCaseSensitive) {
  ASSERT_TRUE(db.upsert_session(make_session("Abc")));
  auto got = db.get_session("abc");
  // There are two layers: the outer result says the query worked, the inner optional says whether
  // a row matched. An unknown id is therefore not an error.
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

struct StoredCodeCase {
  // Both code fields are pasted into the INSERT as they are, so text carries its own single quotes
  // and 42 goes in as a bare number.
  std::string sim;  // SQL literal
  std::string source;
  Simulator expected_sim;
  ActivitySource expected_source;
};

class StoredCodeTest : public SessionsTest, public ::testing::WithParamInterface<StoredCodeCase> {};

// The rows are inserted past the store's own writer, so codes it might not produce can be read
// back. The simulator code matches in another letter case ('LMU') but is not trimmed (' lmu'
// becomes Other). The source code is matched exactly: 'Hangar' falls back to Import, as 'whatever'
// does. No unknown code makes the read fail.
TEST_P(StoredCodeTest, ReadsBackLeniently) {
  const auto& c = GetParam();
  cli("INSERT INTO sessions (id, sim, track_name, session_type, started_at, source) VALUES "
      "('x', " +
      c.sim + ", 'Spa', 'race', 'now', " + c.source + ");");
  auto got = db.get_session("x");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->sim, c.expected_sim);
  EXPECT_EQ((*got)->source, c.expected_source);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, StoredCodeTest,
    ::testing::Values(
        StoredCodeCase{"'IRacing'", "'lumen'", Simulator::IRacing, ActivitySource::Lumen},
        StoredCodeCase{"'LMU'", "'tutor'", Simulator::LeMansUltimate, ActivitySource::Tutor},
        StoredCodeCase{"' lmu'", "'Hangar'", Simulator::Other, ActivitySource::Import},
        StoredCodeCase{"'unknown'", "'import'", Simulator::Other, ActivitySource::Import},
        StoredCodeCase{"42", "'whatever'", Simulator::Other, ActivitySource::Import}),
    [](const auto& info) { return "row" + std::to_string(info.index); });

TEST_F(SessionsTest, UnreadableRowIsAnErrorForGetAndSkippedByLists) {
  ASSERT_TRUE(db.upsert_session(make_session("good")));
  // A sibling's row whose source column holds a blob: not a valid session.
  cli("INSERT INTO sessions (id, track_name, session_type, started_at, source) VALUES "
      "('bad', 'Spa', 'race', 'now', x'07');");
  // Asking for this row by id reports the failure, while the listing below drops it and still
  // succeeds, so one bad row cannot hide the good ones.
  auto bad = db.get_session("bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), StoreError::Kind::Database);
  auto all = db.list_sessions(-1);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().id, "good");
}

TEST_F(SessionsTest, ListsNewestInsertedFirstWithLimits) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(db.upsert_session(make_session(id)));
  // Gives a the 3rd, b the 1st and c the 2nd of January. The rows were inserted within moments of
  // each other, so their own timestamps could tie; the expected order a, c, b also differs from
  // insertion order and its reverse.
  cli("UPDATE sessions SET created_at = '2026-01-0' || (CASE id WHEN 'a' THEN 3 WHEN 'b' THEN 1 "
      "ELSE 2 END) || ' 00:00:00';");
  struct Case {
    std::int32_t limit;
    std::vector<std::string> ids;
  };
  // A limit of -1 returns all rows, 0 returns none, and 2 keeps the two newest.
  for (const Case& c : {Case{-1, {"a", "c", "b"}}, Case{0, {}}, Case{2, {"a", "c"}}}) {
    auto list = db.list_sessions(c.limit);
    ASSERT_TRUE(list);
    std::vector<std::string> ids;
    for (const auto& s : *list) ids.push_back(s.id);
    EXPECT_EQ(ids, c.ids) << "limit " << c.limit;
  }
}

TEST_F(SessionsTest, ListWithCountsCountsEveryCategory) {
  ASSERT_TRUE(db.upsert_session(make_session("busy")));
  ASSERT_TRUE(db.upsert_session(make_session("quiet")));
  ASSERT_TRUE(db.insert_activity(make_activity("a1", "busy", "incident")));
  ASSERT_TRUE(db.insert_activity(make_activity("a2", "busy", "position")));
  ASSERT_TRUE(db.insert_activity(make_activity("a3", "busy", "flag")));
  auto list = db.list_sessions_with_counts(50);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  for (const auto& entry : *list) {
    // All three categories count towards busy, and quiet must still be listed with 0 instead of
    // dropping out for having no activities.
    EXPECT_EQ(entry.activityCount, entry.session.id == "busy" ? 3 : 0);
    EXPECT_EQ(entry.session.trackName, "Spa");
    EXPECT_TRUE(entry.session.createdAt);
  }
}

// The listing's bookkeeping agrees with the per-session reads it replaces, whatever the laps'
// metadata holds: incomplete markers in any spelling are left out of the unsynced count.
TEST_F(SessionsTest, SummariesCountLapsAsThePerSessionReadsDo) {
  ASSERT_TRUE(db.upsert_session(make_session("mixed")));
  ASSERT_TRUE(db.upsert_session(make_session("empty")));
  ASSERT_TRUE(db.set_session_cloud_id("mixed", " ABCDEFGHIJKLMNOP "));
  const std::vector<std::optional<std::string>> metadata = {
      std::nullopt,
      R"({"incomplete":true})",
      R"({"incomplete" : true})",
      R"({"Incomplete":true})",
      R"({"incomplete":false})",
      R"({"note":"incomplete data"})",
      R"({"x":{"incomplete":true}})",
      R"({"\u0069ncomplete":true})",
      R"({"path":"C:\\laps"})",
      "not json, incomplete",
  };
  std::int32_t number = 1;
  for (const auto& m : metadata) {
    LapTime lap = make_lap("mixed", number++, 90.0);
    lap.metadata = m;
    ASSERT_TRUE(db.upsert_lap(lap));
  }
  // The loop used numbers 1 to 10 and left number at 11, so this adds an eleventh lap, the only
  // one marked as synced.
  ASSERT_TRUE(db.upsert_lap(make_lap("mixed", number, 91.0)));
  ASSERT_TRUE(db.mark_lap_synced("mixed", number));
  // Fixed times put mixed before empty, which the checks by index below depend on.
  cli("UPDATE sessions SET created_at = CASE id WHEN 'mixed' THEN '2026-01-02 00:00:00' ELSE "
      "'2026-01-01 00:00:00' END;");

  auto summaries = db.list_session_summaries(-1);
  ASSERT_TRUE(summaries) << summaries.error().text();
  ASSERT_EQ(summaries->size(), 2u);
  for (const auto& s : *summaries) {
    const std::string& id = s.session.id;
    // Each summary is compared with the single-session reads, so the two paths cannot drift apart.
    // The fixed numbers after the loop catch both being wrong in the same way.
    EXPECT_EQ(s.cloudId, db.get_session_cloud_id(id).value()) << id;
    EXPECT_EQ(s.totalLaps, static_cast<std::int32_t>(db.get_laps(id).value().size())) << id;
    EXPECT_EQ(s.unsyncedLaps, static_cast<std::int32_t>(db.get_unsynced_laps(id).value().size()))
        << id;
  }
  EXPECT_EQ((*summaries)[0].session.id, "mixed");
  EXPECT_EQ((*summaries)[0].totalLaps, 11);
  // Of 11 laps one is synced, leaving 10; five of those are left out as incomplete, which gives 5.
  EXPECT_EQ((*summaries)[0].unsyncedLaps, 5);
  EXPECT_EQ((*summaries)[1].totalLaps, 0);
  EXPECT_EQ(db.list_session_summaries(1).value().size(), 1u);
  EXPECT_TRUE(db.list_session_summaries(0).value().empty());
}

TEST_F(SessionsTest, EndSessionSetsOnlyEndedAt) {
  ASSERT_TRUE(db.upsert_session(make_session("s1")));
  // Another writer changes the row after we last read it; closing must not undo that.
  cli("UPDATE sessions SET car_name = 'changed elsewhere', metadata = '{\"x\":1}';");
  // The end time is stored as given, without being parsed as a timestamp.
  ASSERT_TRUE(db.end_session("s1", "not validated"));
  EXPECT_EQ(cli("SELECT ended_at, car_name, metadata FROM sessions;"),
            "not validated|changed elsewhere|{\"x\":1}");
  // Closing an unknown id succeeds and must not create a row for it.
  ASSERT_TRUE(db.end_session("nobody", "x"));
  EXPECT_EQ(cli("SELECT COUNT(*) FROM sessions;"), "1");
}

// Gives s1 and s2 one row in each of the four tables and one file on disk, so the counts start at
// 2|2|2|2 and removing one whole session leaves 1|1|1|1.
class DeleteSessionTest : public SessionsTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db.upsert_session(make_session("s1")));
    ASSERT_TRUE(db.upsert_session(make_session("s2")));
    for (const char* s : {"s1", "s2"}) {
      ASSERT_TRUE(db.upsert_lap(make_lap(s, 1)));
      ASSERT_TRUE(db.insert_activity(make_activity(std::string(s) + "_a", s)));
      ASSERT_TRUE(db.upsert_telemetry_file(make_file_row(s, 1)));
      std::filesystem::create_directories(telemetry_root() / s);
      std::ofstream(telemetry_root() / s / "lap_001.bin") << "data";
    }
  }
  // The numbers come back in the order sessions, laps, activities, telemetry files, joined by the
  // tool's '|' separator.
  std::string counts() {
    return cli(
        "SELECT (SELECT COUNT(*) FROM sessions), (SELECT COUNT(*) FROM lap_times), (SELECT "
        "COUNT(*) FROM activities), (SELECT COUNT(*) FROM telemetry_files);");
  }
};

TEST_F(DeleteSessionTest, RemovesRowsAndFolderOfThatSessionOnly) {
  ASSERT_TRUE(db.delete_session_cascade("s1"));
  EXPECT_EQ(counts(), "1|1|1|1");
  EXPECT_FALSE(std::filesystem::exists(telemetry_root() / "s1"));
  EXPECT_TRUE(std::filesystem::exists(telemetry_root() / "s2" / "lap_001.bin"));
}

// Folder removal does not depend on a session row being found, so a folder left without its row
// can still be cleared by its name.
TEST_F(DeleteSessionTest, UnknownIdStillRemovesAFolderOfThatName) {
  std::filesystem::create_directories(telemetry_root() / "ghost");
  ASSERT_TRUE(db.delete_session_cascade("ghost"));
  EXPECT_FALSE(std::filesystem::exists(telemetry_root() / "ghost"));
  EXPECT_EQ(counts(), "2|2|2|2");
}

TEST_F(DeleteSessionTest, HostileIdsRemoveNoFolder) {
  std::filesystem::create_directories(dir_.path() / "outside");
  // Where Windows would open the folder of "s1" for "S1", a link does here.
#if !defined(_WIN32)
  // Windows' folders are case-blind already; elsewhere a link stands in for that.
  std::filesystem::create_directory_symlink("s1", telemetry_root() / "S1");
#endif
  // Joined to the telemetry root, the empty id, "." and "s1/.." lead back to the root itself, ".."
  // climbs above it, and an absolute path such as "/tmp" replaces it. "C:x" and the console names
  // have special meaning on Windows.
  for (const char* id :
       {"", ".", "..", "../outside", "s1/..", "/tmp", "a\\b", "C:x", "S1", "CONIN$", "conout$"}) {
    // Declining to remove a folder is not an error: the call still reports success for each of
    // these ids.
    ASSERT_TRUE(db.delete_session_cascade(id)) << id;
  }
  EXPECT_EQ(counts(), "2|2|2|2");
  // exists follows links, so where S1 is a link this needs both the link and its target to remain.
  EXPECT_TRUE(std::filesystem::exists(telemetry_root() / "S1"));
  EXPECT_TRUE(std::filesystem::exists(telemetry_root() / "s1" / "lap_001.bin"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "outside"));
  EXPECT_TRUE(std::filesystem::exists(db_path()));
}

// The trigger aborts the delete on activities, after which rows already deleted from other tables
// must be back, since the deletes share one transaction.
TEST_F(DeleteSessionTest, FailingThirdDeleteRollsBackTheFirstTwo) {
  cli("CREATE TRIGGER refuse BEFORE DELETE ON activities BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END;");
  auto deleted = db.delete_session_cascade("s1");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().text(), "Database error: refused");
  EXPECT_EQ(counts(), "2|2|2|2");
  // The folder must outlive a failed delete, because files cannot be rolled back as rows can; it
  // may go only once the database part has succeeded.
  EXPECT_TRUE(std::filesystem::exists(telemetry_root() / "s1" / "lap_001.bin"));
  // The connection is usable afterwards (no transaction left open).
  EXPECT_TRUE(db.upsert_session(make_session("s3")));
  // Had a transaction stayed open, s3 would be uncommitted and another connection would still
  // count 2.
  EXPECT_EQ(cli("SELECT COUNT(*) FROM sessions;"), "3");
}

}  // namespace
}  // namespace activity_store::testing
