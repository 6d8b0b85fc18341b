// Known folders from the XDG base-directory variables, falling back to the usual places in $HOME.
#include <cstdlib>

#include "known_folder_system.hpp"
#include "platform/known_folders.hpp"

namespace platform {

namespace {

std::filesystem::path absolute_env(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || value[0] == '\0') return {};
  std::filesystem::path path(value);
  // The XDG rules say relative values are invalid and must be ignored.
  if (!path.is_absolute()) return {};
  return path;
}

}  // namespace

Result<std::filesystem::path> detail::system_known_folder(KnownFolder folder) {
  const char* variable = nullptr;
  const char* fallback = nullptr;
  switch (folder) {
    case KnownFolder::roaming_app_data:
      variable = "XDG_DATA_HOME";
      fallback = ".local/share";
      break;
    case KnownFolder::settings:
      variable = "XDG_CONFIG_HOME";
      fallback = ".config";
      break;
    case KnownFolder::documents:
      variable = "XDG_DOCUMENTS_DIR";
      fallback = "Documents";
      break;
  }
  if (auto path = absolute_env(variable); !path.empty()) return path;
  if (auto home = absolute_env("HOME"); !home.empty()) return home / fallback;
  return std::unexpected(Error{ErrorKind::not_found,
                               std::string("cannot resolve known folder: neither ") + variable +
                                   " nor HOME is set to an absolute path",
                               0});
}

}  // namespace platform
