/*
 * Builds the path of the activity database under the roaming application data folder; asking for
 * either path also creates the folder, and a failed lookup or creation is returned as a
 * StoreError.
 */
#include "activity_store/db/location.hpp"

#include <support/file.hpp>
#include <system_error>

#include "errors.hpp"
#include "platform/known_folders.hpp"

namespace activity_store {

std::expected<std::filesystem::path, StoreError> data_folder() {
  auto roaming = platform::known_folder(platform::KnownFolder::roaming_app_data);
  if (!roaming) return std::unexpected(db::invalid_data("Could not find data directory"));
  std::filesystem::path folder = *roaming / maker_folder_name();
  // Done before the path is handed out, because SQLite creates a missing database file but not its
  // missing parent folder.
  if (auto made = support::file::create_private_folders(folder); !made) {
    return std::unexpected(
        db::io_error(std::error_code(made.error().os_code, std::system_category())));
  }
  return folder;
}

std::expected<std::filesystem::path, StoreError> activity_db_path() {
  auto folder = data_folder();
  if (!folder) return std::unexpected(std::move(folder.error()));
  return *folder / "activities.db";
}

}  // namespace activity_store
