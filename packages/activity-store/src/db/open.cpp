// Opening activities.db: pragmas, schema, the forced migration of outdated files with its backup,
// the column migration, the version stamp and the boot repair.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "activity_store/db/database.hpp"
#include "activity_store/db/location.hpp"
#include "activity_store/db/schema.hpp"
#include "db_log.hpp"
#include "errors.hpp"

namespace activity_store {

namespace {

// Tables, then the missing columns, then the indexes (which may cover migrated columns).
DbResult<void> create_schema(sql::Connection& connection) {
  if (auto r = connection.exec(db::table_batch()); !r) {
    return std::unexpected(db::db_error(r.error()));
  }
  if (auto r = db::migrate_columns(connection); !r) {
    return std::unexpected(db::db_error(r.error()));
  }
  if (auto r = connection.exec(db::index_batch()); !r) {
    return std::unexpected(db::db_error(r.error()));
  }
  return {};
}

bool is_outdated(std::int32_t version) { return version >= 1 && version < db::kSchemaVersion; }

// Copies the committed state of the file (write-ahead log included) through a second, read-only
// connection, so the backup can be taken while the migrating connection holds the write lock.
// Written under a temporary name first, so a failed copy never replaces an older good backup.
DbResult<void> back_up(const std::filesystem::path& db_path, const std::filesystem::path& backup,
                       const DbOpenOptions& options) {
  auto source =
      sql::Connection::open(db_path, {.read_only = true, .busy_timeout = options.busy_timeout});
  if (!source) return std::unexpected(db::db_error(source.error()));
  std::filesystem::path temporary = backup;
  temporary += ".tmp";
  std::error_code ec;
  std::filesystem::remove(temporary, ec);
  auto copied = source->backup_to(temporary);
  if (!copied) {
    std::filesystem::remove(temporary, ec);
    return std::unexpected(db::db_error(copied.error()));
  }
  std::filesystem::rename(temporary, backup, ec);
  if (ec) {
    std::filesystem::remove(temporary, ec);
    return std::unexpected(db::io_error(ec));
  }
  return {};
}

// Versions 1 to 3 are rebuilt from scratch. Unlike the plain path this runs in one transaction,
// re-reads the version under the write lock (another process may have migrated meanwhile) and
// refuses to drop anything unless the backup was written.
DbResult<bool> forced_migration(sql::Connection& connection, const std::filesystem::path& path,
                                const DbOpenOptions& options) {
  auto tx = sql::Transaction::begin(connection, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(db::db_error(tx.error()));
  auto version = db::read_schema_version(connection).value_or(0);
  if (!is_outdated(version)) {
    auto committed = tx->commit();
    if (!committed) return std::unexpected(db::db_error(committed.error()));
    return false;
  }

  // Only a stamp says outdated (a sibling program, a restored header): the rows fit the current
  // schema, so they are kept and the file is stamped current by the plain path.
  auto older = db::tables_show_older_schema(connection);
  if (!older) return std::unexpected(db::db_error(older.error()));
  if (!*older) {
    auto committed = tx->commit();
    if (!committed) return std::unexpected(db::db_error(committed.error()));
    db::log::db()->warn(
        "Activity DB is stamped v{} but its tables are current; keeping its rows and stamping v{}",
        version, db::kSchemaVersion);
    return false;
  }

  const auto backup = migration_backup_path(path, version);
  if (auto copied = back_up(path, backup, options); !copied) {
    db::log::db()->warn("Could not backup old DB before migration: {}", copied.error().text());
    return std::unexpected(db::db_error_text(
        "could not back up the outdated database (v" + std::to_string(version) + ") to " +
        db::quoted(backup) + ", so it was left unchanged: " + copied.error().text()));
  }
  db::log::db()->info("Backed up old DB (v{}) to {}", version, db::quoted(backup));
  db::log::db()->info(
      "Activity DB schema v{} is outdated (current: v{}), dropping tables for forced migration",
      version, db::kSchemaVersion);

  if (auto r = connection.exec(db::drop_batch()); !r) {
    return std::unexpected(db::db_error(r.error()));
  }
  db::log::db()->info("Old tables dropped, recreating schema");
  if (auto r = create_schema(connection); !r) return std::unexpected(std::move(r.error()));
  if (auto r = db::set_schema_version(connection); !r) {
    return std::unexpected(db::db_error(r.error()));
  }
  if (auto r = tx->commit(); !r) return std::unexpected(db::db_error(r.error()));
  db::log::db()->info("Set activity DB schema version to v{}", db::kSchemaVersion);
  return true;
}

// Creates what is missing. One write transaction, so two processes opening the same file at once
// cannot both try to add the same column; a file that is already complete is only read, so opening
// never waits for another process's write.
DbResult<void> bring_up_to_date(sql::Connection& connection) {
  auto version = db::read_schema_version(connection);
  if (version && *version >= db::kSchemaVersion &&
      db::schema_is_complete(connection).value_or(false)) {
    return {};
  }
  auto tx = sql::Transaction::begin(connection, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(db::db_error(tx.error()));
  if (auto r = create_schema(connection); !r) return std::unexpected(std::move(r.error()));
  // A newer sibling's version is kept: it knows a schema that is a superset of this one.
  version = db::read_schema_version(connection);
  bool stamp = !version || *version < db::kSchemaVersion;
  if (stamp) {
    if (auto r = db::set_schema_version(connection); !r) {
      return std::unexpected(db::db_error(r.error()));
    }
  }
  if (auto r = tx->commit(); !r) return std::unexpected(db::db_error(r.error()));
  if (stamp) db::log::db()->info("Set activity DB schema version to v{}", db::kSchemaVersion);
  return {};
}

// Open sessions are few however large the store grows, so the boot repair reads them through a
// partial index of this application's own rather than every row of its source. It is not one of
// the shared format's indexes: a file without it (a sibling's, or one rebuilt by a sibling's
// migration) is only slower, so creating it never fails the opening.
constexpr const char* kOpenSessionsIndex = "sessions_open_by_source";

void ensure_open_sessions_index(sql::Connection& connection) {
  auto present = [&]() -> sql::SqlResult<bool> {
    auto stmt =
        connection.prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto b = stmt->bind(1, std::string_view(kOpenSessionsIndex)); !b) {
      return std::unexpected(std::move(b.error()));
    }
    return stmt->step();
  }();
  if (present && *present) return;
  auto created = connection.exec(std::string("CREATE INDEX IF NOT EXISTS ") + kOpenSessionsIndex +
                                 " ON sessions(source) WHERE ended_at IS NULL");
  if (!created) {
    db::log::db()->warn("Could not create the index of open sessions: {}",
                        db::db_error(created.error()).text());
  }
}

// Closes the sessions this application left open when it last stopped, and answers their ids.
// Sessions of other sources may be live in a sibling process right now, so they are never
// touched. With none open nothing is written, so a sibling's long write does not delay the start.
std::vector<std::string> close_stale_sessions(sql::Connection& connection, ActivitySource source) {
  std::vector<std::string> open_ids;
  auto listed = [&]() -> sql::SqlResult<void> {
    auto stmt =
        connection.prepare("SELECT id FROM sessions WHERE ended_at IS NULL AND source = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto b = stmt->bind(1, as_db_str(source)); !b) return std::unexpected(std::move(b.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return {};
      if (auto id = stmt->text(0)) open_ids.push_back(std::move(*id));
    }
  }();
  if (!listed) open_ids.clear();
  if (listed && open_ids.empty()) return {};
  auto repaired = [&]() -> sql::SqlResult<std::int64_t> {
    auto stmt = connection.prepare(
        "UPDATE sessions SET ended_at = COALESCE((SELECT MAX(completed_at) FROM lap_times "
        "WHERE session_id = sessions.id), started_at) WHERE ended_at IS NULL AND source = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto b = stmt->bind(1, as_db_str(source)); !b) return std::unexpected(std::move(b.error()));
    if (auto r = stmt->run(); !r) return std::unexpected(std::move(r.error()));
    return connection.changes();
  }();
  if (!repaired) {
    db::log::db()->warn("Failed to close stale sessions on boot: {}",
                        db::db_error(repaired.error()).text());
    return {};
  }
  if (*repaired > 0) db::log::db()->info("Closed {} stale sessions on boot", *repaired);
  return open_ids;
}

// A recording takes up only open rows, so the journals a crashed session left would otherwise
// wait for a simulator that hands out the same session id again: they become its files now.
void recover_closed_sessions(TelemetrySlot& slot, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (auto r = recover_closed_session(slot, id); !r) {
      db::log::db()->warn("Failed to recover the journals of session {}: {}", id, r.error().text());
    }
  }
}

}  // namespace

std::filesystem::path migration_backup_path(const std::filesystem::path& db_path,
                                            std::int32_t old_version) {
  std::filesystem::path backup = db_path;
  backup.replace_extension("v" + std::to_string(old_version) + ".db.bak");
  return backup;
}

DbResult<Database> open_activity_db(ActivitySource source, const DbOpenOptions& options) {
  auto path = activity_db_path();
  if (!path) return std::unexpected(std::move(path.error()));
  return open_activity_db_at(*path, source, options);
}

DbResult<Database> open_activity_db_at(const std::filesystem::path& path, ActivitySource source,
                                       const DbOpenOptions& options) {
  db::log::db()->info("Opening activity database at: {}", db::quoted(path));
  auto opened =
      sql::Connection::open(path, {.read_only = false, .busy_timeout = options.busy_timeout});
  if (!opened) return std::unexpected(db::db_error(opened.error()));
  sql::Connection connection = std::move(*opened);

  const std::string pragmas =
      "PRAGMA journal_mode = WAL;\nPRAGMA synchronous = NORMAL;\n"
      "PRAGMA busy_timeout = " +
      std::to_string(options.busy_timeout.count()) + ";\nPRAGMA cache_size = 10000;\n";
  if (auto r = connection.exec(pragmas); !r) return std::unexpected(db::db_error(r.error()));
  if (auto r = connection.exec("PRAGMA foreign_keys = ON;"); !r) {
    return std::unexpected(db::db_error(r.error()));
  }

  // The handle is shared only once it is complete, so the opening needs no lock of its own.
  auto version = db::read_schema_version(connection).value_or(0);
  bool migrated = false;
  if (is_outdated(version)) {
    auto forced = forced_migration(connection, path, options);
    if (!forced) return std::unexpected(std::move(forced.error()));
    migrated = *forced;
  }
  if (!migrated) {
    if (auto r = bring_up_to_date(connection); !r) return std::unexpected(std::move(r.error()));
  }
  db::log::db()->debug("Activity database schema initialized");
  db::log::db()->info("Activity store initialized for {}", debug_name(source));

  ensure_open_sessions_index(connection);
  const auto closed = close_stale_sessions(connection, source);

  auto shared = std::make_shared<support::Mutex<sql::Connection>>(std::move(connection));
  auto slot = std::make_shared<TelemetrySlot>(options.telemetry);
  recover_closed_sessions(*slot, closed);
  return Database(std::move(shared), source, std::move(slot));
}

}  // namespace activity_store
