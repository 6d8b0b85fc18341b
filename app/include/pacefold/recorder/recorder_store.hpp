// What the recorder needs of the activity store: the session, lap and telemetry operations of one
// opened store. The application wires it to the activity-store plug-in's database and telemetry
// manager; tests substitute a store that fails.
#pragma once

#include <activity_store/db/database.hpp>
#include <activity_store/store/lap_time.hpp>
#include <activity_store/store/session.hpp>
#include <activity_store/store/store_error.hpp>
#include <activity_store/store/telemetry_file_record.hpp>
#include <activity_store/store/telemetry_sample.hpp>
#include <activity_store/telemetry_file/extended_file.hpp>
#include <activity_store/telemetry_file/standings_file.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pacefold {

template <class T>
using StoreResult = std::expected<T, activity_store::StoreError>;

class RecorderStore {
 public:
  virtual ~RecorderStore() = default;

  virtual activity_store::ActivitySource source() const = 0;

  // Sessions and laps.
  virtual StoreResult<std::vector<activity_store::RaceSession>> list_sessions(
      std::int32_t limit) = 0;
  virtual StoreResult<std::optional<activity_store::RaceSession>> get_session(
      std::string_view id) = 0;
  virtual StoreResult<void> upsert_session(const activity_store::RaceSession& session) = 0;
  virtual StoreResult<void> end_session(std::string_view id, std::string_view ended_at) = 0;
  virtual StoreResult<void> delete_session_cascade(std::string_view id) = 0;
  virtual StoreResult<void> upsert_lap(const activity_store::LapTime& lap) = 0;
  virtual StoreResult<std::vector<activity_store::LapTime>> get_laps(std::string_view id) = 0;
  virtual StoreResult<std::optional<std::string>> get_session_cloud_id(std::string_view id) = 0;
  virtual StoreResult<std::vector<activity_store::LapTime>> get_unsynced_laps(
      std::string_view id) = 0;
  // list_sessions with each session's cloud bookkeeping. This default reads it session by
  // session; the database store answers it in one statement.
  virtual StoreResult<std::vector<activity_store::SessionSummary>> list_session_summaries(
      std::int32_t limit);

  // The session's telemetry-file rows; none where the store keeps no such rows.
  virtual StoreResult<std::vector<activity_store::TelemetryFileRecord>> list_telemetry_files(
      std::string_view id);

  // Telemetry of the session being recorded.
  virtual StoreResult<void> init_session_telemetry(std::string_view id) = 0;
  virtual StoreResult<void> push_sample(std::string_view id,
                                        const activity_store::TelemetrySample& sample) = 0;
  virtual StoreResult<void> push_extended_sample(std::string_view id,
                                                 const activity_store::ExtendedSample& sample) = 0;
  virtual StoreResult<void> push_standings(std::string_view id,
                                           std::span<const activity_store::StandingsDriver> roster,
                                           activity_store::StandingsSnapshot snapshot) = 0;
  virtual StoreResult<std::size_t> flush_active_samples(std::string_view id) = 0;
  virtual StoreResult<std::size_t> flush_active_extended(std::string_view id) = 0;
  virtual StoreResult<std::size_t> flush_active_standings(std::string_view id) = 0;
  virtual StoreResult<std::optional<activity_store::TelemetryFileRecord>> flush_lap_file(
      std::string_view id, std::int32_t lap) = 0;
  virtual StoreResult<std::vector<activity_store::TelemetryFileRecord>> end_session_telemetry(
      std::string_view id) = 0;
  // A copy of the newest `limit` buffered samples, oldest first (empty without a buffer); for
  // readers beside the recording, which hold the buffer's lock only while copying.
  virtual StoreResult<std::vector<activity_store::TelemetrySample>> live_samples(
      std::string_view id, std::size_t limit) = 0;
};

// The store as it stands right now: null while the activity store could not be opened
// ("Store not initialized").
using StoreProvider = std::function<std::shared_ptr<RecorderStore>()>;

// The store over an opened activity database and its telemetry-manager slot.
std::shared_ptr<RecorderStore> make_database_store(activity_store::Database database);

}  // namespace pacefold
