/*
 * Lets the recorder keep its sessions, laps and telemetry in an activity_store::Database behind
 * the RecorderStore interface. Session and lap calls go to the database's own methods, while
 * samples and lap files go through free functions that take db_.telemetry(), plus db_ itself where
 * a call works on the database as well. Results and errors pass back as StoreResult values for the
 * caller to handle. Two listing methods also get base-class versions here, for stores that do not
 * override them.
 */
#include <activity_store/telemetry_file/telemetry_manager.hpp>

#include "pacefold/recorder/recorder_store.hpp"

namespace pacefold {

namespace as = activity_store;

namespace {

// Owns its Database by value, so the database object lives exactly as long as the store that
// make_database_store hands out.
class DatabaseStore final : public RecorderStore {
 public:
  explicit DatabaseStore(as::Database db) : db_(std::move(db)) {}

  as::ActivitySource source() const override { return db_.source(); }
  StoreResult<std::vector<as::RaceSession>> list_sessions(std::int32_t limit) override {
    return db_.list_sessions(limit);
  }
  StoreResult<std::optional<as::RaceSession>> get_session(std::string_view id) override {
    return db_.get_session(id);
  }
  StoreResult<void> upsert_session(const as::RaceSession& session) override {
    return db_.upsert_session(session);
  }
  StoreResult<void> end_session(std::string_view id, std::string_view ended_at) override {
    return db_.end_session(id, ended_at);
  }
  StoreResult<void> delete_session_cascade(std::string_view id) override {
    return db_.delete_session_cascade(id);
  }
  StoreResult<void> upsert_lap(const as::LapTime& lap) override { return db_.upsert_lap(lap); }
  StoreResult<std::vector<as::LapTime>> get_laps(std::string_view id) override {
    return db_.get_laps(id);
  }
  StoreResult<std::optional<std::string>> get_session_cloud_id(std::string_view id) override {
    return db_.get_session_cloud_id(id);
  }
  StoreResult<std::vector<as::LapTime>> get_unsynced_laps(std::string_view id) override {
    return db_.get_unsynced_laps(id);
  }
  // Replaces the base version, which needs three further calls for each session, with one database
  // call.
  StoreResult<std::vector<as::SessionSummary>> list_session_summaries(std::int32_t limit) override {
    return db_.list_session_summaries(limit);
  }
  StoreResult<std::vector<as::TelemetryFileRecord>> list_telemetry_files(
      std::string_view id) override {
    return db_.list_telemetry_files(id);
  }
  StoreResult<void> init_session_telemetry(std::string_view id) override {
    // What an earlier recording of the session journaled becomes its laps' files and rows.
    if (auto r = as::init_session_telemetry(db_.telemetry(), db_, id); !r) return r;
    // Runs only once the journal step has succeeded. Just the error is passed on; whatever a
    // successful call returns is dropped.
    if (auto r = as::adopt_lap_files_without_rows(db_, id); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return {};
  }
  StoreResult<void> push_sample(std::string_view id, const as::TelemetrySample& s) override {
    return as::push_sample(db_.telemetry(), id, s);
  }
  StoreResult<void> push_extended_sample(std::string_view id,
                                         const as::ExtendedSample& s) override {
    return as::push_extended_sample(db_.telemetry(), id, s);
  }
  // The span only views the caller's rows, so they must stay alive for the call, whereas the
  // snapshot is taken by value and moved on.
  StoreResult<void> push_standings(std::string_view id, std::span<const as::StandingsDriver> r,
                                   as::StandingsSnapshot snapshot) override {
    return as::push_standings(db_.telemetry(), id, r, std::move(snapshot));
  }
  StoreResult<std::size_t> flush_active_samples(std::string_view id) override {
    return as::flush_active_samples(db_.telemetry(), id);
  }
  StoreResult<std::size_t> flush_active_extended(std::string_view id) override {
    return as::flush_active_extended(db_.telemetry(), id);
  }
  StoreResult<std::size_t> flush_active_standings(std::string_view id) override {
    return as::flush_active_standings(db_.telemetry(), id);
  }
  // Has three outcomes: a record, an empty optional, or an error. The lap tracker logs an empty
  // one as a lap without telemetry, but queues the lap for another try on an error.
  StoreResult<std::optional<as::TelemetryFileRecord>> flush_lap_file(std::string_view id,
                                                                     std::int32_t lap) override {
    return as::flush_lap_file(db_.telemetry(), db_, id, lap);
  }
  StoreResult<std::vector<as::TelemetryFileRecord>> end_session_telemetry(
      std::string_view id) override {
    return as::end_session_telemetry(db_.telemetry(), db_, id);
  }
  StoreResult<std::vector<as::TelemetrySample>> live_samples(std::string_view id,
                                                             std::size_t limit) override {
    return as::live_samples(db_.telemetry(), id, limit);
  }

 private:
  as::Database db_;
};

}  // namespace

// Builds the summaries from the other virtual calls: one for the list and three per session, so 20
// sessions take 61 calls. The first failure discards what was gathered and returns that error.
StoreResult<std::vector<as::SessionSummary>> RecorderStore::list_session_summaries(
    std::int32_t limit) {
  auto sessions = list_sessions(limit);
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  std::vector<as::SessionSummary> out;
  out.reserve(sessions->size());
  for (auto& session : *sessions) {
    auto cloud = get_session_cloud_id(session.id);
    if (!cloud) return std::unexpected(std::move(cloud.error()));
    auto laps = get_laps(session.id);
    if (!laps) return std::unexpected(std::move(laps.error()));
    auto unsynced = get_unsynced_laps(session.id);
    if (!unsynced) return std::unexpected(std::move(unsynced.error()));
    // The session is moved out only here, after its id has served all three lookups.
    out.push_back({std::move(session), std::move(*cloud), static_cast<std::int32_t>(laps->size()),
                   static_cast<std::int32_t>(unsynced->size())});
  }
  return out;
}

// Succeeds with an empty list, so a caller looking for a lap's file finds none rather than an
// error.
StoreResult<std::vector<as::TelemetryFileRecord>> RecorderStore::list_telemetry_files(
    std::string_view) {
  return std::vector<as::TelemetryFileRecord>{};
}

std::shared_ptr<RecorderStore> make_database_store(as::Database database) {
  return std::make_shared<DatabaseStore>(std::move(database));
}

}  // namespace pacefold
