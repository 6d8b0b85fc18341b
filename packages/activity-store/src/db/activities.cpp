// Queries on the activities table and the whole-file statistics.
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

#include "activity_store/db/database.hpp"
#include "query.hpp"
#include "row_mapping.hpp"

namespace activity_store {

namespace {

// The same fourteen columns in the same order as kInsertActivity. Rows selected with this list are
// handed to db::activity_from_row, so a change here has to be matched there.
constexpr std::string_view kActivityColumns =
    "id, session_id, category, activity_type, timestamp, session_time, lap, track_position, "
    "replay_frame, description, importance, involves_player, source, data";

// A plain INSERT, to which upsert_activity appends its conflict clause, so the text must stay open
// at the end. created_at is not listed: its value does not come from the record, although
// delete_old_activities depends on it.
constexpr std::string_view kInsertActivity =
    "INSERT INTO activities (id, session_id, category, activity_type, timestamp, session_time, "
    "lap, track_position, replay_frame, description, importance, involves_player, source, data) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";

// Binds by position, so the arguments must follow the column order of kInsertActivity. The source
// is stored as as_db_str() text, the same form that query_activities compares against.
sql::SqlResult<void> bind_activity(sql::Statement& stmt, const RaceActivityRecord& a) {
  return stmt.bind_all(a.id, a.sessionId, a.category, a.activityType, a.timestamp, a.sessionTime,
                       a.lap, a.trackPosition, a.replayFrame, a.description, a.importance,
                       a.involvesPlayer, as_db_str(a.source), a.data);
}

// Runs either insert text; the text must use the fourteen placeholders that bind_activity fills.
// It takes the connection lock itself and holds it until it returns.
DbResult<void> insert_with(const SharedConnection& connection, std::string_view text,
                           const RaceActivityRecord& a) {
  auto guard = db::lock_connection(connection);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto stmt = (*guard)->prepare(text);
  if (!stmt) return std::unexpected(db::db_error(stmt.error()));
  if (auto b = bind_activity(*stmt, a); !b) return std::unexpected(db::db_error(b.error()));
  if (auto r = stmt->run(); !r) return std::unexpected(db::db_error(r.error()));
  return {};
}

// The parameters of a built query, in placeholder order.
using QueryParam = std::variant<std::string, std::int32_t, double>;

// An absent list and an empty one both add nothing, so an empty list means no restriction rather
// than no match. The column name goes into the SQL as it is and must be fixed text.
void add_in_list(std::string& text, std::vector<QueryParam>& params, std::string_view column,
                 const std::optional<std::vector<std::string>>& values) {
  if (!values || values->empty()) return;
  text += " AND ";
  text += column;
  text += " IN (";
  for (std::size_t i = 0; i < values->size(); ++i) {
    // The value is stored first, so that params.size() is already its one-based placeholder
    // number. With a session id held as ?1, the categories incident and position become " AND
    // category IN (?2,?3)".
    params.emplace_back((*values)[i]);
    if (i > 0) text += ",";
    text += "?" + std::to_string(params.size());
  }
  text += ")";
}

// The clause must end in a bare question mark, because the parameter's number is appended to it:
// with three parameters stored, " AND lap >= ?" becomes " AND lap >= ?4". An absent value adds
// neither text nor parameter, which keeps the two in step.
template <class T>
void add_condition(std::string& text, std::vector<QueryParam>& params, std::string_view clause,
                   const std::optional<T>& value) {
  if (!value) return;
  params.emplace_back(*value);
  text += clause;
  text += std::to_string(params.size());
}

}  // namespace

// A record whose id is already stored is an error here; upsert_activity is the variant that
// accepts it.
DbResult<void> Database::insert_activity(const RaceActivityRecord& record) const {
  return insert_with(connection_, kInsertActivity, record);
}

DbResult<void> Database::upsert_activity(const RaceActivityRecord& record) const {
  // Built once, on the first call. On a known id only description, importance and data change;
  // lap, timestamps, category and the rest keep their first values. Importance can only rise: a
  // stored 3 stays 3 against a new 1 and becomes 5 against a new 5.
  static const std::string text =
      std::string(kInsertActivity) +
      " ON CONFLICT(id) DO UPDATE SET description = excluded.description, "
      "importance = MAX(activities.importance, excluded.importance), data = excluded.data";
  return insert_with(connection_, text, record);
}

// One lock, one transaction and one prepared statement for the whole batch. Any failing record, a
// duplicate id included, returns before the commit, so the batch is stored completely or not at
// all.
DbResult<void> Database::add_activities_batch(std::span<const RaceActivityRecord> records) const {
  auto guard = db::lock_connection(connection_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  sql::Connection& connection = **guard;
  auto tx = sql::Transaction::begin(connection, "BEGIN DEFERRED");
  if (!tx) return std::unexpected(db::db_error(tx.error()));
  auto stmt = connection.prepare(kInsertActivity);
  if (!stmt) return std::unexpected(db::db_error(stmt.error()));
  for (const auto& record : records) {
    if (auto b = bind_activity(*stmt, record); !b) return std::unexpected(db::db_error(b.error()));
    if (auto r = stmt->run(); !r) return std::unexpected(db::db_error(r.error()));
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the next
    // record depends on this.
    if (auto r = stmt->reset(); !r) return std::unexpected(db::db_error(r.error()));
  }
  stmt = sql::Statement{};  // finalized before COMMIT
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(db::db_error(committed.error()));
  }
  return {};
}

// Grows the text and its parameters side by side, then binds params[i] to placeholder i + 1. The
// WHERE 1=1 lets each optional piece start with AND. A filter with nothing set returns the whole
// table in session time order.
DbResult<std::vector<RaceActivityRecord>> Database::query_activities(
    const ActivityFilter& filter) const {
  // Only fixed text and numbered placeholders go into the statement; every value is bound.
  std::string text = "SELECT " + std::string(kActivityColumns) + " FROM activities WHERE 1=1";
  std::vector<QueryParam> params;
  add_condition(text, params, " AND session_id = ?", filter.sessionId);
  add_in_list(text, params, "category", filter.categories);
  add_in_list(text, params, "activity_type", filter.types);
  add_condition(text, params, " AND importance >= ?", filter.minImportance);
  // False acts like an absent value: it does not select the events without the player.
  if (filter.playerOnly.value_or(false)) text += " AND involves_player = 1";
  if (filter.source) {
    add_condition(text, params, " AND source = ?",
                  std::optional<std::string>(std::string(as_db_str(*filter.source))));
  }
  // Both ends are inclusive, so lapStart 3 with lapEnd 5 gives laps 3, 4 and 5. A row whose lap is
  // NULL drops out as soon as either bound is set, since a comparison with NULL is not true in
  // SQL.
  add_condition(text, params, " AND lap >= ?", filter.lapStart);
  add_condition(text, params, " AND lap <= ?", filter.lapEnd);
  add_condition(text, params, " AND session_time >= ?", filter.timeStart);
  add_condition(text, params, " AND session_time <= ?", filter.timeEnd);
  text += " ORDER BY session_time ASC";
  // SQLite accepts OFFSET only after LIMIT, so an offset without a limit is ignored.
  if (filter.limit) {
    add_condition(text, params, " LIMIT ?", filter.limit);
    add_condition(text, params, " OFFSET ?", filter.offset);
  }

  auto guard = db::lock_connection(connection_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto stmt = (*guard)->prepare(text);
  if (!stmt) return std::unexpected(db::db_error(stmt.error()));
  // Placeholders count from one, the vector from zero. The visit picks the bind call for the type
  // each parameter holds, so numbers are compared as numbers and not as text.
  for (std::size_t i = 0; i < params.size(); ++i) {
    auto bound = std::visit([&](const auto& v) { return stmt->bind(static_cast<int>(i + 1), v); },
                            params[i]);
    if (!bound) return std::unexpected(db::db_error(bound.error()));
  }
  return db::collect_rows<RaceActivityRecord>(*stmt, db::activity_from_row);
}

DbResult<std::vector<RaceActivityRecord>> Database::get_session_activities(
    std::string_view session_id) const {
  ActivityFilter filter;
  filter.sessionId = std::string(session_id);
  return query_activities(filter);
}

namespace {

// The statement must select the name first and the count second and take the session id as ?1. The
// caller holds the connection lock.
DbResult<std::vector<std::pair<std::string, std::int32_t>>> grouped_counts(
    sql::Connection& connection, std::string_view text, std::string_view session_id) {
  auto stmt = db::prepare_bound(connection, text, session_id);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return db::collect_rows<std::pair<std::string, std::int32_t>>(
      *stmt, [](const sql::Statement& row) -> sql::SqlResult<std::pair<std::string, std::int32_t>> {
        auto name = row.text(0);
        if (!name) return std::unexpected(std::move(name.error()));
        auto count = row.int32(1);
        if (!count) return std::unexpected(std::move(count.error()));
        return std::pair<std::string, std::int32_t>(std::move(*name), *count);
      });
}

// Works for any statement that yields one integer, such as the MAX(lap) below. The 64-bit result
// is narrowed, so it has to fit in 32 bits.
DbResult<std::int32_t> count32(sql::Connection& connection, std::string_view text,
                               std::string_view session_id) {
  auto count = db::query_count(connection, text, session_id);
  if (!count) return std::unexpected(std::move(count.error()));
  return static_cast<std::int32_t>(*count);
}

}  // namespace

// All six statements run under one hold of the lock, so no write through this connection falls
// between them and the figures agree with each other.
DbResult<SessionStats> Database::get_session_stats(std::string_view session_id) const {
  auto guard = db::lock_connection(connection_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  sql::Connection& connection = **guard;
  SessionStats stats;
  stats.session_id = std::string(session_id);

  // Every statement's failure is reported: a zero here would read as "no events".
  auto total =
      count32(connection, "SELECT COUNT(*) FROM activities WHERE session_id = ?1", session_id);
  if (!total) return std::unexpected(std::move(total.error()));
  stats.total_activities = *total;
  auto by_category = grouped_counts(
      connection,
      "SELECT category, COUNT(*) FROM activities WHERE session_id = ?1 GROUP BY category",
      session_id);
  if (!by_category) return std::unexpected(std::move(by_category.error()));
  stats.activities_by_category = std::move(*by_category);
  auto by_source = grouped_counts(
      connection, "SELECT source, COUNT(*) FROM activities WHERE session_id = ?1 GROUP BY source",
      session_id);
  if (!by_source) return std::unexpected(std::move(by_source.error()));
  stats.activities_by_source = std::move(*by_source);
  // This is the highest lap number among the activities, not a count of laps: events on laps 2 and
  // 7 give 7. MAX over no rows is NULL, which COALESCE turns into 0.
  auto laps = count32(
      connection, "SELECT COALESCE(MAX(lap), 0) FROM activities WHERE session_id = ?1", session_id);
  if (!laps) return std::unexpected(std::move(laps.error()));
  stats.total_laps = *laps;
  auto incidents = count32(
      connection, "SELECT COUNT(*) FROM activities WHERE session_id = ?1 AND category = 'incident'",
      session_id);
  if (!incidents) return std::unexpected(std::move(incidents.error()));
  stats.incidents = *incidents;
  auto positions = count32(
      connection, "SELECT COUNT(*) FROM activities WHERE session_id = ?1 AND category = 'position'",
      session_id);
  if (!positions) return std::unexpected(std::move(positions.error()));
  stats.position_changes = *positions;
  return stats;
}

// With days_to_keep 30 the modifier is "-30 days". datetime() yields UTC text in the form
// YYYY-MM-DD HH:MM:SS, so created_at must be stored in that form to compare correctly. Returns the
// number of rows removed.
DbResult<std::int32_t> Database::delete_old_activities(std::int32_t days_to_keep) const {
  auto guard = db::lock_connection(connection_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  const std::string modifier = "-" + std::to_string(days_to_keep) + " days";
  auto removed = db::execute(
      **guard, "DELETE FROM activities WHERE created_at < datetime('now', ?1)", modifier);
  if (!removed) return std::unexpected(std::move(removed.error()));
  return static_cast<std::int32_t>(*removed);
}

DbResult<DbStats> Database::get_db_stats() const {
  DbStats stats;
  std::filesystem::path path;
  {
    // The lock covers the counts and the file name only; the scope ends before the file system is
    // asked for the size, so other users of the connection do not wait for that.
    auto guard = db::lock_connection(connection_);
    if (!guard) return std::unexpected(std::move(guard.error()));
    sql::Connection& connection = **guard;
    // Pairs each whole-table count with the field of stats it fills.
    struct Count {
      std::string_view text;
      std::int64_t* out;
    };
    for (const Count& c : {Count{"SELECT COUNT(*) FROM sessions", &stats.session_count},
                           Count{"SELECT COUNT(*) FROM activities", &stats.activity_count},
                           Count{"SELECT COUNT(*) FROM lap_times", &stats.lap_count},
                           Count{"SELECT COUNT(*) FROM telemetry_files", &stats.telemetry_count}}) {
      auto n = db::query_count(connection, c.text);
      if (!n) return std::unexpected(std::move(n.error()));
      *c.out = *n;
    }
    path = connection.filename();
  }
  // The size of the main file alone, not its write-ahead log.
  std::error_code ec;
  // The error_code overload does not throw. An unreadable size is reported as 0 and the counts are
  // still returned, whereas a failed count fails the call.
  auto size = std::filesystem::file_size(path, ec);
  stats.db_size_bytes = ec ? 0 : static_cast<std::int64_t>(size);
  return stats;
}

}  // namespace activity_store
