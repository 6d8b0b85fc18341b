// Where activities.db lives: the maker's folder under the roaming application-data folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "activity_store/store/store_error.hpp"
#include "activity_store/telemetry_file/layout.hpp"  // maker_folder_name

namespace activity_store {

// The maker's data folder (roaming application data / maker_folder_name()), created with its
// parents when missing. Errors: InvalidData "Could not find data directory"; Io when the folder
// cannot be created.
std::expected<std::filesystem::path, StoreError> data_folder();

// data_folder() / "activities.db".
std::expected<std::filesystem::path, StoreError> activity_db_path();

}  // namespace activity_store
