/*
 * Points Steam's install path in the Windows registry at a folder of the test's choice and puts
 * the old state back when the override object is destroyed. All access goes through the reg
 * command. The old value has to be read before the new one is written, since the destructor
 * restores from it.
 */
#include "test_kit/assetto_corsa/steam_registry.hpp"

#include <chrono>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace test_kit::ac {
namespace {

constexpr const char* kSteamKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Valve\\Steam";

platform::Result<platform::CapturedRun> reg(std::vector<std::string> args) {
  platform::SpawnOptions options;
  options.program = "reg";
  options.args = std::move(args);
  return platform::run_and_capture(options, std::chrono::seconds(30));
}

// The value's text from `reg query` ("    InstallPath    REG_SZ    C:\Steam"), none when the
// value is not there.
std::optional<std::string> install_path(std::string_view output) {
  const auto at = output.find("InstallPath");
  if (at == std::string_view::npos) return std::nullopt;
  const auto type = output.find("REG_SZ", at);
  if (type == std::string_view::npos) return std::nullopt;
  // Skips the six characters of REG_SZ and keeps the rest of that line, so spaces inside a path
  // survive.
  std::string_view value = output.substr(type + 6);
  value = value.substr(0, value.find_first_of("\r\n"));
  const auto first = value.find_first_not_of(' ');
  if (first == std::string_view::npos) return std::nullopt;
  value.remove_prefix(first);
  return std::string(value);
}

bool write_value(const std::string& value) {
  // /f overwrites without asking; a prompt would wait for an answer.
  auto run = reg({"add", kSteamKey, "/v", "InstallPath", "/t", "REG_SZ", "/d", value, "/f"});
  return run && run->exit_status == 0;
}

}  // namespace

std::expected<SteamRegistryOverride, std::string> SteamRegistryOverride::set(
    const std::filesystem::path& steam_root) {
  auto query = reg({"query", kSteamKey, "/v", "InstallPath"});
  if (!query) return std::unexpected("reg query: " + query.error().text);
  std::optional<std::string> previous;
  // A failed query leaves previous empty, which makes the destructor delete the value instead of
  // restoring one.
  if (query->exit_status == 0) previous = install_path(query->output);
  if (!write_value(steam_root.string())) {
    return std::unexpected("reg add " + std::string(kSteamKey) + " failed (administrator rights?)");
  }
  return SteamRegistryOverride(std::move(previous));
}

SteamRegistryOverride::SteamRegistryOverride(SteamRegistryOverride&& other) noexcept
    : previous_(std::move(other.previous_)), active_(other.active_) {
  // The object moved from must not restore the registry while the new one still needs the
  // override.
  other.active_ = false;
}

SteamRegistryOverride::~SteamRegistryOverride() {
  if (!active_) return;
  if (previous_) {
    (void)write_value(*previous_);
  } else {
    (void)reg({"delete", kSteamKey, "/v", "InstallPath", "/f"});
  }
}

}  // namespace test_kit::ac
