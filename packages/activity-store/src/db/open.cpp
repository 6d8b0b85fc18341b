// Opening activities.db: pragmas, schema, the forced migration of outdated files with its backup,
// the column migration, the version stamp and the boot repair.
#include <array>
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
  if (version && *version == db::kSchemaVersion &&
      db::schema_is_complete(connection).value_or(false)) {
    return {};
  }
  auto tx = sql::Transaction::begin(connection, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(db::db_error(tx.error()));
  if (auto r = create_schema(connection); !r) return std::unexpected(std::move(r.error()));
  // Any other stamp, a newer one included, is set to the version whose tables the file now holds
  // for certain; nothing is dropped for it.
  version = db::read_schema_version(connection);
  bool stamp = !version || *version != db::kSchemaVersion;
  if (stamp) {
    if (auto r = db::set_schema_version(connection); !r) {
      return std::unexpected(db::db_error(r.error()));
    }
  }
  if (auto r = tx->commit(); !r) return std::unexpected(db::db_error(r.error()));
  if (stamp) db::log::db()->info("Set activity DB schema version to v{}", db::kSchemaVersion);
  return {};
}

// Indexes of this application's own, outside the shared format's set: a file without them (a
// sibling's, or one rebuilt by a sibling's migration) is only slower, so creating one never fails
// the opening.
struct OwnIndex {
  const char* name;
  const char* definition;  // what follows "ON "
  const char* purpose;     // for the warning when it cannot be made
};

constexpr std::array<OwnIndex, 2> kOwnIndexes = {{
    // Open sessions are few however large the store grows, so the boot repair reads them
    // through a partial index rather than every row of its source.
    {"sessions_open_by_source", "sessions(source) WHERE ended_at IS NULL", "open sessions"},
    // Every listing shows the newest first: read in that order, a page of 20 needs 20 rows
    // instead of sorting the whole table.
    {"sessions_by_created_at", "sessions(created_at)", "sessions by creation"},
}};

void ensure_own_indexes(sql::Connection& connection) {
  for (const OwnIndex& index : kOwnIndexes) {
    auto present = [&]() -> sql::SqlResult<bool> {
      auto stmt =
          connection.prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1");
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      if (auto b = stmt->bind(1, std::string_view(index.name)); !b) {
        return std::unexpected(std::move(b.error()));
      }
      return stmt->step();
    }();
    if (present && *present) continue;
    auto created = connection.exec(std::string("CREATE INDEX IF NOT EXISTS ") + index.name +
                                   " ON " + index.definition);
    if (!created) {
      db::log::db()->warn("Could not create the index of {}: {}", index.purpose,
                          db::db_error(created.error()).text());
    }
  }
}

// Closes the sessions this application left open when it last stopped, and answers their ids.
// Only this application's rows: the file is shared, and a sibling's open session may be live in
// its own process right now, where closing it would end that recording from outside. Each closed
// row is marked as closed after a crash (a member of its metadata, which siblings read as any
// other), so that the next recording of the same driving takes it up again as an open row. With
// none open nothing is written, so a sibling's long write does not delay the start.
std::vector<std::string> close_stale_sessions(sql::Connection& connection, ActivitySource source) {
  struct Open {
    std::string id;
    std::optional<std::string> metadata;
  };
  std::vector<Open> open_rows;
  auto listed = [&]() -> sql::SqlResult<void> {
    auto stmt = connection.prepare(
        "SELECT id, metadata FROM sessions WHERE ended_at IS NULL AND source = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto b = stmt->bind(1, as_db_str(source)); !b) return std::unexpected(std::move(b.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return {};
      auto id = stmt->text(0);
      if (!id) continue;
      auto metadata = stmt->optional_text(1);
      open_rows.push_back({std::move(*id), metadata ? std::move(*metadata) : std::nullopt});
    }
  }();
  if (!listed) open_rows.clear();
  if (listed && open_rows.empty()) return {};
  auto repaired = [&]() -> sql::SqlResult<std::int64_t> {
    auto tx = sql::Transaction::begin(connection, "BEGIN IMMEDIATE");
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto stmt = connection.prepare(
        "UPDATE sessions SET ended_at = COALESCE((SELECT MAX(completed_at) FROM lap_times "
        "WHERE session_id = sessions.id), started_at) WHERE ended_at IS NULL AND source = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto b = stmt->bind(1, as_db_str(source)); !b) return std::unexpected(std::move(b.error()));
    if (auto r = stmt->run(); !r) return std::unexpected(std::move(r.error()));
    const std::int64_t changed = connection.changes();
    // Rows the listing could not read are closed unmarked, as the repair always did.
    for (const auto& row : open_rows) {
      auto mark = connection.prepare("UPDATE sessions SET metadata = ?2 WHERE id = ?1");
      if (!mark) return std::unexpected(std::move(mark.error()));
      if (auto b = mark->bind_all(row.id, metadata_closed_after_crash(row.metadata)); !b) {
        return std::unexpected(std::move(b.error()));
      }
      if (auto r = mark->run(); !r) return std::unexpected(std::move(r.error()));
    }
    if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
    return changed;
  }();
  if (!repaired) {
    db::log::db()->warn("Failed to close stale sessions on boot: {}",
                        db::db_error(repaired.error()).text());
    return {};
  }
  if (*repaired > 0) db::log::db()->info("Closed {} stale sessions on boot", *repaired);
  std::vector<std::string> ids;
  for (auto& row : open_rows) ids.push_back(std::move(row.id));
  return ids;
}

// A crashed session's journals become its lap files with their rows, and every lap file it left
// without a lap row gets one, marked incomplete: nothing it recorded sits where no list shows it.
void recover_closed_sessions(const Database& db, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (auto r = recover_closed_session(db.telemetry(), id, &db); !r) {
      db::log::db()->warn("Failed to recover the journals of session {}: {}", id, r.error().text());
    }
    if (auto r = adopt_lap_files_without_rows(db, id); !r) {
      db::log::db()->warn("Failed to list the recovered laps of session {}: {}", id,
                          r.error().text());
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

  ensure_own_indexes(connection);
  const auto closed = close_stale_sessions(connection, source);

  auto shared = std::make_shared<support::Mutex<sql::Connection>>(std::move(connection));
  auto slot = std::make_shared<TelemetrySlot>(options.telemetry);
  Database db(std::move(shared), source, std::move(slot));
  recover_closed_sessions(db, closed);
  return db;
}

}  // namespace activity_store
