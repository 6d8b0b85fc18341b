// Tests that read the real files: skipped, with the missing folder named, when a checkout has no
// `shared/realdata` beside it; failed instead when PF_REQUIRE_REALDATA=1 (CI sets it), so that a
// run that should have them never skips them silently.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace test_kit {

// Why `path` cannot be read: its first missing folder (or the file itself), or nothing.
inline std::optional<std::string> missing_realdata(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::exists(path, ec)) return std::nullopt;
  fs::path missing = path;
  while (missing.has_parent_path() && missing.parent_path() != missing &&
         !fs::exists(missing.parent_path(), ec)) {
    missing = missing.parent_path();
  }
  return "the real files are not here: " + missing.string() +
         " is missing (clone beside a shared/realdata folder to run this test)";
}

inline bool realdata_required() {
  const char* value = std::getenv("PF_REQUIRE_REALDATA");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace test_kit

// At the top of a test (or SetUp) that reads `path`.
#define PF_NEEDS_REALDATA(path)                                   \
  do {                                                            \
    if (auto pf_missing = ::test_kit::missing_realdata(path)) {   \
      if (::test_kit::realdata_required()) FAIL() << *pf_missing; \
      GTEST_SKIP() << *pf_missing;                                \
    }                                                             \
  } while (0)
