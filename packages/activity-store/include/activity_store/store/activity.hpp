// Activities (incidents, position changes, flags ...) of a session and the filter that queries
// them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "activity_store/store/enums.hpp"
#include "support/json.hpp"

namespace activity_store {

// Members in JSON key order.
struct RaceActivityRecord {
  std::string id;
  std::string sessionId;
  std::string category;  // "incident" and "position" are counted apart by the statistics
  std::string activityType;
  std::int64_t timestamp = 0;  // the producer's wall clock, never interpreted
  double sessionTime = 0.0;    // seconds; activities are ordered by it
  std::int32_t lap = 0;
  std::optional<double> trackPosition;
  std::optional<std::int64_t> replayFrame;
  std::string description;
  std::int32_t importance = 0;
  bool involvesPlayer = false;
  ActivitySource source = ActivitySource::Hangar;
  std::string data;  // JSON text, stored verbatim

  bool operator==(const RaceActivityRecord&) const = default;
};

// Every field optional; a field without a value adds no condition.
struct ActivityFilter {
  std::optional<std::string> sessionId;
  std::optional<Simulator> sim;  // carried to the daemon; the local query ignores it
  std::optional<std::vector<std::string>> categories;  // empty list: no condition
  std::optional<std::vector<std::string>> types;
  std::optional<std::int32_t> minImportance;
  std::optional<bool> playerOnly;  // only true adds a condition
  std::optional<ActivitySource> source;
  std::optional<std::int32_t> lapStart;
  std::optional<std::int32_t> lapEnd;
  std::optional<double> timeStart;
  std::optional<double> timeEnd;
  std::optional<std::int32_t> limit;
  std::optional<std::int32_t> offset;  // applied only together with limit

  bool operator==(const ActivityFilter&) const = default;
};

void write_json(support::json::Writer& w, const RaceActivityRecord& record);
void write_json(support::json::Writer& w, const ActivityFilter& filter);
std::expected<void, support::json::Error> read_json(const support::json::Value& v,
                                                    RaceActivityRecord& out);
std::expected<void, support::json::Error> read_json(const support::json::Value& v,
                                                    ActivityFilter& out);
// The same rules in one pass over the text.
std::expected<void, support::json::Error> read_json(support::json::Reader& r,
                                                    RaceActivityRecord& out);
std::expected<void, support::json::Error> read_json(support::json::Reader& r, ActivityFilter& out);

}  // namespace activity_store
