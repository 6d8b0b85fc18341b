// Windows finds Steam through the registry value Steam's installer writes; a test points it at a
// fake Steam installation for its lifetime and puts back what was there.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <sim_bridge/adapters/assetto_corsa/ac_content.hpp>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "platform/process_list.hpp"

namespace pacefold::test {

class SteamRegistryOverride {
 public:
  // Sets HKLM\SOFTWARE\WOW6432Node\Valve\Steam "InstallPath" to `steam_root` with the system's
  // `reg` tool, which the application reads it with; the error names the failing step.
  static std::expected<SteamRegistryOverride, std::string> set(
      const std::filesystem::path& steam_root) {
    auto query = reg({"query", kSteamKey, "/v", "InstallPath"});
    if (!query) return std::unexpected("reg query: " + query.error().text);
    std::optional<std::string> previous;
    if (query->exit_status == 0) {
      previous = sim_bridge::ac::parse_reg_install_path(platform::utf8_lossy(query->output));
    }
    if (!write_value(steam_root.string())) {
      return std::unexpected("reg add " + std::string(kSteamKey) +
                             " failed (administrator rights?)");
    }
    return SteamRegistryOverride(std::move(previous));
  }
  SteamRegistryOverride(SteamRegistryOverride&& other) noexcept
      : previous_(std::move(other.previous_)), active_(std::exchange(other.active_, false)) {}
  SteamRegistryOverride& operator=(SteamRegistryOverride&&) = delete;
  ~SteamRegistryOverride() {  // the previous value again, or none
    if (!active_) return;
    if (previous_) {
      (void)write_value(*previous_);
    } else {
      (void)reg({"delete", kSteamKey, "/v", "InstallPath", "/f"});
    }
  }

 private:
  static constexpr const char* kSteamKey =
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Valve\\Steam";

  explicit SteamRegistryOverride(std::optional<std::string> previous)
      : previous_(std::move(previous)) {}
  static platform::Result<platform::CapturedRun> reg(std::vector<std::string> args) {
    platform::SpawnOptions options;
    options.program = "reg";
    options.args = std::move(args);
    return platform::run_and_capture(options, std::chrono::seconds(30));
  }
  static bool write_value(const std::string& value) {
    auto run = reg({"add", kSteamKey, "/v", "InstallPath", "/t", "REG_SZ", "/d", value, "/f"});
    return run && run->exit_status == 0;
  }

  std::optional<std::string> previous_;
  bool active_ = true;
};

}  // namespace pacefold::test
