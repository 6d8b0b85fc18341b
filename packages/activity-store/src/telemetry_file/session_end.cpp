// Closing a session: what is still buffered becomes files, then the session leaves the manager
// and its journals go.
#include <map>

#include "activity_store/telemetry_file/container.hpp"
#include "activity_store/telemetry_file/journal.hpp"
#include "activity_store/telemetry_file/layout.hpp"
#include "activity_store/telemetry_file/telemetry_manager.hpp"
#include "clock.hpp"
#include "file_io.hpp"
#include "manager_internal.hpp"
#include "telemetry_log.hpp"

namespace activity_store {

using manager::lock;

namespace {

// Writes one incomplete-lap file per lap among the samples; the rows of the files written.
std::expected<std::vector<TelemetryFileRecord>, StoreError> write_incomplete_laps(
    TelemetryManager& m, const TelemetryFileRows& rows, std::string_view session_id,
    const std::vector<TelemetrySample>& samples) {
  // Groups by lap in ascending order and keeps the order of samples within a lap, on which the
  // row's first and last sample depend. Samples of laps 3, 3 and 4 give two files, with two
  // samples and one.
  std::map<std::uint16_t, std::vector<TelemetrySample>> laps;
  for (const auto& s : samples) laps[s.lap].push_back(s);
  auto folder = session_folder(m.root, session_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (auto r = fileio::create_dirs(*folder); !r) return std::unexpected(std::move(r.error()));
  const auto& clock = clock::or_real(m.clock);
  // Read once, so that the files of this batch carry the same time and a row's id agrees with its
  // file name.
  const std::int64_t t = clock::unix_seconds(clock);
  std::vector<TelemetryFileRecord> written;
  for (const auto& [lap, lap_samples] : laps) {
    const std::string name = incomplete_lap_file_name(lap, t);
    const auto path = *folder / name;
    // One failing lap fails the whole batch; the caller then puts back all the samples, not just
    // this lap's.
    if (auto r = write_telemetry_file(path, lap_samples, kLapSampleRate); !r) {
      return std::unexpected(std::move(r.error()));
    }
    auto size = fileio::size_of(path);
    if (!size) return std::unexpected(std::move(size.error()));
    // The application that recorded the lap owns its row, as with complete laps.
    written.push_back(manager::file_row("tf_" + std::string(session_id) + "_incomplete_" +
                                            std::to_string(lap) + "_" + std::to_string(t),
                                        session_id, lap, relative_file_path(session_id, name),
                                        *size, lap_samples, rows.source(), clock));
    tlog::info("Flushed incomplete lap " + std::to_string(lap) +
               " to file: " + std::to_string(lap_samples.size()) + " samples");
  }
  return written;
}

// A file that is already gone counts as done, also when it disappears between the two calls. An
// empty prefix turns the warning off.
void remove_journal(const std::filesystem::path& path, std::string_view warn_prefix) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  if (!std::filesystem::remove(path, ec) && ec && !warn_prefix.empty()) {
    tlog::warn(std::string(warn_prefix) + io_error_text(ec));
  }
}

}  // namespace

// Writes samples, extended data and standings in that order, and deletes the journals only after
// all of them succeeded, so an early return leaves the journals on disk for recovery. The slot
// stays locked throughout. The rows returned are those of the incomplete laps.
std::expected<std::vector<TelemetryFileRecord>, StoreError> end_session_telemetry(
    TelemetrySlot& slot, const TelemetryFileRows& rows, std::string_view session_id) {
  auto guard = manager::lock_slot(slot);
  if (!guard) return std::unexpected(std::move(guard.error()));
  // An empty slot is a success with no rows here, not the "not initialized" error that require
  // gives.
  if (!**guard) return std::vector<TelemetryFileRecord>{};
  TelemetryManager& m = ***guard;
  // Checked before anything is taken from the buffers, so a refused id leaves them as they were.
  auto folder = session_folder(m.root, session_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  const std::string id(session_id);

  std::vector<TelemetrySample> taken;
  std::optional<std::size_t> taken_count;
  bool had_buffer = false;
  {
    auto buffers = lock(m.sample_buffers);
    if (auto it = buffers->find(session_id); it != buffers->end()) {
      had_buffer = true;
      // The entry stays in the map, emptied, so the failure path has a place to put the samples
      // back. The clear is needed because a moved-from vector has no specified contents.
      taken = std::move(it->second.samples);
      it->second.samples.clear();
      auto journaled = lock(m.journaled_samples);
      if (auto j = journaled->find(session_id); j != journaled->end()) {
        taken_count = j->second;
        journaled->erase(j);
      }
    }
  }

  std::vector<TelemetryFileRecord> result;
  if (had_buffer && !taken.empty()) {
    auto written = write_incomplete_laps(m, rows, session_id, taken);
    if (!written) {
      // No file holds these samples: keep them for another attempt, the journal keeps its part.
      auto buffers = lock(m.sample_buffers);
      if (auto it = buffers->find(session_id); it != buffers->end()) {
        // The taken samples are older, so they go in front: 100 taken and 2 that came since make
        // 102 in order. The written count described the replaced contents and is worked out again.
        taken.insert(taken.end(), it->second.samples.begin(), it->second.samples.end());
        it->second.samples = std::move(taken);
        manager::count_written_samples(it->second);
      }
      // Restored to its value before the move; where there was no count, none is created.
      if (taken_count) (*lock(m.journaled_samples))[id] = *taken_count;
      return std::unexpected(std::move(written.error()));
    }
    result = std::move(*written);
    // The samples are in files by now, so a row that fails is reported without refilling the
    // buffer.
    for (const auto& row : result) {
      if (auto r = rows.upsert_telemetry_file(row); !r)
        return std::unexpected(std::move(r.error()));
    }
  }

  std::vector<ExtendedSample> extended;
  {
    // Moved out under the lock, so the compression and writing below hold no map lock.
    auto buffers = lock(m.extended_buffers);
    if (auto it = buffers->find(session_id); it != buffers->end()) {
      extended = std::move(it->second);
      buffers->erase(it);
    }
  }
  if (!extended.empty()) {
    if (auto r = write_extended_file(m.root, session_id, extended); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }

  StandingsData standings;
  {
    auto buffers = lock(m.standings_buffers);
    if (auto it = buffers->find(session_id); it != buffers->end()) {
      standings = std::move(it->second);
      buffers->erase(it);
    }
  }
  // Drivers alone, without a snapshot, produce no file.
  if (!standings.snapshots.empty()) {
    if (auto r = write_standings_file(m.root, session_id, standings); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }

  {
    // The map locks are held while the journals are deleted, so a thread that takes one of them
    // sees the entries and the journals gone together. sample_buffers is locked before
    // journaled_samples, as in the first step; opposite orders could deadlock.
    auto buffers = lock(m.sample_buffers);
    auto journaled = lock(m.journaled_samples);
    auto journaled_ext = lock(m.journaled_extended);
    auto journaled_snap = lock(m.journaled_snapshots);
    if (auto it = buffers->find(session_id); it != buffers->end()) buffers->erase(it);
    if (auto it = journaled->find(session_id); it != journaled->end()) journaled->erase(it);
    if (auto it = journaled_ext->find(session_id); it != journaled_ext->end()) {
      journaled_ext->erase(it);
    }
    if (auto it = journaled_snap->find(session_id); it != journaled_snap->end()) {
      journaled_snap->erase(it);
    }
    cleanup_active_file(m.root, session_id);
    remove_journal(*folder / extended_journal_name(session_id),
                   "Failed to cleanup extended active file for session " + id + ": ");
    // The empty prefix means that a failed removal of this journal is not logged.
    remove_journal(*folder / standings_journal_name(session_id), "");
    tlog::debug("Ended telemetry buffer for session " + id);
  }
  return result;
}

}  // namespace activity_store
