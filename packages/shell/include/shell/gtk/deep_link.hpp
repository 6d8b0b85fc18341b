// Registers the program as the handler of its URL schemes for the current user: a desktop entry
// in $XDG_DATA_HOME/applications with MimeType x-scheme-handler/<scheme>, made the default with
// xdg-mime when that tool is installed.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace shell::gtk {

struct SchemeHandlerEntry {
  std::string desktop_id = "io.pacefold.desktop";
  std::string display_name = "Pacefold";
  std::filesystem::path program{};  // default: this program
  std::vector<std::string> schemes{"pacefold"};
};

std::filesystem::path scheme_handler_file(const SchemeHandlerEntry& entry);
std::expected<void, std::string> register_scheme_handler(const SchemeHandlerEntry& entry);

}  // namespace shell::gtk
