/*
 * Opens a folder's activity database for reading only and hands it back behind a mutex, with
 * telemetry looked up in the folder's "telemetry" subdirectory.
 */
#include "pacefold/local_server/read_only_store.hpp"

#include <support/sync.hpp>

namespace pacefold {

std::expected<std::shared_ptr<activity_store::Database>, std::string> open_read_only_store(
    const std::filesystem::path& folder) {
  const auto path = folder / "activities.db";
  std::error_code ec;
  // The error_code overload doesn't throw; a path whose status can't be read also ends up here,
  // reported as a missing file.
  if (!std::filesystem::is_regular_file(path, ec)) {
    return std::unexpected("Cannot open " + path.string() + ": no such database file");
  }
  auto connection = activity_store::sql::Connection::open(path, {.read_only = true});
  if (!connection) {
    return std::unexpected("Cannot open " + path.string() + ": " + connection.error().message);
  }
  activity_store::TelemetryOptions telemetry;
  // Captures its own copy of the path, since the callback can outlive the `folder` reference.
  telemetry.root = [root = folder / "telemetry"]()
      -> std::expected<std::filesystem::path, activity_store::StoreError> { return root; };
  auto shared =
      std::make_shared<support::Mutex<activity_store::sql::Connection>>(std::move(*connection));
  return std::make_shared<activity_store::Database>(
      std::move(shared), activity_store::ActivitySource::Hangar,
      std::make_shared<activity_store::TelemetrySlot>(std::move(telemetry)));
}

}  // namespace pacefold
