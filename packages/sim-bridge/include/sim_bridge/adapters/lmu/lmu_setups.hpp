// The player's active setup: the newest .svm file in <user data>/Settings/<vehicle name>.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sim_bridge/adapters/lmu/lmu_layout.hpp"

namespace sim_bridge::lmu {

struct LmuSetupFile {
  std::string name;  // file name without its extension
  std::filesystem::path path;
};

// True when `text` can name exactly one folder entry: not empty, not "." or "..", and free of
// path separators, drive colons and NUL bytes.
bool is_plain_path_component(std::string_view text);

// The newest .svm entry (ASCII case ignored) of `folder`; ties go to the entry listed later.
std::optional<LmuSetupFile> lmu_newest_setup(const std::filesystem::path& folder);

// The scan for the snapshot's player. The vehicle name comes from shared memory, so it is used
// only when it is one plain path component; otherwise there is no setup.
std::optional<LmuSetupFile> lmu_scan_setups(const LmuData& data);

}  // namespace sim_bridge::lmu
