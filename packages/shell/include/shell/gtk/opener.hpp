// Handing addresses and files to the desktop's own applications, never through a shell.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace shell::gtk {

// The shell plug-in's default check: "^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+".
bool shell_open_allowed(std::string_view target);

// Opens `uri` in the user's default application for its scheme (the browser for web links).
std::expected<void, std::string> launch_default_for_uri(std::string_view uri);

// Shows `path` (absolute, existing) selected in the file manager, else opens its folder.
std::expected<void, std::string> reveal_in_file_manager(std::string_view path);

}  // namespace shell::gtk
