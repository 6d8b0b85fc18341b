// Opening activities.db: fresh files, repeated opens, migration fixtures made with the sqlite3
// tool, the boot repair, the data folder and the busy timeout against a second process.
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>

#include "activity_store/db/database.hpp"
#include "activity_store/db/location.hpp"
#include "db_test_support.hpp"
#include "platform/known_folders.hpp"
#include "support/log.hpp"

namespace activity_store::testing {
namespace {

using support::log::Level;

// The idx_ indexes in the order of the query's ORDER BY, one per line as the tool prints them.
// Indexes named otherwise, such as sessions_open_by_source, do not match the query's pattern and
// do not belong here.
constexpr const char* kIndexNames =
    "idx_activities_category\nidx_activities_importance\nidx_activities_lap\n"
    "idx_activities_player\nidx_activities_session\nidx_activities_session_category\n"
    "idx_activities_session_lap_time\nidx_activities_session_time\nidx_activities_source\n"
    "idx_activities_type\nidx_laps_number\nidx_laps_session\nidx_laps_session_valid_time\n"
    "idx_laps_time\nidx_laps_valid\nidx_sessions_car_class\nidx_sessions_sim\n"
    "idx_sessions_source\nidx_sessions_started\nidx_sessions_track\nidx_telemetry_files_lap\n"
    "idx_telemetry_files_session\nidx_telemetry_files_time";

// Counts the captured records of the database's own log target that contain the text. Messages
// from other targets are passed over, so a count of zero speaks for this module alone.
std::size_t count_lines(const support::log::Capture& capture, std::string_view text) {
  std::size_t n = 0;
  for (const auto& r : capture.records()) {
    if (r.target == "activity_store::db" && r.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

// A file of the oldest build: only the columns the migration does not add, the version stamp,
// and one session with a lap.
void make_old_file(const std::filesystem::path& path, int version) {
  sqlite_cli(path,
             "CREATE TABLE sessions (id TEXT PRIMARY KEY, track_name TEXT NOT NULL, session_type "
             "TEXT NOT NULL, started_at TEXT NOT NULL, ended_at TEXT, source TEXT NOT NULL);"
             "CREATE TABLE lap_times (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, lap_number "
             "INTEGER NOT NULL, lap_time REAL, sector1 REAL, sector2 REAL, sector3 REAL, "
             "is_valid INTEGER NOT NULL DEFAULT 1, position INTEGER, class_position INTEGER, "
             "fuel_at_start REAL, tire_compound TEXT, pitted INTEGER NOT NULL DEFAULT 0, flags "
             "TEXT, replay_frame_start INTEGER, replay_frame_end INTEGER, completed_at TEXT, "
             "UNIQUE(session_id, lap_number));"
             "INSERT INTO sessions VALUES ('old', 'Monza', 'race', '2020-01-01T00:00:00+00:00', "
             "'2020-01-01T01:00:00+00:00', 'hangar');"
             "INSERT INTO lap_times (id, session_id, lap_number) VALUES ('old_1', 'old', 1);"
             "PRAGMA user_version = " +
                 std::to_string(version) + ";");
}

// Many of these tests judge an open by what it logs, so the filter is lowered to debug before the
// test body opens a file.
class OpenTest : public DbTest {
 protected:
  OpenTest() { support::log::set_filter(support::log::Filter::parse("activity_store=debug")); }
};

// The handle is closed before the file is inspected, and the sqlite3 tool does the reading, so the
// checks see what is stored and not what the library believes. WAL mode is a property of the file,
// so the tool sees that as well.
TEST_F(OpenTest, FreshFileHasTheWholeSchemaAsAnotherToolSeesIt) {
  support::log::Capture capture;
  { Database db = open(); }
  EXPECT_EQ(cli("PRAGMA user_version;"), "4");
  EXPECT_EQ(cli("PRAGMA journal_mode;"), "wal");
  EXPECT_EQ(
      cli("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;"),
      "activities\ncoordinator\nlap_times\npending_cloud_syncs\nretired_cloud_sessions\nsessions\n"
      "telemetry_files");
  EXPECT_EQ(cli("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' "
                "ORDER BY name;"),
            kIndexNames);
  EXPECT_EQ(cli("PRAGMA integrity_check;"), "ok");
  // Column numbers start at 0, so sessions has 14 columns before these five, 19 in all. They stand
  // at the end of the table, and the order of the names is checked with them.
  EXPECT_EQ(cli("SELECT group_concat(name) FROM pragma_table_info('sessions') WHERE cid >= 14;"),
            "cloud_id,track_display_name,track_config_display_name,track_internal_id,"
            "car_internal_id");
  EXPECT_EQ(cli("SELECT group_concat(name) FROM pragma_table_info('lap_times') WHERE cid >= 21;"),
            "cloud_synced,cloud_blob_url");
  // One line is logged per added column: the five of sessions and the two of lap_times checked
  // above.
  EXPECT_EQ(count_lines(capture, "Migrated table"), 7u);
  EXPECT_EQ(count_lines(capture, "Set activity DB schema version to v4"), 1u);
  EXPECT_EQ(count_lines(capture, "stale sessions"), 0u);
}

// Opening a current file must be repeatable: the stored schema text is identical afterwards and no
// migration or stamp is logged.
TEST_F(OpenTest, SecondOpenChangesNothing) {
  { Database db = open(); }
  const std::string schema = cli("SELECT sql FROM sqlite_master ORDER BY name;");
  support::log::Capture capture;
  { Database db = open(); }
  EXPECT_EQ(cli("SELECT sql FROM sqlite_master ORDER BY name;"), schema);
  EXPECT_EQ(count_lines(capture, "Migrated table"), 0u);
  EXPECT_EQ(count_lines(capture, "Set activity DB schema version"), 0u);
  // The one message expected here also proves that the capture works, which gives the two zero
  // counts above their meaning.
  EXPECT_EQ(count_lines(capture, "Activity store initialized for Hangar"), 1u);
}

// SQLite keeps the foreign key switch per connection, so the sqlite3 tool cannot tell whether it
// is on. The lap without a session is therefore offered through this handle, which must refuse it.
TEST_F(OpenTest, ForeignKeysAreOnAndCascadeOnThisConnection) {
  Database db = open();
  ASSERT_TRUE(db.upsert_session(make_session("s1")));
  ASSERT_TRUE(db.upsert_lap(make_lap("s1", 1)));
  auto orphan = db.upsert_lap(make_lap("missing", 1));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().text(), "Database error: FOREIGN KEY constraint failed");
}

struct OutdatedCase {
  int version;
};
// Runs for the stamps 1, 2 and 3, for which an open may drop the tables. The stamp alone does not
// decide: the first test has old tables and loses its rows to the backup, the second has current
// tables and keeps them.
class OutdatedVersionTest : public OpenTest, public ::testing::WithParamInterface<OutdatedCase> {};

TEST_P(OutdatedVersionTest, IsBackedUpThenRebuiltEmpty) {
  const int version = GetParam().version;
  make_old_file(db_path(), version);
  const auto backup = dir_.path() / ("activities.v" + std::to_string(version) + ".db.bak");
  // The new backup must replace this file as a whole. If the old rows were copied into it, the
  // table stale_backup would still be found at the end.
  sqlite_cli(backup, "CREATE TABLE stale_backup (x);");  // an older backup of that name

  {
    Database db = open();
    auto sessions = db.list_sessions(-1);
    ASSERT_TRUE(sessions);
    EXPECT_TRUE(sessions->empty());
  }
  EXPECT_EQ(cli("PRAGMA user_version;"), "4");
  // Counts cannot be negative, so a sum of zero means that both tables are empty.
  EXPECT_EQ(cli("SELECT (SELECT COUNT(*) FROM sessions) + (SELECT COUNT(*) FROM lap_times);"), "0");
  EXPECT_EQ(sqlite_cli(backup, "SELECT id, track_name FROM sessions;"), "old|Monza");
#ifndef _WIN32
  // The copy holds the user's rows: as private as the database itself.
  EXPECT_EQ(std::filesystem::status(backup).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  // The backup keeps the old stamp, so it is a copy of the file as it was before the migration,
  // header included.
  EXPECT_EQ(sqlite_cli(backup, "PRAGMA user_version;"), std::to_string(version));
  EXPECT_EQ(sqlite_cli(backup, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'stale_backup';"),
            "0");
}

// A current file whose stamp says 1-3 (a sibling program, a restored header) keeps every row.
TEST_P(OutdatedVersionTest, CurrentTablesUnderAnOldStampKeepTheirRows) {
  const int version = GetParam().version;
  {
    Database db = open();
    ASSERT_TRUE(db.upsert_session(make_session("s1")));
    ASSERT_TRUE(db.upsert_session(make_session("s2")));
    ASSERT_TRUE(db.upsert_lap(make_lap("s1", 1)));
  }
  // Only the stamp goes back; the tables stay as the current code made them.
  cli("PRAGMA user_version = " + std::to_string(version) + ";");
  support::log::Capture capture;
  {
    Database db = open();
    auto sessions = db.list_sessions(-1);
    ASSERT_TRUE(sessions);
    EXPECT_EQ(sessions->size(), 2u);
  }
  EXPECT_EQ(cli("PRAGMA user_version;"), "4");
  EXPECT_EQ(cli("SELECT COUNT(*) FROM lap_times;"), "1");
  // The rows survive because nothing was dropped, not because they were copied back, and so no
  // backup file appears either.
  EXPECT_EQ(count_lines(capture, "dropping tables"), 0u);
  EXPECT_EQ(count_lines(capture, "its tables are current"), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() /
                                       ("activities.v" + std::to_string(version) + ".db.bak")));
}

// Where the only copy of the dropped rows went is in the log.
TEST_F(OpenTest, ForcedMigrationLogsTheBackupsPath) {
  make_old_file(db_path(), 2);
  support::log::Capture capture;
  { Database db = open(); }
  // Quoted as a debug form: a backslash (the Windows separator) is doubled.
  std::string backup;
  for (char c : (dir_.path() / "activities.v2.db.bak").string()) {
    if (c == '\\') backup += '\\';
    backup += c;
  }
  EXPECT_EQ(count_lines(capture, "Backed up old DB (v2) to \"" + backup + "\""), 1u);
  EXPECT_EQ(count_lines(capture, "dropping tables"), 1u);
}

// The stamp becomes part of the test's name, for example v2, so a failure shows which version it
// belongs to.
INSTANTIATE_TEST_SUITE_P(Versions, OutdatedVersionTest,
                         ::testing::Values(OutdatedCase{1}, OutdatedCase{2}, OutdatedCase{3}),
                         [](const auto& info) { return "v" + std::to_string(info.param.version); });

// A copy of the main file alone would miss rows that another connection has committed to the
// write-ahead log. The backup must hold both the old row and the one that exists in the log.
TEST_F(OpenTest, BackupHoldsCommittedRowsStillInTheWriteAheadLog) {
  make_old_file(db_path(), 3);
  // Another process's connection: WAL mode, no automatic checkpoint, still open.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().string().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other,
                         "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                         "INSERT INTO sessions VALUES ('in_wal', 'Imola', 'race', "
                         "'2021-01-01T00:00:00+00:00', NULL, 'lumen');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Checks the setup itself: with an empty log the row would already be in the main file and the
  // test would prove nothing.
  ASSERT_GT(std::filesystem::file_size(db_path().string() + "-wal"), 0u);

  { Database db = open(); }
  // Closed only after the open. Closing it earlier, as the last connection, would move the log
  // into the main file and undo the setup.
  sqlite3_close(other);
  EXPECT_EQ(
      sqlite_cli(dir_.path() / "activities.v3.db.bak", "SELECT id FROM sessions ORDER BY id;"),
      "in_wal\nold");
}

// The backup has to succeed before a table is dropped. When it fails, the open fails too, and the
// rows and the old stamp stay, so a later start finds the file in the same state.
TEST_F(OpenTest, FailedBackupLeavesTheOutdatedFileUntouched) {
  // A folder with something in it cannot be replaced by a file, so the backup has nowhere to go.
  make_old_file(db_path(), 2);
  // Something the backup cannot replace stands where it must go.
  std::filesystem::create_directories(dir_.path() / "activities.v2.db.bak" / "occupied");

  support::log::Capture capture;
  auto db = open_activity_db_at(db_path(), ActivitySource::Hangar, options());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), StoreError::Kind::Database);
  EXPECT_NE(db.error().text().find("could not back up the outdated database (v2)"),
            std::string::npos)
      << db.error().text();
  EXPECT_TRUE(capture.contains(Level::Warn, "activity_store::db",
                               "Could not backup old DB before migration: "));
  EXPECT_EQ(count_lines(capture, "dropping tables"), 0u);
  EXPECT_EQ(cli("SELECT id FROM sessions;"), "old");
  EXPECT_EQ(cli("SELECT COUNT(*) FROM lap_times;"), "1");
  EXPECT_EQ(cli("PRAGMA user_version;"), "2");
  // The failed attempt leaves no unfinished copy behind under the temporary name.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "activities.v2.db.bak.tmp"));
}

#ifndef _WIN32  // a folder's permission bits; Windows folders take access lists
TEST_F(OpenTest, BackupIntoReadOnlyFolderFailsTheOpen) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  const auto folder = dir_.path() / "ro";
  std::filesystem::create_directories(folder);
  // The file is made while the folder is still writable. After that the folder can be entered and
  // listed, but no new file can be created in it.
  make_old_file(folder / "activities.db", 3);
  std::filesystem::permissions(
      folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto db = open_activity_db_at(folder / "activities.db", ActivitySource::Hangar, options());
  // Restored before the first assertion: a failing one returns at once, and the temporary folder
  // could then not be removed. The check with the tool below also runs with normal permissions.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  ASSERT_FALSE(db);
  EXPECT_EQ(sqlite_cli(folder / "activities.db", "SELECT id FROM sessions;"), "old");
}

#endif

struct KeptVersionCase {
  int stored;
  std::string after;
};
// The counterpart of OutdatedVersionTest: the same old tables, but with stamps outside 1 to 3.
// These files are never emptied; the missing columns and tables are added around the rows.
class KeptVersionTest : public OpenTest, public ::testing::WithParamInterface<KeptVersionCase> {};

TEST_P(KeptVersionTest, KeepsRowsAndAddsWhatIsMissing) {
  make_old_file(db_path(), GetParam().stored);
  {
    Database db = open();
    auto s = db.get_session("old");
    ASSERT_TRUE(s);
    // Two separate questions: the assertion before asks whether the query worked, this one whether
    // the session was found.
    ASSERT_TRUE(s->has_value());
    EXPECT_EQ((*s)->trackName, "Monza");
  }
  EXPECT_EQ(cli("PRAGMA user_version;"), GetParam().after);
  EXPECT_EQ(cli("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table';"), "7");
  // The old file has 6 columns in sessions, so 13 were added to reach 19.
  EXPECT_EQ(cli("SELECT COUNT(*) FROM pragma_table_info('sessions');"), "19");
  EXPECT_EQ(cli("PRAGMA integrity_check;"), "ok");
}

// A newer build's stamp and a value that no build writes keep every row and are stamped current.
INSTANTIATE_TEST_SUITE_P(Versions, KeptVersionTest,
                         ::testing::Values(KeptVersionCase{0, "4"}, KeptVersionCase{4, "4"},
                                           KeptVersionCase{7, "4"}, KeptVersionCase{-3, "4"}),
                         [](const auto& info) {
                           // Test names may not contain a minus sign, so -3 becomes minus3.
                           return (info.param.stored < 0 ? "minus" : "v") +
                                  std::to_string(std::abs(info.param.stored));
                         });

// A complete file that a newer build stamped: nothing to add, yet the stamp is set back.
TEST_F(OpenTest, CompleteFileUnderANewerStampKeepsItsRowsAndIsStampedCurrent) {
  // Both rounds use the same file. The second stores the same session and lap again, which updates
  // them, so the counts stay at one. 2147483647 is the largest value that the 32-bit stamp can
  // hold.
  for (const char* stamp : {"7", "2147483647"}) {
    {
      Database db = open();
      ASSERT_TRUE(db.upsert_session(make_session("kept")));
      ASSERT_TRUE(db.upsert_lap(make_lap("kept", 1)));
    }
    cli(std::string("PRAGMA user_version = ") + stamp + ";");
    support::log::Capture capture;
    { Database db = open(); }
    EXPECT_EQ(cli("PRAGMA user_version;"), "4") << stamp;
    EXPECT_EQ(cli("SELECT id FROM sessions;"), "kept") << stamp;
    EXPECT_EQ(cli("SELECT COUNT(*) FROM lap_times;"), "1") << stamp;
    // Logged although no column was missing: a stamp that differs from 4 is enough for it to be
    // written again.
    EXPECT_EQ(count_lines(capture, "Set activity DB schema version to v4"), 1u) << stamp;
    EXPECT_EQ(count_lines(capture, "dropping tables"), 0u) << stamp;
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "activities.v7.db.bak")) << stamp;
  }
}

TEST_F(OpenTest, FilledTablesWithoutCreatedAtGainIt) {
  // Stamp 4 keeps the rows, so the column has to be added to a table that is not empty. SQLite
  // refuses to add a column whose default is the current time to such a table, so old rows and
  // later ones are both checked for a value.
  make_old_file(db_path(), 4);
  support::log::Capture capture;
  Database db = open();
  EXPECT_TRUE(capture.contains(Level::Info, "activity_store::db",
                               "Migrated table 'sessions': added column 'created_at'"));
  // The old row is stamped now; rows written later get the time as well.
  EXPECT_EQ(cli("SELECT COUNT(*) FROM sessions WHERE created_at IS NULL;"), "0");
  ASSERT_TRUE(db.upsert_session(make_session("new")));
  ASSERT_TRUE(db.upsert_lap(make_lap("new", 1)));
  // In LIKE an underscore matches exactly one character, so this checks the shape of a date and
  // time without knowing the moment.
  EXPECT_EQ(cli("SELECT created_at LIKE '____-__-__ __:__:__' FROM sessions WHERE id = 'new';"),
            "1");
  EXPECT_EQ(cli("SELECT COUNT(*) FROM lap_times WHERE created_at IS NULL;"), "0");
  auto sessions = db.list_sessions(-1);
  ASSERT_TRUE(sessions);
  EXPECT_EQ(sessions->size(), 2u);
}

TEST_F(OpenTest, MissingColumnIsAddedOnceAndOnlyOnce) {
  { Database db = open(); }
  // A sessions table that lacks only cloud_id.
  cli("ALTER TABLE sessions DROP COLUMN cloud_id;");
  // Started after the first open, whose own migration lines would otherwise be counted.
  support::log::Capture capture;
  { Database db = open(); }
  EXPECT_EQ(count_lines(capture, "Migrated table 'sessions': added column 'cloud_id'"), 1u);
  // The total is also one, so no other column was touched.
  EXPECT_EQ(count_lines(capture, "Migrated table"), 1u);
  // Emptied so that the last count belongs to the third open alone, which finds the column in
  // place.
  capture.clear();
  { Database db = open(); }
  EXPECT_EQ(count_lines(capture, "Migrated table"), 0u);
}

TEST_F(OpenTest, MissingTablesAreCreatedBesideExistingOnes) {
  { Database db = open(); }
  // The row has an end time, which keeps the boot repair away from it. It must survive while the
  // two dropped tables are made anew, bringing the total back to seven.
  cli("DROP TABLE coordinator; DROP TABLE telemetry_files;"
      "INSERT INTO sessions (id, track_name, session_type, started_at, ended_at, source) "
      "VALUES ('kept', 'Spa', 'race', 'x', 'y', 'hangar');");
  { Database db = open(); }
  EXPECT_EQ(cli("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table';"), "7");
  EXPECT_EQ(cli("SELECT id FROM sessions;"), "kept");
}

// Sessions that this source left open are closed at start with the latest time known for them.
// "laps" ends at 10:04, its newest completed lap, as lap 3 has no completion time; "no_laps" ends
// at its own start. "sibling" belongs to another source and stays open, so two are reported
// closed.
TEST_F(OpenTest, BootRepairClosesOnlyThisApplicationsOpenSessions) {
  { Database db = open(); }
  cli("INSERT INTO sessions (id, track_name, session_type, started_at, source) VALUES "
      "('laps', 'Spa', 'race', '2026-01-01T10:00:00+00:00', 'hangar'),"
      "('no_laps', 'Spa', 'race', '2026-01-02T10:00:00+00:00', 'hangar'),"
      "('sibling', 'Spa', 'race', '2026-01-03T10:00:00+00:00', 'lumen');"
      "INSERT INTO lap_times (id, session_id, lap_number, completed_at) VALUES "
      "('l1', 'laps', 1, '2026-01-01T10:02:00+00:00'),"
      "('l2', 'laps', 2, '2026-01-01T10:04:00+00:00'),"
      "('l3', 'laps', 3, NULL);");
  support::log::Capture capture;
  { Database db = open(); }
  EXPECT_EQ(cli("SELECT id, started_at, ended_at FROM sessions ORDER BY id;"),
            "laps|2026-01-01T10:00:00+00:00|2026-01-01T10:04:00+00:00\n"
            "no_laps|2026-01-02T10:00:00+00:00|2026-01-02T10:00:00+00:00\n"
            "sibling|2026-01-03T10:00:00+00:00|");
  EXPECT_TRUE(
      capture.contains(Level::Info, "activity_store::db", "Closed 2 stale sessions on boot"));
}

TEST_F(OpenTest, UnopenableFileIsADatabaseError) {
  std::filesystem::create_directories(db_path());  // a folder where the file should be
  auto db = open_activity_db_at(db_path(), ActivitySource::Hangar, options());
  ASSERT_FALSE(db);
  // rfind with position 0 can match only at the beginning, so this asks whether the text starts
  // with the prefix. The rest is SQLite's wording and is left open.
  EXPECT_EQ(db.error().text().rfind("Database error: ", 0), 0u) << db.error().text();
}

#ifdef _WIN32
// The shell's roaming folder of this (Wine) user; the environment cannot move it.
TEST_F(OpenTest, DataFolderIsCreatedUnderRoamingAppData) {
  auto roaming = platform::known_folder(platform::KnownFolder::roaming_app_data);
  ASSERT_TRUE(roaming);
  // On Windows an empty value removes the variable.
  _putenv_s("DUNMAR_ENV", "");
  auto path = activity_db_path();
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, *roaming / "Dunmar" / "activities.db");
  EXPECT_TRUE(std::filesystem::is_directory(*roaming / "Dunmar"));

  // The mixed case shows that the name is compared without regard to case.
  _putenv_s("DUNMAR_ENV", "dEv");
  auto dev = activity_db_path();
  // Cleared before the assertion, so that a failure does not leave the variable set for later
  // tests in this process.
  _putenv_s("DUNMAR_ENV", "");
  ASSERT_TRUE(dev);
  EXPECT_EQ(*dev, *roaming / "DunmarDev" / "activities.db");
}
#else
TEST_F(OpenTest, DataFolderIsCreatedUnderRoamingAppData) {
  // Neither of the two folders exists yet, so the call has to create the parents as well.
  const auto home = dir_.path() / "xdg" / "data";
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  ::unsetenv("DUNMAR_ENV");
  auto path = activity_db_path();
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, home / "Dunmar" / "activities.db");
  EXPECT_TRUE(std::filesystem::is_directory(home / "Dunmar"));
  EXPECT_TRUE(activity_db_path());  // again, when it exists

  ::setenv("DUNMAR_ENV", "dEv", 1);
  // The variable is removed right after this call and before the assertion, because a failing one
  // would leave it set for later tests.
  auto dev = activity_db_path();
  ::unsetenv("DUNMAR_ENV");
  ASSERT_TRUE(dev);
  EXPECT_EQ(*dev, home / "DunmarDev" / "activities.db");
}

TEST_F(OpenTest, DataFolderThatCannotBeCreatedIsAnIoError) {
  // A regular file stands where a parent folder is needed, so creating the folder fails whoever
  // runs the test.
  const auto blocker = dir_.path() / "file";
  { std::ofstream(blocker) << "x"; }
  ::setenv("XDG_DATA_HOME", blocker.c_str(), 1);
  auto path = activity_db_path();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().kind(), StoreError::Kind::Io);
}
#endif

// A complete file needs no write to be opened, and in WAL mode readers are not held up by a
// writer. A failed boot repair is a warning, so the handle is still returned.
TEST_F(OpenTest, CompleteFileOpensWhileAnotherProcessWrites) {
  {
    Database db = open();
    // Left without an end time on purpose: the repair then has a row to write and runs into the
    // lock.
    ASSERT_TRUE(db.upsert_session(make_session("left_open")));
  }
  LockHolder other(db_path());
  ASSERT_TRUE(other.holding());
  DbOpenOptions quick = options();
  // The repair waits for this long before it gives up, so a short timeout keeps the test quick.
  quick.busy_timeout = std::chrono::milliseconds(300);
  // Only the boot repair needs the lock, and it only warns.
  support::log::Capture capture;
  auto opened = open_activity_db_at(db_path(), ActivitySource::Hangar, quick);
  EXPECT_TRUE(opened) << opened.error().text();
  EXPECT_TRUE(capture.contains(
      Level::Warn, "activity_store::db",
      "Failed to close stale sessions on boot: Database error: database is locked"));
}

// The boot repair reads only the open rows: with none, it writes nothing, so another process's
// long write neither delays the start nor fails the repair.
TEST_F(OpenTest, NoOpenSessionMeansNoWriteAtStart) {
  {
    Database db = open();
    ASSERT_TRUE(db.upsert_session(make_session("closed")));
    ASSERT_TRUE(db.end_session("closed", "2026-12-01T11:00:00+00:00"));
  }
  LockHolder other(db_path());
  ASSERT_TRUE(other.holding());
  support::log::Capture capture;
  // An open that tried to write would wait out the two seconds of options() and then log a
  // warning.
  auto opened = open_activity_db_at(db_path(), ActivitySource::Hangar, options());
  ASSERT_TRUE(opened) << opened.error().text();
  // The text is part of both the success and the failure message, so zero means that the repair
  // neither wrote nor failed.
  EXPECT_EQ(count_lines(capture, "stale sessions"), 0u);
}

// Files from builds without the index of open sessions gain it, and the repair's query uses it,
// so the start does not read every session of its source.
TEST_F(OpenTest, OpenSessionsAreFoundThroughTheirOwnIndex) {
  { Database db = open(); }
  // Turns the file into one from before the index; the next open has to add it.
  cli("DROP INDEX sessions_open_by_source;");
  { Database db = open(); }
  EXPECT_EQ(cli("SELECT sql FROM sqlite_master WHERE name = 'sessions_open_by_source';"),
            "CREATE INDEX sessions_open_by_source ON sessions(source) WHERE ended_at IS NULL");
  // SQLite uses a partial index only if the query's conditions imply the condition of the index,
  // so the query must contain ended_at IS NULL.
  const std::string plan =
      cli("EXPLAIN QUERY PLAN SELECT id FROM sessions WHERE ended_at IS NULL AND source = "
          "'hangar';");
  EXPECT_NE(plan.find("USING INDEX sessions_open_by_source"), std::string::npos) << plan;
}

// The listings show the newest sessions first; a page of them is read in that order from an
// index instead of sorting every stored session, also in a file that had no such index.
TEST_F(OpenTest, ListingsReadTheNewestSessionsThroughAnIndex) {
  { Database db = open(); }
  cli("DROP INDEX sessions_by_created_at;");
  { Database db = open(); }
  const std::string plan =
      cli("EXPLAIN QUERY PLAN SELECT * FROM sessions ORDER BY created_at DESC LIMIT 20;");
  EXPECT_NE(plan.find("USING INDEX sessions_by_created_at"), std::string::npos) << plan;
  // SQLite names a temporary B-tree in the plan when it has to sort. Without one, the rows come
  // out of the index in order and reading can stop after 20.
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

// Unlike the boot repair, a missing column cannot be skipped: adding it needs the write lock, so
// the open fails once the timeout is over.
TEST_F(OpenTest, FileNeedingMigrationWaitsThenFailsAsBusy) {
  { Database db = open(); }
  cli("ALTER TABLE sessions DROP COLUMN cloud_id;");
  LockHolder other(db_path());
  ASSERT_TRUE(other.holding());
  DbOpenOptions quick = options();
  quick.busy_timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto blocked = open_activity_db_at(db_path(), ActivitySource::Hangar, quick);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "Database error: database is locked");
  // Set 50 ms below the timeout of 300 ms to allow for imprecise timers, yet high enough to rule
  // out a failure without waiting.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
}

TEST_F(OpenTest, StatementsFailAsBusyAfterTheTimeoutBehindAnotherProcess) {
  Database db = open();
  ASSERT_TRUE(db.upsert_session(make_session("s1")));
  // Declared outside the block so that the results outlive the lock holder and are checked after
  // the lock is released.
  std::expected<void, StoreError> ended;
  std::chrono::steady_clock::duration waited{};
  {
    LockHolder other(db_path());
    ASSERT_TRUE(other.holding());
    auto start = std::chrono::steady_clock::now();
    ended = db.end_session("s1", "2026-12-01T11:00:00+00:00");
    waited = std::chrono::steady_clock::now() - start;
  }
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "Database error: database is locked");
  // The handle was opened with options(), whose timeout is 2000 ms; the bound leaves 500 ms of
  // slack.
  EXPECT_GE(waited, std::chrono::milliseconds(1500));  // it waited for the lock first
  // The same call on the same handle works once the lock is gone, so a busy failure does not spoil
  // the connection.
  EXPECT_TRUE(db.end_session("s1", "2026-12-01T11:00:00+00:00"));
}

}  // namespace
}  // namespace activity_store::testing
