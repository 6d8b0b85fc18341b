// Paths to and from the tool's text, which is UTF-8 on every system (Windows paths are UTF-16
// inside, and the narrow conversions of std::filesystem use the ANSI code page there).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pacefold::pitgrab {

inline std::filesystem::path path_from_text(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string path_text(const std::filesystem::path& path) {
  const std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

}  // namespace pacefold::pitgrab
