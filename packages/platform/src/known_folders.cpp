// Known folders: a test's stand-in when there is one, else the system's answer.
#include "platform/known_folders.hpp"

#include <array>
#include <mutex>

#include "known_folder_system.hpp"

namespace platform {

namespace {

std::mutex overrides_mutex;
std::array<std::optional<std::filesystem::path>, 3> overrides;

}  // namespace

Result<std::filesystem::path> known_folder(KnownFolder folder) {
  {
    std::lock_guard lock(overrides_mutex);
    if (const auto& path = overrides.at(static_cast<std::size_t>(folder))) return *path;
  }
  return detail::system_known_folder(folder);
}

void override_known_folder(KnownFolder folder, std::optional<std::filesystem::path> path) {
  std::lock_guard lock(overrides_mutex);
  overrides.at(static_cast<std::size_t>(folder)) = std::move(path);
}

}  // namespace platform
