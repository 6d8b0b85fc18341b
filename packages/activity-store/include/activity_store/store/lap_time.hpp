// One lap of a session: the record behind a row of `lap_times` and the element of every lap
// list.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace activity_store {

// The metadata the recorder writes for a lap still running when its session ended.
inline constexpr std::string_view kIncompleteLapMetadata = R"({"incomplete":true})";

// Members in JSON key order.
struct LapTime {
  std::string id;
  std::string sessionId;
  std::int32_t lapNumber = 0;
  std::optional<double> lapTime;  // seconds
  std::optional<double> sector1;
  std::optional<double> sector2;
  std::optional<double> sector3;
  bool isValid = true;
  std::optional<std::int32_t> position;
  std::optional<std::int32_t> classPosition;
  std::optional<double> fuelAtStart;  // litres
  std::optional<std::string> tireCompound;
  bool pitted = false;
  bool isOutLap = false;
  std::int32_t incidentCount = 0;
  std::optional<std::string> flags;
  std::optional<std::int64_t> replayFrameStart;
  std::optional<std::int64_t> replayFrameEnd;
  std::optional<std::string> completedAt;  // RFC 3339
  std::optional<std::string> metadata;     // JSON object text, kept verbatim

  bool operator==(const LapTime&) const = default;
};

// True when the metadata parses as a JSON object whose member "incomplete" is true.
bool is_incomplete_metadata(const std::optional<std::string>& metadata);
inline bool is_incomplete(const LapTime& lap) { return is_incomplete_metadata(lap.metadata); }

void write_json(support::json::Writer& w, const LapTime& lap);
std::expected<void, support::json::Error> read_json(const support::json::Value& v, LapTime& out);

}  // namespace activity_store
