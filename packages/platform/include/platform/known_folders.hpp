#pragma once

#include <filesystem>

#include "platform/error.hpp"

namespace platform {

enum class KnownFolder {
  roaming_app_data,  // POSIX: $XDG_DATA_HOME, else ~/.local/share
  settings,          // POSIX: $XDG_CONFIG_HOME, else ~/.config
  documents,         // POSIX: $XDG_DOCUMENTS_DIR, else ~/Documents
};

// Resolves a known folder from the environment (relative XDG values are ignored, as the XDG rules
// say). Nothing is created. `not_found` when neither the variable nor $HOME is usable.
Result<std::filesystem::path> known_folder(KnownFolder folder);

}  // namespace platform
