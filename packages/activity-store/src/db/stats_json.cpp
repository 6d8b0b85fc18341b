/*
 * Serializes the three statistics records as JSON objects with camelCase keys, writing the fields
 * in a fixed order straight into the caller's writer; the two category and source breakdowns of a
 * session go through a shared helper.
 */
#include "activity_store/db/stats.hpp"

namespace activity_store {

namespace {

// Writes the counts as an array of pairs, not as an object, so the vector's order and any repeated
// name survive. {"pit", 2} and {"lap", 5} become [["pit",2],["lap",5]], and an empty vector
// becomes [].
void write_counts(support::json::Writer& w,
                  const std::vector<std::pair<std::string, std::int32_t>>& counts) {
  w.begin_array();
  for (const auto& [name, count] : counts) {
    w.begin_array().value(name).value(count).end_array();
  }
  w.end_array();
}

}  // namespace

void write_json(support::json::Writer& w, const SessionStats& s) {
  w.begin_object();
  w.field("sessionId", s.session_id);
  w.field("totalActivities", s.total_activities);
  // The key is written separately because write_counts supplies its value; nothing may be written
  // between the two calls.
  w.key("activitiesByCategory");
  write_counts(w, s.activities_by_category);
  w.key("activitiesBySource");
  write_counts(w, s.activities_by_source);
  w.field("totalLaps", s.total_laps);
  w.field("incidents", s.incidents);
  w.field("positionChanges", s.position_changes);
  w.end_object();
}

void write_json(support::json::Writer& w, const LapStats& s) {
  w.begin_object();
  w.field("sessionId", s.session_id);
  w.field("totalLaps", s.total_laps);
  w.field("validLaps", s.valid_laps);
  w.field("bestLapTime", s.best_lap_time);
  w.field("bestLapNumber", s.best_lap_number);
  w.field("averageLapTime", s.average_lap_time);
  w.field("bestSector1", s.best_sector1);
  w.field("bestSector2", s.best_sector2);
  w.field("bestSector3", s.best_sector3);
  w.field("theoreticalBest", s.theoretical_best);
  w.field("consistency", s.consistency);
  w.end_object();
}

void write_json(support::json::Writer& w, const DbStats& s) {
  w.begin_object();
  w.field("sessionCount", s.session_count);
  w.field("activityCount", s.activity_count);
  w.field("lapCount", s.lap_count);
  w.field("telemetryCount", s.telemetry_count);
  w.field("dbSizeBytes", s.db_size_bytes);
  w.end_object();
}

}  // namespace activity_store
