// Launch at login on Linux, with a window or without: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/<name>.desktop) that starts the program with its arguments.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/xdg/atomic_file.hpp"

namespace shell::xdg {

struct AutostartEntry {
  std::string name = "pacefold";  // the file name without ".desktop"
  std::string display_name = "Pacefold";
  std::filesystem::path program{};  // default: this program (/proc/self/exe)
  std::vector<std::string> args{"--minimized"};
};

std::filesystem::path autostart_file(const AutostartEntry& entry);
// Writes the entry (atomically: temporary file, then rename).
std::expected<void, std::string> enable_autostart(const AutostartEntry& entry);
// Removes it; absent is fine.
std::expected<void, std::string> disable_autostart(const AutostartEntry& entry);
bool autostart_enabled(const AutostartEntry& entry);

// One argument of a desktop entry's Exec line, quoted as the Desktop Entry format requires.
std::string desktop_exec_quote(std::string_view arg);
// The running program's path.
std::filesystem::path this_program();

}  // namespace shell::xdg
