// The backends' answer for a known folder, before any stand-in a test put in its place.
#pragma once

#include <filesystem>

#include "platform/error.hpp"
#include "platform/known_folders.hpp"

namespace platform::detail {

Result<std::filesystem::path> system_known_folder(KnownFolder folder);

}  // namespace platform::detail
