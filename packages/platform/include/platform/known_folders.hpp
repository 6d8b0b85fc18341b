#pragma once

#include <filesystem>
#include <optional>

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

// For tests: `path` stands in for the folder in this process from now on (none: the system's
// answer again). Windows takes its folders from the user's profile, which no environment moves;
// processes started from here do not see the stand-in.
void override_known_folder(KnownFolder folder, std::optional<std::filesystem::path> path);

}  // namespace platform
