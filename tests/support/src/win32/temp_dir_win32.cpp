/*
 * Makes a folder with a fresh name under the system's temporary directory; TempDir owns such a
 * folder and deletes it with its contents on destruction.
 */
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <system_error>

#include "test_kit/temp_dir.hpp"

namespace test_kit {

std::filesystem::path make_temp_dir(std::string_view prefix) {
  std::random_device seed;
  std::mt19937_64 rng(seed());
  const std::string stem =
      std::string(prefix) + "-" + std::to_string(::GetCurrentProcessId()) + "-";
  // create_directory fails on an existing name, so a clash only costs another draw.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto path =
        std::filesystem::temp_directory_path() / (stem + std::to_string(rng() % 1000000));
    std::error_code ec;
    // An existing folder gives false here without an error, and real failures land in `ec`; both
    // lead to another try, up to 100.
    if (std::filesystem::create_directory(path, ec)) return path;
  }
  std::fprintf(stderr, "test_kit::make_temp_dir: cannot make a folder under %s\n",
               std::filesystem::temp_directory_path().string().c_str());
  std::abort();
}

TempDir::TempDir(std::string_view prefix) : path_(make_temp_dir(prefix)) {}

TempDir::~TempDir() {
  std::error_code ec;
  // Full owner rights are put back on the folder first, since a test may have taken them away.
  // Errors go to `ec` because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace test_kit
