// Lap files a crashed recording left without their lap rows.
#include <set>

#include "activity_store/db/database.hpp"

namespace activity_store {

// Each lap number found on a file but not on a row gets one new row; the result is how many were
// written. With a row for lap 1 and files for no lap, 0, 1 and 2, just lap 2 is added and 1
// returned.
DbResult<std::int32_t> adopt_lap_files_without_rows(const Database& db,
                                                    std::string_view session_id) {
  auto files = db.list_telemetry_files(session_id);
  if (!files) return std::unexpected(std::move(files.error()));
  auto laps = db.get_laps(session_id);
  if (!laps) return std::unexpected(std::move(laps.error()));
  std::set<std::int32_t> rowed;
  for (const auto& lap : *laps) rowed.insert(lap.lapNumber);
  std::int32_t written = 0;
  for (const auto& file : *files) {
    if (!file.lap || *file.lap < 1 || rowed.contains(*file.lap)) continue;
    LapTime row;
    row.id = std::string(session_id) + "_" + std::to_string(*file.lap);
    row.sessionId = std::string(session_id);
    row.lapNumber = *file.lap;
    row.isValid = false;
    if (!file.createdAt.empty()) row.completedAt = file.createdAt;
    row.metadata = std::string(kIncompleteLapMetadata);
    if (auto r = db.upsert_lap(row); !r) return std::unexpected(std::move(r.error()));
    // Recording the number here keeps a second file of the same lap from writing again.
    rowed.insert(*file.lap);
    ++written;
  }
  return written;
}

}  // namespace activity_store
