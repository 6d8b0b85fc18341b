/*
 * Holds the SQL for the tables and indexes, and the checks and steps that bring an existing
 * database up to date. The create batches use IF NOT EXISTS, so they add what is absent but do not
 * alter a table that is there; later columns come from one list that both migrate_columns and
 * schema_is_complete walk. Tables must exist before columns are added, and columns before the
 * indexes that name them. Nothing here opens a transaction, so a failure leaves earlier steps done
 * unless the caller rolls them back.
 */
#include "activity_store/db/schema.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "db_log.hpp"

namespace activity_store::db {

// These definitions are also the yardstick of tables_show_older_schema, so a column added here
// makes tables lacking it count as older. Columns such as cloud_id, track_display_name and
// cloud_synced are not here and come from kMigratedColumns, so a new database needs
// migrate_columns too before the session queries can run. The string is built on first use and the
// returned reference stays valid until the program ends.
const std::string& table_batch() {
  static const std::string batch = R"sql(
-- Sessions: one row per recorded or imported session.
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    sim TEXT NOT NULL DEFAULT 'iracing',
    track_name TEXT NOT NULL,
    track_config TEXT,
    track_length REAL,
    session_type TEXT NOT NULL,
    car_name TEXT,
    car_class TEXT,
    series_name TEXT,
    started_at TEXT NOT NULL,
    ended_at TEXT,
    source TEXT NOT NULL,
    metadata TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP
);

-- Activities: timed events of a session.
CREATE TABLE IF NOT EXISTS activities (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    category TEXT NOT NULL,
    activity_type TEXT NOT NULL,
    timestamp INTEGER NOT NULL,
    session_time REAL NOT NULL,
    lap INTEGER NOT NULL,
    track_position REAL,
    replay_frame INTEGER,
    description TEXT NOT NULL,
    importance INTEGER NOT NULL DEFAULT 1,
    involves_player INTEGER NOT NULL DEFAULT 0,
    source TEXT NOT NULL,
    data TEXT NOT NULL,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);

-- Lap times: one row per lap of a session.
CREATE TABLE IF NOT EXISTS lap_times (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    lap_number INTEGER NOT NULL,
    lap_time REAL,
    sector1 REAL,
    sector2 REAL,
    sector3 REAL,
    is_valid INTEGER NOT NULL DEFAULT 1,
    position INTEGER,
    class_position INTEGER,
    fuel_at_start REAL,
    tire_compound TEXT,
    pitted INTEGER NOT NULL DEFAULT 0,
    is_out_lap INTEGER NOT NULL DEFAULT 0,
    incident_count INTEGER NOT NULL DEFAULT 0,
    flags TEXT,
    replay_frame_start INTEGER,
    replay_frame_end INTEGER,
    completed_at TEXT,
    metadata TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE,
    UNIQUE(session_id, lap_number)
);

-- Telemetry files: where each file on disk is and what it covers.
CREATE TABLE IF NOT EXISTS telemetry_files (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    lap INTEGER,
    file_path TEXT NOT NULL,
    file_size INTEGER NOT NULL,
    sample_count INTEGER NOT NULL,
    start_time REAL NOT NULL,
    end_time REAL NOT NULL,
    start_frame INTEGER,
    end_frame INTEGER,
    source TEXT NOT NULL,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE,
    UNIQUE(session_id, lap)
);

-- Coordinator: elects one detector among the maker's processes.
CREATE TABLE IF NOT EXISTS coordinator (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at INTEGER NOT NULL
);

-- Cloud copies a session was bound to before its current one, deleted from the cloud once the
-- current copy is complete (or when the session is deleted everywhere).
CREATE TABLE IF NOT EXISTS retired_cloud_sessions (
    session_id TEXT NOT NULL,
    cloud_id TEXT NOT NULL,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (session_id, cloud_id)
);

-- Sessions whose upload was asked for and has not completed: asked again at the next start.
CREATE TABLE IF NOT EXISTS pending_cloud_syncs (
    session_id TEXT PRIMARY KEY,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
)sql";
  return batch;
}

// Several indexes name columns an older table may lack, such as car_class or importance, and
// CREATE INDEX fails on a missing column. For such a database the columns have to be added first.
// IF NOT EXISTS goes by name alone, so changing the columns of an index under its old name has no
// effect where that index already exists.
const std::string& index_batch() {
  static const std::string batch = R"sql(
CREATE INDEX IF NOT EXISTS idx_sessions_started ON sessions(started_at DESC);
CREATE INDEX IF NOT EXISTS idx_sessions_source ON sessions(source);
CREATE INDEX IF NOT EXISTS idx_sessions_track ON sessions(track_name);
CREATE INDEX IF NOT EXISTS idx_sessions_sim ON sessions(sim);
CREATE INDEX IF NOT EXISTS idx_sessions_car_class ON sessions(car_class) WHERE car_class IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_activities_session ON activities(session_id);
CREATE INDEX IF NOT EXISTS idx_activities_category ON activities(category);
CREATE INDEX IF NOT EXISTS idx_activities_type ON activities(activity_type);
CREATE INDEX IF NOT EXISTS idx_activities_lap ON activities(lap);
CREATE INDEX IF NOT EXISTS idx_activities_session_time ON activities(session_time);
CREATE INDEX IF NOT EXISTS idx_activities_source ON activities(source);
CREATE INDEX IF NOT EXISTS idx_activities_importance ON activities(importance);
CREATE INDEX IF NOT EXISTS idx_activities_player ON activities(involves_player) WHERE involves_player = 1;
CREATE INDEX IF NOT EXISTS idx_laps_session ON lap_times(session_id);
CREATE INDEX IF NOT EXISTS idx_laps_number ON lap_times(session_id, lap_number);
CREATE INDEX IF NOT EXISTS idx_laps_valid ON lap_times(session_id, is_valid) WHERE is_valid = 1;
CREATE INDEX IF NOT EXISTS idx_laps_time ON lap_times(lap_time) WHERE lap_time IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_telemetry_files_session ON telemetry_files(session_id);
CREATE INDEX IF NOT EXISTS idx_telemetry_files_lap ON telemetry_files(session_id, lap);
CREATE INDEX IF NOT EXISTS idx_telemetry_files_time ON telemetry_files(session_id, start_time, end_time);
CREATE INDEX IF NOT EXISTS idx_laps_session_valid_time ON lap_times(session_id, is_valid, lap_time) WHERE is_valid = 1 AND lap_time IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_activities_session_category ON activities(session_id, category);
CREATE INDEX IF NOT EXISTS idx_activities_session_lap_time ON activities(session_id, lap, session_time);
)sql";
  return batch;
}

// Joins both steps for a new database, or one whose tables already have the indexed columns.
// Otherwise the two batches are needed separately, with migrate_columns between them.
const std::string& schema_batch() {
  static const std::string batch = table_batch() + index_batch();
  return batch;
}

// The three tables that refer to sessions go before it. With foreign keys enforced, dropping
// sessions first would delete its rows and set off the cascades. Dropping a table also drops its
// indexes and triggers, but user_version keeps its value.
const std::string& drop_batch() {
  static const std::string batch =
      "DROP TABLE IF EXISTS telemetry_files;\n"
      "DROP TABLE IF EXISTS activities;\n"
      "DROP TABLE IF EXISTS lap_times;\n"
      "DROP TABLE IF EXISTS sessions;\n"
      "DROP TABLE IF EXISTS coordinator;\n"
      "DROP TABLE IF EXISTS retired_cloud_sessions;\n"
      "DROP TABLE IF EXISTS pending_cloud_syncs;\n";
  return batch;
}

namespace {

// add_column_if_missing compares a column's type with this text to choose the fallback for filled
// tables, so created_at entries must use the constant rather than a differently worded type.
constexpr std::string_view kCreatedAtType = "TEXT DEFAULT CURRENT_TIMESTAMP";

// SQLite adds a NOT NULL column only with a non-null default, which existing rows then show; hence
// the defaults on entries whose CREATE TABLE has none, such as activities.source. The array size
// has to follow the list: too large a number compiles and leaves empty entries at the end.
constexpr std::array<MigratedColumn, 27> kMigratedColumns{{
    {"sessions", "sim", "TEXT NOT NULL DEFAULT 'iracing'"},
    {"sessions", "track_config", "TEXT"},
    {"sessions", "track_length", "REAL"},
    {"sessions", "car_name", "TEXT"},
    {"sessions", "car_class", "TEXT"},
    {"sessions", "series_name", "TEXT"},
    {"sessions", "metadata", "TEXT"},
    {"sessions", "created_at", kCreatedAtType},
    {"activities", "replay_frame", "INTEGER"},
    {"activities", "importance", "INTEGER NOT NULL DEFAULT 1"},
    {"activities", "involves_player", "INTEGER NOT NULL DEFAULT 0"},
    {"activities", "source", "TEXT NOT NULL DEFAULT 'import'"},
    {"activities", "data", "TEXT NOT NULL DEFAULT '{}'"},
    {"activities", "created_at", kCreatedAtType},
    {"lap_times", "metadata", "TEXT"},
    {"lap_times", "created_at", kCreatedAtType},
    {"lap_times", "cloud_synced", "INTEGER NOT NULL DEFAULT 0"},
    {"lap_times", "cloud_blob_url", "TEXT"},
    {"lap_times", "is_out_lap", "INTEGER NOT NULL DEFAULT 0"},
    {"lap_times", "incident_count", "INTEGER NOT NULL DEFAULT 0"},
    {"sessions", "cloud_id", "TEXT"},
    {"sessions", "track_display_name", "TEXT"},
    {"sessions", "track_config_display_name", "TEXT"},
    {"sessions", "track_internal_id", "TEXT"},
    {"sessions", "car_internal_id", "TEXT"},
    {"telemetry_files", "source", "TEXT NOT NULL DEFAULT 'import'"},
    {"telemetry_files", "created_at", kCreatedAtType},
}};

sql::SqlResult<bool> has_column(sql::Connection& connection, std::string_view table,
                                std::string_view column) {
  auto stmt = connection.prepare("PRAGMA table_info(" + std::string(table) + ")");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // The rows ran out without a match. A table that does not exist has no rows either, so it
    // gives false rather than an error.
    if (!*row) return false;
    auto name = stmt->text(1);
    if (!name) return std::unexpected(std::move(name.error()));
    if (*name == column) return true;
  }
}

// SQLite refuses to add a column whose default is CURRENT_TIMESTAMP to a table that has rows.
// Such a table (from a build that predates the column) gets the plain column, its rows are
// stamped now, and a trigger gives later rows the default the column would have had, so that
// every writer's rows keep being listed and aged by it.
sql::SqlResult<void> add_created_at_to_filled_table(sql::Connection& connection,
                                                    std::string_view table) {
  const std::string t(table);
  // The column has to exist before the UPDATE and the trigger can name it. The trigger runs after
  // the insert, when the row is there to be updated, and its WHEN leaves a created_at given by the
  // writer as it is.
  auto batch =
      connection.exec("ALTER TABLE " + t + " ADD COLUMN created_at TEXT;\n" + "UPDATE " + t +
                      " SET created_at = CURRENT_TIMESTAMP WHERE created_at IS NULL;\n" +
                      "CREATE TRIGGER IF NOT EXISTS " + t + "_created_at_default AFTER INSERT ON " +
                      t + " WHEN NEW.created_at IS NULL BEGIN UPDATE " + t +
                      " SET created_at = CURRENT_TIMESTAMP WHERE rowid = NEW.rowid; END;");
  return batch;
}

// Names to look up, kept by hand beside table_batch: a table left out here is checked by neither
// tables_show_older_schema nor the table pass of schema_is_complete.
constexpr std::array<std::string_view, 7> kTables{"sessions",           "activities",
                                                  "lap_times",          "telemetry_files",
                                                  "coordinator",        "retired_cloud_sessions",
                                                  "pending_cloud_syncs"};
// Has to match what index_batch creates. A name here that the batch does not create would keep
// schema_is_complete false even after the batch has run.
constexpr std::array<std::string_view, 23> kIndexes{"idx_sessions_started",
                                                    "idx_sessions_source",
                                                    "idx_sessions_track",
                                                    "idx_sessions_sim",
                                                    "idx_sessions_car_class",
                                                    "idx_activities_session",
                                                    "idx_activities_category",
                                                    "idx_activities_type",
                                                    "idx_activities_lap",
                                                    "idx_activities_session_time",
                                                    "idx_activities_source",
                                                    "idx_activities_importance",
                                                    "idx_activities_player",
                                                    "idx_laps_session",
                                                    "idx_laps_number",
                                                    "idx_laps_valid",
                                                    "idx_laps_time",
                                                    "idx_telemetry_files_session",
                                                    "idx_telemetry_files_lap",
                                                    "idx_telemetry_files_time",
                                                    "idx_laps_session_valid_time",
                                                    "idx_activities_session_category",
                                                    "idx_activities_session_lap_time"};

sql::SqlResult<bool> has_object(sql::Connection& connection, std::string_view type,
                                std::string_view name) {
  auto stmt = connection.prepare("SELECT 1 FROM sqlite_master WHERE type = ?1 AND name = ?2");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = stmt->bind_all(type, name); !b) return std::unexpected(std::move(b.error()));
  // A row means the object exists, no row means it does not, and a failed step is passed on as an
  // error.
  return stmt->step();
}

// Lists the columns in table order; an empty list means the table does not exist, which
// tables_show_older_schema relies on.
sql::SqlResult<std::vector<std::string>> column_names(sql::Connection& connection,
                                                      std::string_view table) {
  auto stmt = connection.prepare("PRAGMA table_info(" + std::string(table) + ")");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<std::string> names;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return names;
    auto name = stmt->text(1);
    if (!name) return std::unexpected(std::move(name.error()));
    names.push_back(std::move(*name));
  }
}

}  // namespace

// Compares column names only, not types or defaults, and ignores columns the current definitions
// lack. A sessions table without car_class gives true; one that lacks just cloud_id gives false,
// as table_batch does not define that column.
sql::SqlResult<bool> tables_show_older_schema(sql::Connection& connection) {
  // The current definitions, as SQLite itself lists them, from a scratch database.
  auto reference = sql::Connection::open(":memory:", {});
  if (!reference) return std::unexpected(std::move(reference.error()));
  if (auto r = reference->exec(table_batch()); !r) return std::unexpected(std::move(r.error()));
  for (auto table : kTables) {
    auto present = column_names(connection, table);
    if (!present) return std::unexpected(std::move(present.error()));
    if (present->empty()) continue;  // a missing table is only created
    auto wanted = column_names(*reference, table);
    if (!wanted) return std::unexpected(std::move(wanted.error()));
    for (const auto& column : *wanted) {
      if (std::find(present->begin(), present->end(), column) == present->end()) return true;
    }
  }
  return false;
}

// Reads without changing anything and stops at the first thing missing or the first error. It
// looks for names: a missing column outside kMigratedColumns, or a column with another type, is
// not noticed.
sql::SqlResult<bool> schema_is_complete(sql::Connection& connection) {
  for (auto table : kTables) {
    auto present = has_object(connection, "table", table);
    if (!present || !*present) return present;
  }
  for (auto index : kIndexes) {
    auto present = has_object(connection, "index", index);
    if (!present || !*present) return present;
  }
  for (const auto& c : kMigratedColumns) {
    auto present = has_column(connection, c.table, c.column);
    if (!present || !*present) return present;
  }
  return true;
}

std::span<const MigratedColumn> migrated_columns() { return kMigratedColumns; }

// Can be repeated: a column already present is left as it is, even if its type differs. On a
// filled table a created_at column takes a second path, while on an empty one the plain ALTER
// succeeds.
sql::SqlResult<void> add_column_if_missing(sql::Connection& connection, std::string_view table,
                                           std::string_view column, std::string_view type) {
  auto present = has_column(connection, table, column);
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present) return {};
  auto added = connection.exec("ALTER TABLE " + std::string(table) + " ADD COLUMN " +
                               std::string(column) + " " + std::string(type));
  if (!added) {
    // All three must match for the fallback: the created_at column, its usual type, and SQLite's
    // complaint about a non-constant default. Other failures, such as a missing table, go back to
    // the caller as they came.
    if (column != "created_at" || type != kCreatedAtType ||
        added.error().message.find("non-constant default") == std::string::npos) {
      return added;
    }
    auto repaired = add_created_at_to_filled_table(connection, table);
    if (!repaired) return repaired;
  }
  log::db()->info("Migrated table '{}': added column '{}'", table, column);
  return {};
}

// Goes through the list in order and stops at the first failure. Columns added before it stay
// unless the caller rolls back, and a repeat run skips them.
sql::SqlResult<void> migrate_columns(sql::Connection& connection) {
  for (const auto& c : kMigratedColumns) {
    auto added = add_column_if_missing(connection, c.table, c.column, c.type);
    if (!added) return added;
  }
  return {};
}

// A database whose version was never set reads as 0, SQLite's initial value.
std::expected<std::int32_t, sql::SqlError> read_schema_version(sql::Connection& connection) {
  auto stmt = connection.prepare("PRAGMA user_version");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(sql::SqlError{1, "Query returned no rows"});
  return stmt->int32(0);
}

// Only stores the number and checks nothing, so it belongs after the tables, columns and indexes
// are in place; set earlier, it would vouch for a schema that a later failure left unfinished.
sql::SqlResult<void> set_schema_version(sql::Connection& connection) {
  return connection.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
}

}  // namespace activity_store::db
