/*
 * Turns start-at-login on and off by writing or deleting a .desktop file in the autostart
 * directory of the user's configuration home. The file's presence is the whole state: enabling
 * again rewrites it, and the query looks on disk. All three operations take the path from the same
 * function, so an entry name leads them to the same file.
 */
#include "shell/xdg/autostart.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace shell::xdg {

namespace {

std::filesystem::path config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty or relative value is ignored and HOME decides instead.
  if (xdg != nullptr && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / ".config";
}

}  // namespace

std::filesystem::path this_program() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path("pacefold") : path;
}

// An empty argument is quoted as well, since a bare one would vanish from the command line.
std::string desktop_exec_quote(std::string_view arg) {
  // Reserved characters force quoting; inside quotes ", `, $ and \ are escaped with a
  // backslash, and the whole value is then escaped once more as a string value (\ -> \\).
  const bool plain =
      !arg.empty() && arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`%=") == std::string_view::npos;
  std::string out;
  if (plain) {
    out = std::string(arg);
  } else {
    out.push_back('"');
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  // For example, a$b becomes "a\$b" in the first pass and "a\\$b" here, while 100% ends as
  // "100%%".
  std::string escaped;
  for (char c : out) {
    if (c == '\\') escaped.push_back('\\');
    if (c == '%') escaped.push_back('%');  // a literal percent is written twice
    escaped.push_back(c);
  }
  return escaped;
}

std::filesystem::path autostart_file(const AutostartEntry& entry) {
  return config_home() / "autostart" / (entry.name + ".desktop");
}

std::expected<void, std::string> enable_autostart(const AutostartEntry& entry) {
  const auto program = entry.program.empty() ? this_program() : entry.program;
  std::string exec = desktop_exec_quote(program.string());
  for (const auto& arg : entry.args) exec += " " + desktop_exec_quote(arg);
  const std::string text = fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName={}\nExec={}\nTerminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      entry.display_name, exec);
  return write_file_atomically(autostart_file(entry), text);
}

std::expected<void, std::string> disable_autostart(const AutostartEntry& entry) {
  std::error_code ec;
  // A file that is already gone sets no error, so disabling twice succeeds.
  std::filesystem::remove(autostart_file(entry), ec);
  if (ec)
    return std::unexpected(
        fmt::format("cannot remove {}: {}", autostart_file(entry).string(), ec.message()));
  return {};
}

bool autostart_enabled(const AutostartEntry& entry) {
  std::error_code ec;
  return std::filesystem::is_regular_file(autostart_file(entry), ec);
}

}  // namespace shell::xdg
