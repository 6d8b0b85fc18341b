// Files that must survive a crash mid-write: written to a temporary name in the same folder,
// flushed, then renamed over the old one.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace shell::xdg {

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& file,
                                                       std::string_view text);

}  // namespace shell::xdg
