// A private folder for one test's files.
#pragma once

#include <filesystem>
#include <string_view>

namespace test_kit {

// Makes a new empty folder under the system's temp folder, named "<prefix>-<pid>-XXXXXX", and
// returns it; the caller removes it. Aborts when the folder cannot be made.
std::filesystem::path make_temp_dir(std::string_view prefix);

// A new empty folder (make_temp_dir), removed with all it holds when the object goes; write
// access a test took away from it is given back first.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "pf-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace test_kit
