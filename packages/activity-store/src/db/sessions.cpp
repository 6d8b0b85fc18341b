// Queries on the sessions table, and deleting a session with everything that belongs to it.
#include <filesystem>
#include <string>
#include <system_error>

#include "activity_store/db/database.hpp"
#include "activity_store/telemetry_file/layout.hpp"
#include "db_log.hpp"
#include "query.hpp"
#include "row_mapping.hpp"

namespace activity_store {

namespace {

// The order is the contract with read_session, which goes by position: metadata is column 12 and
// created_at column 17. A column added in the middle would shift the fields after it.
constexpr std::string_view kSessionColumns =
    "id, sim, track_name, track_config, track_length, session_type, car_name, car_class, "
    "series_name, started_at, ended_at, source, metadata, track_display_name, "
    "track_config_display_name, track_internal_id, car_internal_id, created_at";

std::string session_select(std::string_view tail) {
  return "SELECT " + std::string(kSessionColumns) + " FROM sessions " + std::string(tail);
}

}  // namespace

// Writes a new session or updates the row with the same id in place. On an update started_at,
// source, created_at and cloud_id keep their stored values, while the other columns take the
// record's, so an empty endedAt in s clears a stored end. INSERT OR REPLACE would not do: it
// deletes the old row first, which with foreign keys enforced takes the session's laps, activities
// and telemetry file rows with it.
DbResult<void> Database::upsert_session(const RaceSession& s) const {
  auto guard = db::lock_connection(connection_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto changed = db::execute(
      **guard,
      "INSERT INTO sessions (id, sim, track_name, track_config, track_length, session_type, "
      "car_name, car_class, series_name, started_at, ended_at, source, metadata, "
      "track_display_name, track_config_display_name, track_internal_id, car_internal_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17) "
      "ON CONFLICT(id) DO UPDATE SET sim = excluded.sim, track_name = excluded.track_name, "
      "track_config = excluded.track_config, track_length = excluded.track_length, "
      "session_type = excluded.session_type, car_name = excluded.car_name, "
      "car_class = excluded.car_class, series_name = excluded.series_name, "
      "ended_at = excluded.ended_at, metadata = excluded.metadata, "
      "track_display_name = excluded.track_display_name, "
      "track_config_display_name = excluded.track_config_display_name, "
      "track_internal_id = excluded.track_internal_id, "
      "car_internal_id = excluded.car_internal_id",
      s.id, as_db_str(s.sim), s.trackName, s.trackConfig, s.trackLength, s.sessionType, s.carName,
      s.carClass, s.seriesName, s.startedAt, s.endedAt, as_db_str(s.source), s.metadata,
      s.trackDisplayName, s.trackConfigDisplayName, s.trackInternalId, s.carInternalId);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

DbResult<std::optional<RaceSession>> Database::get_session(std::string_view id) const {
  auto guard = db::lock_connection(connection_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto stmt = db::prepare_bound(**guard, session_select("WHERE id = ?1"), id);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return db::first_row<RaceSession>(*stmt, db::session_from_row);
}

// Newest first by when the row was stored, not by startedAt. CURRENT_TIMESTAMP counts whole
// seconds, so rows stored within the same second come in no fixed order. SQLite reads a negative
// limit as no limit.
DbResult<std::vector<RaceSession>> Database::list_sessions(std::int32_t limit) const {
  auto guard = db::lock_connection(connection_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto stmt =
      db::prepare_bound(**guard, session_select("ORDER BY created_at DESC LIMIT ?1 OFFSET ?2"),
                        limit, std::int32_t{0});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return db::collect_rows<RaceSession>(*stmt, db::session_from_row);
}

// The count sits at column 13, right after metadata, where session_with_count_from_row expects it.
// Being a subquery, it gives 0 for a session without activities, which an inner join would leave
// out.
DbResult<std::vector<SessionWithCount>> Database::list_sessions_with_counts(
    std::int32_t limit) const {
  auto guard = db::lock_connection(connection_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto stmt = db::prepare_bound(
      **guard,
      "SELECT s.id, s.sim, s.track_name, s.track_config, s.track_length, s.session_type, "
      "s.car_name, s.car_class, s.series_name, s.started_at, s.ended_at, s.source, s.metadata, "
      "(SELECT COUNT(*) FROM activities WHERE session_id = s.id) as activity_count, "
      "s.track_display_name, s.track_config_display_name, s.track_internal_id, "
      "s.car_internal_id, s.created_at FROM sessions s ORDER BY s.created_at DESC "
      "LIMIT ?1 OFFSET ?2",
      limit, std::int32_t{0});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return db::collect_rows<SessionWithCount>(*stmt, db::session_with_count_from_row);
}

// An id that matches no row changes nothing and still returns success.
DbResult<void> Database::end_session(std::string_view id, std::string_view ended_at) const {
  // One UPDATE of the one column: a read-then-rewrite would put back whatever another writer
  // changed in between.
  auto guard = db::lock_connection(connection_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto changed =
      db::execute(**guard, "UPDATE sessions SET ended_at = ?2 WHERE id = ?1", id, ended_at);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

// Deletes the rows in one transaction, then the folder. The inner block ends the transaction and
// lets go of the lock before the folder is touched, so slow file work does not hold up other
// database calls. An id without rows is not an error.
DbResult<void> Database::delete_session_cascade(std::string_view id) const {
  {
    auto guard = db::lock_connection(connection_);
    if (!guard) return std::unexpected(std::move(guard.error()));
    sql::Connection& connection = **guard;
    auto tx = sql::Transaction::begin(connection, "BEGIN DEFERRED");
    if (!tx) return std::unexpected(db::db_error(tx.error()));
    // The two cloud tables have no foreign key to sessions, so no cascade would clear them. The
    // sessions row goes last, after the rows that refer to it.
    for (std::string_view statement : {"DELETE FROM telemetry_files WHERE session_id = ?1",
                                       "DELETE FROM lap_times WHERE session_id = ?1",
                                       "DELETE FROM activities WHERE session_id = ?1",
                                       "DELETE FROM retired_cloud_sessions WHERE session_id = ?1",
                                       "DELETE FROM pending_cloud_syncs WHERE session_id = ?1",
                                       "DELETE FROM sessions WHERE id = ?1"}) {
      auto removed = db::execute(connection, statement, id);
      if (!removed) return std::unexpected(std::move(removed.error()));  // rolls back
    }
    if (auto committed = tx->commit(); !committed) {
      return std::unexpected(db::db_error(committed.error()));
    }
    db::log::db()->debug("Deleted session {} and all related data", id);
  }
  // The folder goes only after the rows are gone; its failure leaves a folder that retention
  // removes later, so it is not reported.
  auto base = telemetry_base_folder();
  if (base) (void)delete_session_telemetry_folder(*base, id);
  return {};
}

DbResult<void> delete_session_telemetry_folder(const std::filesystem::path& base,
                                               std::string_view session_id) {
  // An id that fails validation counts as nothing to delete. The check has to come before the join
  // below, since joining an absolute path would drop base altogether.
  if (!validate_session_id(session_id)) return {};
  const std::filesystem::path folder = base / std::string(session_id);
  std::error_code ec;
  // Does not follow links, so a link with this name is itself what is found, and remove_all then
  // removes the link and not its target.
  auto status = std::filesystem::symlink_status(folder, ec);
  if (ec || !std::filesystem::exists(status)) return {};
  // Only a folder whose own name is the id goes: where names are compared without regard to
  // case or form, the path could reach another session's folder.
  bool own = false;
  // For id Abc and a folder abc, a file system that ignores case finds the path, but no entry
  // equals Abc, so the folder stays. A listing error before a match also leaves own false, and
  // nothing is removed.
  for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string() == session_id) {
      own = true;
      break;
    }
  }
  if (!own) return {};
  std::filesystem::remove_all(folder, ec);
  if (ec) return std::unexpected(db::io_error(ec));
  db::log::telemetry_file()->info("Deleted telemetry files for session {}", session_id);
  return {};
}

}  // namespace activity_store
