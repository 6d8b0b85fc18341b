// The activity database handle: the process's one SQLite connection to activities.db behind one
// lock, the telemetry-manager slot, and the application's source. Copies share the connection and
// the slot; the connection closes when the last holder (handle or coordinator) lets it go.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "activity_store/db/sqlite.hpp"
#include "activity_store/db/stats.hpp"
#include "activity_store/store/activity.hpp"
#include "activity_store/store/enums.hpp"
#include "activity_store/store/lap_time.hpp"
#include "activity_store/store/session.hpp"
#include "activity_store/store/store_error.hpp"
#include "activity_store/store/telemetry_file_record.hpp"
#include "activity_store/telemetry_file/telemetry_file_rows.hpp"
#include "activity_store/telemetry_file/telemetry_manager.hpp"
#include "support/sync.hpp"

namespace activity_store {

template <class T>
using DbResult = std::expected<T, StoreError>;

// The one connection of the process, behind the lock every statement of this process takes.
using SharedConnection = std::shared_ptr<support::Mutex<sql::Connection>>;

struct DbOpenOptions {
  // How long a statement waits for another process's write lock before it fails as busy.
  std::chrono::milliseconds busy_timeout{5000};
  // For the handle's telemetry-manager slot (tests point the telemetry root elsewhere).
  TelemetryOptions telemetry{};
};

// A listed session with its cloud bookkeeping: the stored cloud id as it stands, the number of
// its lap rows, and of those still to upload (incomplete laps excluded).
struct SessionSummary {
  RaceSession session;
  std::optional<std::string> cloudId;
  std::int32_t totalLaps = 0;
  std::int32_t unsyncedLaps = 0;
};

class Database final : public TelemetryFileRows {
 public:
  Database(SharedConnection connection, ActivitySource source,
           SharedTelemetrySlot telemetry = std::make_shared<TelemetrySlot>());

  // The source of the rows the store writes on the application's behalf.
  ActivitySource source() const override { return source_; }
  const SharedConnection& connection() const { return connection_; }
  // The telemetry-manager slot: empty until the first session's telemetry opens.
  TelemetrySlot& telemetry() const { return *telemetry_; }
  const SharedTelemetrySlot& telemetry_slot() const { return telemetry_; }

  // Locks the connection for a caller's own run of statements. A lock left poisoned by a holder
  // that failed is InvalidData "Lock poisoned: …".
  DbResult<support::Mutex<sql::Connection>::Guard> lock() const;

  // --- sessions ---------------------------------------------------------------------------
  // Inserts, or replaces everything but id, started_at, source and created_at.
  DbResult<void> upsert_session(const RaceSession& session) const;
  DbResult<std::optional<RaceSession>> get_session(std::string_view id) const;
  // Newest first by row creation; a negative limit lists every session.
  DbResult<std::vector<RaceSession>> list_sessions(std::int32_t limit) const;
  DbResult<std::vector<SessionWithCount>> list_sessions_with_counts(std::int32_t limit) const;
  // list_sessions with each session's cloud bookkeeping, in the same order.
  DbResult<std::vector<SessionSummary>> list_session_summaries(std::int32_t limit) const;
  // Sets ended_at alone; an unknown id is no error.
  DbResult<void> end_session(std::string_view id, std::string_view ended_at) const;
  // Removes the session's rows in one transaction, then its telemetry folder (whose failure is
  // not reported).
  DbResult<void> delete_session_cascade(std::string_view id) const;

  // --- activities -------------------------------------------------------------------------
  DbResult<void> insert_activity(const RaceActivityRecord& record) const;
  // Merges into an existing id: new description and data, the larger importance.
  DbResult<void> upsert_activity(const RaceActivityRecord& record) const;
  // All or nothing, in one transaction.
  DbResult<void> add_activities_batch(std::span<const RaceActivityRecord> records) const;
  DbResult<std::vector<RaceActivityRecord>> query_activities(const ActivityFilter& filter) const;
  DbResult<std::vector<RaceActivityRecord>> get_session_activities(
      std::string_view session_id) const;
  DbResult<SessionStats> get_session_stats(std::string_view session_id) const;
  // Removes events first inserted more than days_to_keep days ago; returns how many.
  DbResult<std::int32_t> delete_old_activities(std::int32_t days_to_keep) const;
  DbResult<DbStats> get_db_stats() const;

  // --- laps and cloud bookkeeping -----------------------------------------------------------
  // Keyed by (session, lap number); keeps id, replay_frame_start, created_at and cloud columns.
  DbResult<void> upsert_lap(const LapTime& lap) const;
  DbResult<std::vector<LapTime>> get_laps(std::string_view session_id) const;
  DbResult<LapStats> get_lap_stats(std::string_view session_id) const;
  DbResult<void> set_session_cloud_id(std::string_view session_id, std::string_view cloud_id) const;
  DbResult<void> clear_session_cloud_id(std::string_view session_id) const;
  DbResult<std::optional<std::string>> get_session_cloud_id(std::string_view session_id) const;
  DbResult<void> mark_lap_synced(std::string_view session_id, std::int32_t lap_number) const;
  // Not yet synced and not marked incomplete, by lap number.
  DbResult<std::vector<LapTime>> get_unsynced_laps(std::string_view session_id) const;
  DbResult<void> set_lap_blob_url(std::string_view session_id, std::int32_t lap_number,
                                  std::string_view url) const;
  // Absent for a missing lap, a NULL or an empty address.
  DbResult<std::optional<std::string>> get_lap_blob_url(std::string_view session_id,
                                                        std::int32_t lap_number) const;
  DbResult<void> clear_session_blob_urls(std::string_view session_id) const;
  // Unbinds the session from its cloud copy in one transaction: the copy's id goes to the retired
  // ones (deleted once a new copy is complete), and every lap becomes unsynced without a cached
  // address, so the next upload sends them all to a new copy. The laps that were synced, by lap
  // number.
  DbResult<std::vector<std::int32_t>> retire_session_cloud_copy(std::string_view session_id) const;
  // Binds the session to a copy that holds every lap (the whole-session upload), in one
  // transaction: the former copy is retired, the new one no longer is, every lap is synced.
  DbResult<void> adopt_complete_cloud_copy(std::string_view session_id,
                                           std::string_view cloud_id) const;
  DbResult<void> add_retired_cloud_id(std::string_view session_id, std::string_view cloud_id) const;
  DbResult<void> forget_retired_cloud_id(std::string_view session_id,
                                         std::string_view cloud_id) const;
  DbResult<std::vector<std::string>> retired_cloud_ids(std::string_view session_id) const;
  // Sessions whose upload was asked for and has not completed.
  DbResult<void> set_cloud_sync_pending(std::string_view session_id, bool pending) const;
  DbResult<std::vector<std::string>> pending_cloud_syncs() const;

  // --- telemetry-file rows ----------------------------------------------------------------
  // Keyed by (session, lap); keeps id, source and created_at.
  DbResult<void> upsert_telemetry_file(const TelemetryFileRecord& record) const override;
  // Whole-session rows first, then by lap number.
  DbResult<std::vector<TelemetryFileRecord>> list_telemetry_files(
      std::string_view session_id) const;
  // Removes rows first inserted more than days_to_keep days ago.
  DbResult<void> delete_old_telemetry_rows(std::int32_t days_to_keep) const override;

 private:
  // The manager's root when one is open, else the slot's configured root or telemetry_root().
  DbResult<std::filesystem::path> telemetry_base_folder() const;

  SharedConnection connection_;
  SharedTelemetrySlot telemetry_;
  ActivitySource source_;
};

// Opens activities.db in the maker's data folder (activity_db_path), brings it to schema
// version 4 and closes the sessions this application left open, each marked as closed after a
// crash, with the journals they left turned into their laps' files and rows. Only tables that lack
// columns of the current schema are rebuilt (after a backup); an outdated stamp over current
// tables, a newer stamp and a negative one keep every row and are stamped 4
// (doc/database_format.md).
DbResult<Database> open_activity_db(ActivitySource source, const DbOpenOptions& options = {});
// The same on a given file.
DbResult<Database> open_activity_db_at(const std::filesystem::path& path, ActivitySource source,
                                       const DbOpenOptions& options = {});

// Gives every lap file of the session without a lap row (a lap recovered from the journals of a
// recording that died, or written just before it died) an untimed row marked incomplete, so that
// every stored lap is listed. The number of rows written.
DbResult<std::int32_t> adopt_lap_files_without_rows(const Database& db,
                                                    std::string_view session_id);

// The backup name of a forced migration: "activities.db" at version 3 gives
// "activities.v3.db.bak" beside it.
std::filesystem::path migration_backup_path(const std::filesystem::path& db_path,
                                            std::int32_t old_version);

// Removes base/session_id with everything in it; an id that is not one plain folder name, or a
// folder that does not exist, removes nothing and succeeds.
DbResult<void> delete_session_telemetry_folder(const std::filesystem::path& base,
                                               std::string_view session_id);

}  // namespace activity_store
