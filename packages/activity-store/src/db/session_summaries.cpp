// Sessions with their cloud bookkeeping, for listings: one statement for every listed session
// instead of three reads per session.
#include <string>

#include "activity_store/db/database.hpp"
#include "query.hpp"
#include "row_mapping.hpp"

namespace activity_store {

namespace {

// Unsynced laps whose metadata the text test cannot settle: no exact incomplete marker, but the
// word (in another spelling, with blanks) or an escape that may spell it. Only these are parsed.
constexpr std::string_view kDoubtfulLap =
    "metadata IS NOT NULL AND metadata NOT LIKE '%\"incomplete\":true%' AND "
    "(metadata LIKE '%incomplete%' OR instr(metadata, '\\') > 0)";

// The sessions are chosen and ordered first, exactly as list_sessions does, so the laps are
// counted only for the rows listed. One pass over each session's laps yields three counts packed
// into one integer of 21 bits each (far more laps than a session can hold): all laps, the
// unsynced ones the text test keeps, and among those the doubtful ones.
constexpr int kCountBits = 21;
constexpr std::int64_t kCountMask = (std::int64_t{1} << kCountBits) - 1;

std::string summary_select() {
  const std::string bits = std::to_string(kCountBits);
  return "SELECT s.id, s.sim, s.track_name, s.track_config, s.track_length, s.session_type, "
         "s.car_name, s.car_class, s.series_name, s.started_at, s.ended_at, s.source, s.metadata, "
         "s.track_display_name, s.track_config_display_name, s.track_internal_id, "
         "s.car_internal_id, s.created_at, s.cloud_id, "
         "(SELECT COUNT(*) + (COALESCE(SUM(cloud_synced = 0 AND (metadata IS NULL OR metadata "
         "NOT LIKE '%\"incomplete\":true%')), 0) << " +
         bits + ") + (COALESCE(SUM(cloud_synced = 0 AND " + std::string(kDoubtfulLap) +
         "), 0) << " + std::to_string(2 * kCountBits) +
         ") FROM lap_times WHERE session_id = s.id) "
         "FROM (SELECT * FROM sessions ORDER BY created_at DESC LIMIT ?1 OFFSET ?2) s";
}

struct SummaryRow {
  SessionSummary summary;
  std::int64_t doubtful = 0;
};

sql::SqlResult<SummaryRow> summary_from_row(const sql::Statement& row) {
  auto session = db::session_from_row(row);
  if (!session) return std::unexpected(std::move(session.error()));
  auto cloud = row.optional_text(18);
  if (!cloud) return std::unexpected(std::move(cloud.error()));
  auto counts = row.int64(19);
  if (!counts) return std::unexpected(std::move(counts.error()));
  const auto total = static_cast<std::int32_t>(*counts & kCountMask);
  const auto kept = static_cast<std::int32_t>((*counts >> kCountBits) & kCountMask);
  const std::int64_t doubtful = (*counts >> (2 * kCountBits)) & kCountMask;
  // The doubtful laps are counted again once their metadata is parsed.
  const auto unsynced = kept - static_cast<std::int32_t>(doubtful);
  return SummaryRow{{std::move(*session), std::move(*cloud), total, unsynced}, doubtful};
}

// The doubtful laps of one session that are not incomplete after all.
DbResult<std::int32_t> unsynced_among_doubtful(sql::Connection& connection,
                                               std::string_view session_id) {
  auto stmt = db::prepare_bound(connection,
                                "SELECT metadata FROM lap_times WHERE session_id = ?1 AND "
                                "cloud_synced = 0 AND " +
                                    std::string(kDoubtfulLap),
                                session_id);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto metadata = db::collect_rows<std::optional<std::string>>(
      *stmt, [](const sql::Statement& s) { return s.optional_text(0); });
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  std::int32_t count = 0;
  for (const auto& m : *metadata) {
    if (!is_incomplete_metadata(m)) ++count;
  }
  return count;
}

}  // namespace

DbResult<std::vector<SessionSummary>> Database::list_session_summaries(std::int32_t limit) const {
  auto guard = db::lock_connection(connection_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  sql::Connection& connection = **guard;
  auto stmt = db::prepare_bound(connection, summary_select(), limit, std::int32_t{0});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto rows = db::collect_rows<SummaryRow>(*stmt, summary_from_row);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<SessionSummary> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    if (row.doubtful > 0) {
      auto more = unsynced_among_doubtful(connection, row.summary.session.id);
      if (!more) return std::unexpected(std::move(more.error()));
      row.summary.unsyncedLaps += *more;
    }
    out.push_back(std::move(row.summary));
  }
  return out;
}

}  // namespace activity_store
