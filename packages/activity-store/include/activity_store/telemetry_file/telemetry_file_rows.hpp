// What the telemetry files need of the database: the `telemetry_files` rows and the source of
// the application writing them. The database handle implements it; the telemetry module never
// links SQLite, so the console tool can write lap files without a database.
#pragma once

#include <cstdint>
#include <expected>

#include "activity_store/store/enums.hpp"
#include "activity_store/store/store_error.hpp"
#include "activity_store/store/telemetry_file_record.hpp"

namespace activity_store {

class TelemetryFileRows {
 public:
  virtual ~TelemetryFileRows() = default;

  // The application writing lap files; the `source` of the rows flush_lap_file writes.
  virtual ActivitySource source() const = 0;

  // Inserts the row, or on a conflict on (session, lap) replaces path, size, count, times and
  // frames, keeping id, source and created_at. Takes the database lock for its whole run; it is
  // called with the telemetry slot lock held (slot first, then database, never the reverse).
  virtual std::expected<void, StoreError> upsert_telemetry_file(
      const TelemetryFileRecord& record) const = 0;

  // Removes rows first inserted more than days_to_keep days ago. Called only with
  // days_to_keep >= 0.
  virtual std::expected<void, StoreError> delete_old_telemetry_rows(
      std::int32_t days_to_keep) const = 0;
};

}  // namespace activity_store
