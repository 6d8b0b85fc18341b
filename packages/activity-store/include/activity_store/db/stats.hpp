// Aggregates computed by the database: per-session event and lap statistics, whole-file counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/json.hpp"

namespace activity_store {

struct SessionStats {
  std::string session_id;
  std::int32_t total_activities = 0;
  // (category, count) and (stored source name, count), in SQLite's grouping order.
  std::vector<std::pair<std::string, std::int32_t>> activities_by_category;
  std::vector<std::pair<std::string, std::int32_t>> activities_by_source;
  std::int32_t total_laps = 0;  // highest lap number among the events, 0 without events
  std::int32_t incidents = 0;
  std::int32_t position_changes = 0;
  bool operator==(const SessionStats&) const = default;
};

struct LapStats {
  std::string session_id;
  std::int32_t total_laps = 0;
  std::int32_t valid_laps = 0;
  std::optional<double> best_lap_time;
  std::optional<std::int32_t> best_lap_number;
  std::optional<double> average_lap_time;
  std::optional<double> best_sector1;
  std::optional<double> best_sector2;
  std::optional<double> best_sector3;
  std::optional<double> theoretical_best;
  // Population standard deviation of the valid timed laps; only with at least 3 valid laps.
  std::optional<double> consistency;
  bool operator==(const LapStats&) const = default;
};

struct DbStats {
  std::int64_t session_count = 0;
  std::int64_t activity_count = 0;
  std::int64_t lap_count = 0;
  std::int64_t telemetry_count = 0;
  std::int64_t db_size_bytes = 0;  // the main file alone
  bool operator==(const DbStats&) const = default;
};

// {"sessionId","totalActivities","activitiesByCategory","activitiesBySource","totalLaps",
//  "incidents","positionChanges"}; the lists as [["incident",3],...].
void write_json(support::json::Writer& w, const SessionStats& s);
// {"sessionId","totalLaps","validLaps","bestLapTime","bestLapNumber","averageLapTime",
//  "bestSector1","bestSector2","bestSector3","theoreticalBest","consistency"}.
void write_json(support::json::Writer& w, const LapStats& s);
// {"sessionCount","activityCount","lapCount","telemetryCount","dbSizeBytes"}.
void write_json(support::json::Writer& w, const DbStats& s);

}  // namespace activity_store
