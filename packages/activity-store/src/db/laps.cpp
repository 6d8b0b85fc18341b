// Queries on the lap_times table and the cloud sync's bookkeeping columns.
#include <cmath>
#include <string>

#include "activity_store/db/database.hpp"
#include "query.hpp"
#include "row_mapping.hpp"

namespace activity_store {

namespace {

// Ends in a blank and without a WHERE, so callers append their own condition. The rows go to
// db::lap_from_row, which has to agree with this column list. The cloud columns are left out: they
// are read and written only by the queries further down.
constexpr std::string_view kLapSelect =
    "SELECT id, session_id, lap_number, lap_time, sector1, sector2, sector3, is_valid, position, "
    "class_position, fuel_at_start, tire_compound, pitted, is_out_lap, incident_count, flags, "
    "replay_frame_start, replay_frame_end, completed_at, metadata FROM lap_times ";

// The value of a one-column, at most one-row statement; empty for no row or NULL.
template <class... A>
DbResult<std::optional<double>> query_real(sql::Connection& connection, std::string_view text,
                                           const A&... args) {
  auto stmt = db::prepare_bound(connection, text, args...);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto value = db::first_row<std::optional<double>>(
      *stmt, [](const sql::Statement& row) { return row.optional_real(0); });
  if (!value) return std::unexpected(std::move(value.error()));
  // The outer optional says whether there was a row, the inner one whether its value was NULL.
  // Both kinds of absence become nullopt here, so an AVG over no laps and a session that does not
  // exist look the same to the caller.
  return value->value_or(std::nullopt);
}

// The text counterpart of query_real. An empty string is still a value here and is not turned into
// nullopt; get_lap_blob_url makes that step itself.
template <class... A>
DbResult<std::optional<std::string>> query_text(sql::Connection& connection, std::string_view text,
                                                const A&... args) {
  auto stmt = db::prepare_bound(connection, text, args...);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto value = db::first_row<std::optional<std::string>>(
      *stmt, [](const sql::Statement& row) { return row.optional_text(0); });
  if (!value) return std::unexpected(std::move(value.error()));
  return value->value_or(std::nullopt);
}

}  // namespace

// A lap is identified by session and lap number, so writing it again updates the stored row. That
// row keeps its first id and replay_frame_start, and cloud_synced and cloud_blob_url stay
// untouched because the statement does not name them.
DbResult<void> Database::upsert_lap(const LapTime& l) const {
  auto guard = db::lock_connection(connection_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  // The arguments are bound by position: their order must match the column list, and a new column
  // needs a place in the list, the placeholders, the arguments and, if it may change later, the
  // conflict clause.
  auto changed = db::execute(
      **guard,
      "INSERT INTO lap_times (id, session_id, lap_number, lap_time, sector1, sector2, sector3, "
      "is_valid, position, class_position, fuel_at_start, tire_compound, pitted, is_out_lap, "
      "incident_count, flags, replay_frame_start, replay_frame_end, completed_at, metadata) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
      "?19, ?20) ON CONFLICT(session_id, lap_number) DO UPDATE SET lap_time = excluded.lap_time, "
      "sector1 = excluded.sector1, sector2 = excluded.sector2, sector3 = excluded.sector3, "
      "is_valid = excluded.is_valid, position = excluded.position, "
      "class_position = excluded.class_position, fuel_at_start = excluded.fuel_at_start, "
      "tire_compound = excluded.tire_compound, pitted = excluded.pitted, "
      "is_out_lap = excluded.is_out_lap, incident_count = excluded.incident_count, "
      "flags = excluded.flags, replay_frame_end = excluded.replay_frame_end, "
      "completed_at = excluded.completed_at, metadata = excluded.metadata",
      l.id, l.sessionId, l.lapNumber, l.lapTime, l.sector1, l.sector2, l.sector3, l.isValid,
      l.position, l.classPosition, l.fuelAtStart, l.tireCompound, l.pitted, l.isOutLap,
      l.incidentCount, l.flags, l.replayFrameStart, l.replayFrameEnd, l.completedAt, l.metadata);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

// Returns incomplete laps too, unlike get_unsynced_laps.
DbResult<std::vector<LapTime>> Database::get_laps(std::string_view session_id) const {
  auto guard = db::lock_connection(connection_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto stmt = db::prepare_bound(
      **guard, std::string(kLapSelect) + "WHERE session_id = ?1 ORDER BY lap_number ASC",
      session_id);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return db::collect_rows<LapTime>(*stmt, db::lap_from_row);
}

// Runs its queries under one hold of the lock, so they describe the same laps as far as this
// connection's writes go. Apart from the total, only valid laps count. A session without laps is
// no error: the counts are 0 and the times stay empty.
DbResult<LapStats> Database::get_lap_stats(std::string_view session_id) const {
  auto guard = db::lock_connection(connection_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  sql::Connection& c = **guard;
  LapStats stats;
  stats.session_id = std::string(session_id);

  {
    auto stmt = db::prepare_bound(c,
                                  "SELECT COUNT(*), SUM(CASE WHEN is_valid = 1 THEN 1 ELSE 0 END) "
                                  "FROM lap_times WHERE session_id = ?1",
                                  session_id);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = db::first_row<std::pair<std::int32_t, std::int32_t>>(
        *stmt,
        [](const sql::Statement& r) -> sql::SqlResult<std::pair<std::int32_t, std::int32_t>> {
          auto total = r.int32(0);
          if (!total) return std::unexpected(std::move(total.error()));
          // SUM over no rows is NULL while COUNT is 0, so the second column is read as optional
          // and NULL becomes 0.
          auto valid = r.optional_int32(1);
          if (!valid) return std::unexpected(std::move(valid.error()));
          return std::pair<std::int32_t, std::int32_t>(*total, valid->value_or(0));
        });
    if (!row) return std::unexpected(std::move(row.error()));
    // An aggregate without GROUP BY returns a row even when no lap matches, so the counts are
    // filled for an unknown session as well.
    if (*row) std::tie(stats.total_laps, stats.valid_laps) = **row;
  }

  // Every later statement's failure is reported too: an absent value must mean "no such lap",
  // never "the query broke".
  {
    // Sorting and taking the first row brings the lap number along with the fastest time. Laps
    // without a time are excluded because SQLite sorts NULL first and such a lap would win.
    auto stmt = db::prepare_bound(c,
                                  "SELECT lap_time, lap_number FROM lap_times WHERE session_id = "
                                  "?1 AND is_valid = 1 AND lap_time IS NOT NULL "
                                  "ORDER BY lap_time ASC LIMIT 1",
                                  session_id);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = db::first_row<std::pair<double, std::int32_t>>(
        *stmt, [](const sql::Statement& r) -> sql::SqlResult<std::pair<double, std::int32_t>> {
          auto time = r.real(0);
          if (!time) return std::unexpected(std::move(time.error()));
          auto number = r.int32(1);
          if (!number) return std::unexpected(std::move(number.error()));
          return std::pair<double, std::int32_t>(*time, *number);
        });
    if (!row) return std::unexpected(std::move(row.error()));
    // Without a valid timed lap there is no row, and both best-lap fields stay empty.
    if (*row) {
      stats.best_lap_time = (*row)->first;
      stats.best_lap_number = (*row)->second;
    }
  }

  // Couples a one-value query with the field of stats that receives it. The loop below relies on
  // every text taking just the session id.
  struct RealStat {
    std::string_view text;
    std::optional<double>* out;
  };
  for (const RealStat& s :
       {RealStat{"SELECT AVG(lap_time) FROM lap_times WHERE session_id = ?1 AND is_valid = 1 "
                 "AND lap_time IS NOT NULL",
                 &stats.average_lap_time},
        RealStat{"SELECT MIN(sector1) FROM lap_times WHERE session_id = ?1 AND is_valid = 1 AND "
                 "sector1 IS NOT NULL",
                 &stats.best_sector1},
        RealStat{"SELECT MIN(sector2) FROM lap_times WHERE session_id = ?1 AND is_valid = 1 AND "
                 "sector2 IS NOT NULL",
                 &stats.best_sector2},
        RealStat{"SELECT MIN(sector3) FROM lap_times WHERE session_id = ?1 AND is_valid = 1 AND "
                 "sector3 IS NOT NULL",
                 &stats.best_sector3}}) {
    // AVG and MIN over no rows give NULL, which query_real returns as an empty optional, so a
    // sector that was never timed leaves its field empty instead of 0.
    auto value = query_real(c, s.text, session_id);
    if (!value) return std::unexpected(std::move(value.error()));
    *s.out = *value;
  }
  // Each best sector may come from a different lap: 30.1 from lap 2, 41.5 from lap 5 and 28.0 from
  // lap 3 make 99.6, a time that no single lap need have reached. With any sector missing the sum
  // would be too short, so the field stays empty.
  if (stats.best_sector1 && stats.best_sector2 && stats.best_sector3) {
    stats.theoretical_best = *stats.best_sector1 + *stats.best_sector2 + *stats.best_sector3;
  }

  // With fewer than three valid laps the consistency stays empty, as a spread over one or two laps
  // says little.
  if (stats.valid_laps >= 3) {
    // The mean of squared deviations in SQL, the square root here: SQLite builds need not have
    // math functions.
    auto variance = query_real(
        c,
        "SELECT AVG((lap_time - avg_time) * (lap_time - avg_time)) FROM lap_times, "
        "(SELECT AVG(lap_time) as avg_time FROM lap_times WHERE session_id = ?1 AND is_valid = 1 "
        "AND lap_time IS NOT NULL) WHERE session_id = ?1 AND is_valid = 1 AND lap_time IS NOT NULL",
        session_id);
    if (!variance) return std::unexpected(std::move(variance.error()));
    // The result is the standard deviation with division by the number of laps: times of 90, 91
    // and 92 have the mean 91 and squared deviations 1, 0 and 1, so the variance is 2/3 and the
    // consistency about 0.816. The comparison also keeps a NaN out of the square root.
    if (*variance && **variance >= 0.0) stats.consistency = std::sqrt(**variance);
  }
  return stats;
}

// Overwrites any earlier id without recording it in retired_cloud_sessions;
// adopt_complete_cloud_copy does both. An unknown session changes no row and still counts as
// success.
DbResult<void> Database::set_session_cloud_id(std::string_view session_id,
                                              std::string_view cloud_id) const {
  auto guard = db::lock_connection(connection_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto r =
      db::execute(**guard, "UPDATE sessions SET cloud_id = ?2 WHERE id = ?1", session_id, cloud_id);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Clears the id alone. The laps keep their sync marks and blob URLs; retire_session_cloud_copy is
// the call that resets all of them together.
DbResult<void> Database::clear_session_cloud_id(std::string_view session_id) const {
  auto guard = db::lock_connection(connection_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto r = db::execute(**guard, "UPDATE sessions SET cloud_id = NULL WHERE id = ?1", session_id);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// An unknown session and a session without a cloud id both give an empty result; only a failed
// query is an error.
DbResult<std::optional<std::string>> Database::get_session_cloud_id(
    std::string_view session_id) const {
  auto guard = db::lock_connection(connection_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return query_text(**guard, "SELECT cloud_id FROM sessions WHERE id = ?1", session_id);
}

// Takes the lap out of get_unsynced_laps until retire_session_cloud_copy resets the mark. A lap
// that is not stored changes nothing and is not reported.
DbResult<void> Database::mark_lap_synced(std::string_view session_id,
                                         std::int32_t lap_number) const {
  auto guard = db::lock_connection(connection_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto r = db::execute(
      **guard, "UPDATE lap_times SET cloud_synced = 1 WHERE session_id = ?1 AND lap_number = ?2",
      session_id, lap_number);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Returns the laps still to be uploaded, in lap order. Laps marked incomplete are held back in two
// passes, first by the text pattern in SQL and then by is_incomplete() on the rows that remain.
DbResult<std::vector<LapTime>> Database::get_unsynced_laps(std::string_view session_id) const {
  auto guard = db::lock_connection(connection_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  // The IS NULL branch is needed because NULL NOT LIKE a pattern is itself NULL, which would drop
  // every lap without metadata.
  auto stmt = db::prepare_bound(
      **guard,
      std::string(kLapSelect) +
          "WHERE session_id = ?1 AND cloud_synced = 0 AND (metadata IS NULL OR metadata NOT "
          "LIKE '%\"incomplete\":true%') ORDER BY lap_number ASC",
      session_id);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto laps = db::collect_rows<LapTime>(*stmt, db::lap_from_row);
  if (!laps) return laps;
  // The text filter misses markers written with blanks; the parse test catches them.
  std::erase_if(*laps, [](const LapTime& lap) { return is_incomplete(lap); });
  return laps;
}

// Stores the URL alone; the lap's sync mark is set separately by mark_lap_synced. A lap that is
// not stored changes nothing, and the call still succeeds.
DbResult<void> Database::set_lap_blob_url(std::string_view session_id, std::int32_t lap_number,
                                          std::string_view url) const {
  auto guard = db::lock_connection(connection_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto r = db::execute(
      **guard, "UPDATE lap_times SET cloud_blob_url = ?3 WHERE session_id = ?1 AND lap_number = ?2",
      session_id, lap_number, url);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

DbResult<std::optional<std::string>> Database::get_lap_blob_url(std::string_view session_id,
                                                                std::int32_t lap_number) const {
  auto guard = db::lock_connection(connection_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto url = query_text(
      **guard, "SELECT cloud_blob_url FROM lap_times WHERE session_id = ?1 AND lap_number = ?2",
      session_id, lap_number);
  // A stored empty URL is reported as absent, so callers have a single form of "no URL" to test
  // for. A failed query falls through and is returned as the error.
  if (url && *url && (*url)->empty()) return std::optional<std::string>{};
  return url;
}

// Drops the URLs of all the session's laps but leaves cloud_synced as it is, so the laps do not
// come back as unsynced.
DbResult<void> Database::clear_session_blob_urls(std::string_view session_id) const {
  auto guard = db::lock_connection(connection_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto r = db::execute(**guard, "UPDATE lap_times SET cloud_blob_url = NULL WHERE session_id = ?1",
                       session_id);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

namespace {

// Collects the first column of every row. The statement must already be bound, and the caller must
// still hold the connection lock.
DbResult<std::vector<std::string>> text_column(sql::Statement& stmt) {
  return db::collect_rows<std::string>(stmt, [](sql::Statement& row) { return row.text(0); });
}

}  // namespace

// Detaches a session from its cloud copy: notes the cloud id as retired, gathers the laps that
// were synced, then clears the id, the marks and the URLs. Returns the gathered lap numbers in
// ascending order. All of it commits together, so the id cannot vanish from the session without
// having been noted.
DbResult<std::vector<std::int32_t>> Database::retire_session_cloud_copy(
    std::string_view session_id) const {
  auto guard = db::lock_connection(connection_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  sql::Connection& c = **guard;
  // IMMEDIATE takes the write lock at the start, so no other process can change the id or the
  // marks between the reads here and the updates that follow.
  auto tx = sql::Transaction::begin(c, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(db::db_error(tx.error()));
  // Has to run before the updates, since it copies the id that they set to NULL. A session without
  // a cloud id inserts nothing, and OR IGNORE lets a pair that is already recorded pass without an
  // error.
  auto retired = db::execute(c,
                             "INSERT OR IGNORE INTO retired_cloud_sessions (session_id, cloud_id) "
                             "SELECT id, cloud_id FROM sessions WHERE id = ?1 AND cloud_id IS NOT "
                             "NULL AND cloud_id <> ''",
                             session_id);
  if (!retired) return std::unexpected(std::move(retired.error()));
  auto stmt = db::prepare_bound(
      c,
      "SELECT lap_number FROM lap_times WHERE session_id = ?1 AND cloud_synced <> 0 "
      "ORDER BY lap_number ASC",
      session_id);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // The numbers are read into memory before the marks are reset, because afterwards this query
  // would find none. If laps 1, 2 and 4 of four are synced, the result is 1, 2, 4, and all four
  // are unsynced after the commit.
  auto synced =
      db::collect_rows<std::int32_t>(*stmt, [](sql::Statement& row) { return row.int32(0); });
  if (!synced) return std::unexpected(std::move(synced.error()));
  for (std::string_view statement :
       {"UPDATE sessions SET cloud_id = NULL WHERE id = ?1",
        "UPDATE lap_times SET cloud_synced = 0, cloud_blob_url = NULL WHERE session_id = ?1"}) {
    auto r = db::execute(c, statement, session_id);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(db::db_error(committed.error()));
  return synced;
}

// Makes cloud_id the session's cloud copy and treats every stored lap as being in it, in one
// transaction. With A stored and B adopted, A is recorded as retired, B is removed from the
// retired list if it was there, and the session then holds B. Adopting A again retires nothing.
DbResult<void> Database::adopt_complete_cloud_copy(std::string_view session_id,
                                                   std::string_view cloud_id) const {
  auto guard = db::lock_connection(connection_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  sql::Connection& c = **guard;
  auto tx = sql::Transaction::begin(c, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(db::db_error(tx.error()));
  // The order matters: the first statement reads the old id, which the last one overwrites. The
  // DELETE keeps the id in use from also being listed as retired.
  for (std::string_view statement :
       {"INSERT OR IGNORE INTO retired_cloud_sessions (session_id, cloud_id) SELECT id, cloud_id "
        "FROM sessions WHERE id = ?1 AND cloud_id IS NOT NULL AND cloud_id <> '' AND cloud_id <> "
        "?2",
        "DELETE FROM retired_cloud_sessions WHERE session_id = ?1 AND cloud_id = ?2",
        "UPDATE sessions SET cloud_id = ?2 WHERE id = ?1"}) {
    // The three texts each use both ?1 and ?2, so one call serves them all. The lap update below
    // takes only the session id and is therefore run by itself.
    auto r = db::execute(c, statement, session_id, cloud_id);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  // Marks all laps of the session, including incomplete ones and those never marked singly, so
  // get_unsynced_laps returns nothing until a new lap is stored or the copy is retired.
  auto marked = db::execute(
      c, "UPDATE lap_times SET cloud_synced = 1, cloud_blob_url = NULL WHERE session_id = ?1",
      session_id);
  if (!marked) return std::unexpected(std::move(marked.error()));
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(db::db_error(committed.error()));
  return {};
}

// Records an id as retired without touching the session's current one. Adding a pair that is
// already recorded is ignored and succeeds.
DbResult<void> Database::add_retired_cloud_id(std::string_view session_id,
                                              std::string_view cloud_id) const {
  auto guard = db::lock_connection(connection_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto r = db::execute(
      **guard,
      "INSERT OR IGNORE INTO retired_cloud_sessions (session_id, cloud_id) VALUES (?1, ?2)",
      session_id, cloud_id);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Removes a single pair; other retired ids of the session remain. A pair that is not recorded is
// no error, so the call can be repeated.
DbResult<void> Database::forget_retired_cloud_id(std::string_view session_id,
                                                 std::string_view cloud_id) const {
  auto guard = db::lock_connection(connection_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto r = db::execute(**guard,
                       "DELETE FROM retired_cloud_sessions WHERE session_id = ?1 AND cloud_id = ?2",
                       session_id, cloud_id);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Oldest first; the id itself decides between entries with equal created_at, so the order is the
// same on every call. A session with nothing retired gives an empty list.
DbResult<std::vector<std::string>> Database::retired_cloud_ids(std::string_view session_id) const {
  auto guard = db::lock_connection(connection_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto stmt = db::prepare_bound(
      **guard,
      "SELECT cloud_id FROM retired_cloud_sessions WHERE session_id = ?1 ORDER BY created_at, "
      "cloud_id",
      session_id);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return text_column(*stmt);
}

// The pending state is the presence of a row, so both directions can be repeated without an error.
// OR IGNORE leaves an existing row, and with it the session's place in the pending order, as it
// was.
DbResult<void> Database::set_cloud_sync_pending(std::string_view session_id, bool pending) const {
  auto guard = db::lock_connection(connection_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto r = pending
               ? db::execute(**guard,
                             "INSERT OR IGNORE INTO pending_cloud_syncs (session_id) VALUES (?1)",
                             session_id)
               : db::execute(**guard, "DELETE FROM pending_cloud_syncs WHERE session_id = ?1",
                             session_id);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Oldest request first, with the session id deciding ties. The join only hides entries whose
// session is gone; it does not delete them.
DbResult<std::vector<std::string>> Database::pending_cloud_syncs() const {
  auto guard = db::lock_connection(connection_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  // Only sessions that still exist.
  auto stmt = db::prepare_bound(**guard,
                                "SELECT p.session_id FROM pending_cloud_syncs p JOIN sessions s ON "
                                "s.id = p.session_id ORDER BY p.created_at, p.session_id");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return text_column(*stmt);
}

}  // namespace activity_store
