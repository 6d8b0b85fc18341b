// A private home for one test process: XDG data, config and runtime folders in a fresh temp
// folder, no display, so tests in parallel never share a preferences file or a socket.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <platform/environment.hpp>
#include <platform/known_folders.hpp>
#include <sstream>
#include <string>
#include <test_kit/temp_dir.hpp>

namespace pacefold::test {

// This process's environment, as the programs it starts inherit it.
inline void set_env(const std::string& name, const std::string& value) {
  platform::set_environment_variable(name, value);
}
inline void unset_env(const std::string& name) { platform::remove_environment_variable(name); }

class TempHome {
 public:
  TempHome() : root_(test_kit::make_temp_dir("pacefold-test")) {
    for (const char* sub : {"data", "config", "runtime"}) {
      std::filesystem::create_directories(root_ / sub);
      std::filesystem::permissions(root_ / sub, std::filesystem::perms::owner_all);
    }
    set_env("XDG_DATA_HOME", (root_ / "data").string());
    set_env("XDG_CONFIG_HOME", (root_ / "config").string());
    set_env("XDG_RUNTIME_DIR", (root_ / "runtime").string());
    set_env("HOME", root_.string());
    unset_env("DISPLAY");
    unset_env("WAYLAND_DISPLAY");
#ifdef _WIN32
    // Windows takes its folders from the user's profile, which no environment moves.
    platform::override_known_folder(platform::KnownFolder::roaming_app_data, root_ / "data");
#endif
  }
  ~TempHome() {
#ifdef _WIN32
    platform::override_known_folder(platform::KnownFolder::roaming_app_data, std::nullopt);
#endif
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path prefs_file() const {
    return root_ / "data" / "pacefold" / "preferences.json";
  }

  void write_prefs(const std::string& text) const {
    std::filesystem::create_directories(prefs_file().parent_path());
    std::ofstream(prefs_file(), std::ios::binary) << text;
  }

 private:
  std::filesystem::path root_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace pacefold::test
