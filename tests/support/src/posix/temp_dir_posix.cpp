/*
 * Makes a uniquely named folder for a test and deletes it with its contents when its owner ends.
 */
#include "test_kit/temp_dir.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace test_kit {

std::filesystem::path make_temp_dir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() /
                         (std::string(prefix) + "-" + std::to_string(::getpid()) + "-XXXXXX"))
                            .string();
  // mkdtemp replaces the X's in place, so pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("test_kit::make_temp_dir: mkdtemp");
    std::abort();
  }
  return pattern;
}

TempDir::TempDir(std::string_view prefix) : path_(make_temp_dir(prefix)) {}

TempDir::~TempDir() {
  // Owner rights come back first, or a folder made read-only could not be emptied.
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace test_kit
