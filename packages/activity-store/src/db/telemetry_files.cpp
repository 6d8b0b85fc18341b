// Rows of the telemetry_files table: one per telemetry file on disk.
#include <string>

#include "activity_store/db/database.hpp"
#include "query.hpp"
#include "row_mapping.hpp"

namespace activity_store {

// Adds the row for a session and lap, or refreshes the one that already holds that pair. If
// session "a", lap 3 exists, its path, size, sample count, times and frames are replaced, while
// its id, source and created_at stay as first stored, even when t carries another id.
DbResult<void> Database::upsert_telemetry_file(const TelemetryFileRecord& t) const {
  auto guard = db::lock_connection(connection_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto r = db::execute(
      **guard,
      "INSERT INTO telemetry_files (id, session_id, lap, file_path, file_size, sample_count, "
      "start_time, end_time, start_frame, end_frame, source) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
      "ON CONFLICT(session_id, lap) DO UPDATE SET file_path = excluded.file_path, "
      "file_size = excluded.file_size, sample_count = excluded.sample_count, "
      "start_time = excluded.start_time, end_time = excluded.end_time, "
      "start_frame = excluded.start_frame, end_frame = excluded.end_frame",
      t.id, t.sessionId, t.lap, t.filePath, t.fileSize, t.sampleCount, t.startTime, t.endTime,
      t.startFrame, t.endFrame, as_db_str(t.source));
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Lists the files of one session by lap, with rows that have no lap ahead of the numbered ones.
DbResult<std::vector<TelemetryFileRecord>> Database::list_telemetry_files(
    std::string_view session_id) const {
  auto guard = db::lock_connection(connection_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  // Declared after the guard, the statement is destroyed before it and so is finalized while the
  // connection is still locked.
  auto stmt = db::prepare_bound(
      **guard,
      "SELECT id, session_id, lap, file_path, file_size, sample_count, start_time, end_time, "
      "start_frame, end_frame, source, created_at FROM telemetry_files WHERE session_id = ?1 "
      "ORDER BY lap ASC NULLS FIRST",
      session_id);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return db::collect_rows<TelemetryFileRecord>(*stmt, db::telemetry_file_from_row);
}

// Deletes rows by their creation time and leaves the files they name on disk.
DbResult<void> Database::delete_old_telemetry_rows(std::int32_t days_to_keep) const {
  auto guard = db::lock_connection(connection_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  // For 30 this gives "-30 days", which SQLite's datetime() subtracts from the current UTC time.
  const std::string modifier = "-" + std::to_string(days_to_keep) + " days";
  auto r = db::execute(
      **guard, "DELETE FROM telemetry_files WHERE created_at < datetime('now', ?1)", modifier);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace activity_store
