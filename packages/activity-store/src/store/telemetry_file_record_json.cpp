/*
 * Writes one telemetry file record as a single JSON object, one member per field in a fixed order;
 * the key strings are what a reader of that JSON has to look up.
 */
#include "activity_store/store/telemetry_file_record.hpp"

namespace activity_store {

void write_json(support::json::Writer& w, const TelemetryFileRecord& r) {
  w.begin_object()
      .field("id", r.id)
      .field("sessionId", r.sessionId)
      .field("lap", r.lap)
      .field("filePath", r.filePath)
      .field("fileSize", r.fileSize)
      .field("sampleCount", r.sampleCount)
      .field("startTime", r.startTime)
      .field("endTime", r.endTime)
      .field("startFrame", r.startFrame)
      .field("endFrame", r.endFrame)
      .field("source", r.source)
      .field("createdAt", r.createdAt)
      .end_object();
}

}  // namespace activity_store
