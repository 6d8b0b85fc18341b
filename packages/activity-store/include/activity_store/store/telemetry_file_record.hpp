// One telemetry file on disk: the record behind a row of `telemetry_files`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "activity_store/store/enums.hpp"
#include "support/json.hpp"

namespace activity_store {

// Members in JSON key order. Nothing decodes this record from JSON.
struct TelemetryFileRecord {
  std::string id;  // "tf_<session>_<lap>", or "tf_<session>_incomplete_<lap>_<unix s>"
  std::string sessionId;
  std::optional<std::int32_t> lap;  // none: the file holds the whole session
  std::string filePath;             // relative to the telemetry root, "/" separated
  std::int64_t fileSize = 0;
  std::int32_t sampleCount = 0;
  double startTime = 0.0;  // session time of the first sample, s
  double endTime = 0.0;
  std::optional<std::int64_t> startFrame;
  std::optional<std::int64_t> endFrame;
  ActivitySource source = ActivitySource::Hangar;
  std::string createdAt;

  bool operator==(const TelemetryFileRecord&) const = default;
};

void write_json(support::json::Writer& w, const TelemetryFileRecord& record);

}  // namespace activity_store
