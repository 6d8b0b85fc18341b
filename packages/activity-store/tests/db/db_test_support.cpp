/*
 * Builds what the database tests start from: open options, an opened database and records filled
 * with fixed values, so that a test sets just the fields it is about. Ids are made from the
 * session id and the lap, so rows for different laps of one session do not clash unless a test
 * makes them.
 */
#include "db_test_support.hpp"

namespace activity_store::testing {

DbOpenOptions DbTest::options() const {
  DbOpenOptions o;
  // StatementsFailAsBusyAfterTheTimeoutBehindAnotherProcess expects a wait of at least 1500 ms, so
  // a much shorter timeout here breaks it.
  o.busy_timeout = std::chrono::milliseconds(2000);
  auto root = telemetry_root();
  // The path is captured by value because the callback outlives this function's local.
  o.telemetry.root = [root]() -> std::expected<std::filesystem::path, StoreError> {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    return root;
  };
  return o;
}

Database DbTest::open(ActivitySource source) const {
  auto db = open_activity_db_at(db_path(), source, options());
  if (!db) throw std::runtime_error(db.error().text());
  return std::move(*db);
}

RaceSession make_session(std::string id, ActivitySource source) {
  RaceSession s;
  s.id = std::move(id);
  s.sim = Simulator::LeMansUltimate;
  s.trackName = "Spa";
  s.sessionType = "practice";
  s.startedAt = "2026-12-01T10:00:00+00:00";
  s.source = source;
  return s;
}

LapTime make_lap(std::string session_id, std::int32_t number, std::optional<double> time) {
  LapTime l;
  // Built before session_id is moved from: "s1" and 3 give "s1_lap_3".
  l.id = session_id + "_lap_" + std::to_string(number);
  l.sessionId = std::move(session_id);
  l.lapNumber = number;
  l.lapTime = time;
  return l;
}

RaceActivityRecord make_activity(std::string id, std::string session_id, std::string category,
                                 double session_time) {
  RaceActivityRecord a;
  a.id = std::move(id);
  a.sessionId = std::move(session_id);
  a.category = std::move(category);
  a.activityType = "contact";
  a.timestamp = 1765000000000;
  a.sessionTime = session_time;
  a.lap = 1;
  a.description = "first";
  a.importance = 1;
  a.source = ActivitySource::Hangar;
  a.data = "{}";
  return a;
}

TelemetryFileRecord make_file_row(std::string session_id, std::optional<std::int32_t> lap) {
  TelemetryFileRecord t;
  t.id = "tf_" + session_id + "_" + (lap ? std::to_string(*lap) : std::string("all"));
  t.filePath = session_id + "/lap.bin";
  t.sessionId = std::move(session_id);
  t.lap = lap;
  t.fileSize = 100;
  t.sampleCount = 10;
  t.startTime = 1.0;
  t.endTime = 2.0;
  return t;
}

}  // namespace activity_store::testing
