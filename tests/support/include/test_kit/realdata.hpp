// Where the real files from outside the project live: `<dir>/shared/realdata` next to the
// checkout, found from the build's own guess or from any folder above the sources (a worktree
// sits deeper than the landing checkout).
#pragma once

#include <filesystem>
#include <string_view>

namespace test_kit {

inline std::filesystem::path realdata_path(std::string_view relative, std::filesystem::path guess,
                                           std::filesystem::path sources) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::exists(guess / relative, ec)) return guess / relative;
  for (fs::path dir = sources; !dir.empty(); dir = dir.parent_path()) {
    const fs::path candidate = dir / "shared" / "realdata" / relative;
    if (fs::exists(candidate, ec)) return candidate;
    if (dir == dir.parent_path()) break;
  }
  return guess / relative;
}

}  // namespace test_kit
