// A private home for one test process: XDG data, config and runtime folders in a fresh temp
// folder, no display, so tests in parallel never share a preferences file or a socket.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace pacefold::test {

class TempHome {
 public:
  TempHome() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pacefold-test-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    for (const char* sub : {"data", "config", "runtime"}) {
      std::filesystem::create_directories(root_ / sub);
      std::filesystem::permissions(root_ / sub, std::filesystem::perms::owner_all);
    }
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
    ::setenv("HOME", root_.c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
  }
  ~TempHome() {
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
