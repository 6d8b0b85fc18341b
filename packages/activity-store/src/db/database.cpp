/*
 * Hands out the locked connection, turning a poisoned lock into a StoreError, and resolves the
 * telemetry folder from the live manager or, failing that, from the options.
 */
#include "activity_store/db/database.hpp"

#include "activity_store/telemetry_file/layout.hpp"
#include "errors.hpp"

namespace activity_store {

Database::Database(SharedConnection connection, ActivitySource source,
                   SharedTelemetrySlot telemetry)
    : connection_(std::move(connection)), telemetry_(std::move(telemetry)), source_(source) {}

DbResult<support::Mutex<sql::Connection>::Guard> Database::lock() const {
  auto guard = connection_->lock();
  if (!guard) return std::unexpected(db::poisoned(guard.error()));
  return std::move(*guard);
}

DbResult<std::filesystem::path> Database::telemetry_base_folder() const {
  {
    // The slot lock is released at the end of this scope, before the root callback runs.
    auto manager = telemetry_->manager().lock();
    if (manager && manager->get()) return manager->get()->root;
  }
  // No manager yet (or a holder failed inside it): the folder it would use.
  if (telemetry_->options().root) return telemetry_->options().root();
  return telemetry_root();
}

}  // namespace activity_store
