// Windows finds Steam through the registry value Steam's installer writes; a test points it at a
// fake Steam installation for its lifetime and puts back what was there.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace test_kit::ac {

class SteamRegistryOverride {
 public:
  // Sets HKLM\SOFTWARE\WOW6432Node\Valve\Steam "InstallPath" to `steam_root` with the system's
  // `reg` tool (the one the application reads it with); the error names the failing step.
  static std::expected<SteamRegistryOverride, std::string> set(
      const std::filesystem::path& steam_root);
  SteamRegistryOverride(SteamRegistryOverride&& other) noexcept;
  SteamRegistryOverride& operator=(SteamRegistryOverride&&) = delete;
  ~SteamRegistryOverride();  // the previous value again, or none

 private:
  explicit SteamRegistryOverride(std::optional<std::string> previous)
      : previous_(std::move(previous)) {}
  std::optional<std::string> previous_;
  bool active_ = true;
};

}  // namespace test_kit::ac
