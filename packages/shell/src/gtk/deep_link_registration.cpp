/*
 * Makes the program the handler of URI schemes by writing a desktop entry into the user's data
 * folder. The entry goes to disk first, and then two helper tools refresh the MIME database and
 * set the default for each scheme. Only a failed write is reported to the caller, because the
 * helpers may be missing.
 */
#include <fmt/format.h>
#include <glib.h>

#include <cstdlib>
#include <support/log.hpp>

#include "shell/gtk/autostart.hpp"
#include "shell/gtk/deep_link.hpp"

namespace shell::gtk {

namespace {

// A relative XDG_DATA_HOME is ignored. With it unset and HOME=/home/u the result is
// /home/u/.local/share.
std::filesystem::path data_home() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / ".local" / "share";
}

// Runs a helper tool with its arguments as given (no shell); false when it is not installed or
// fails.
bool run_tool(std::vector<std::string> argv) {
  gchar* found = g_find_program_in_path(argv[0].c_str());
  if (found == nullptr) return false;
  argv[0] = found;
  // The path was copied into argv[0], so the string GLib allocated can go.
  g_free(found);
  std::vector<gchar*> args;
  // These pointers lead into the strings of argv, which must stay unchanged until the spawn
  // returns.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  gint status = 0;
  GError* error = nullptr;
  const bool ran = g_spawn_sync(nullptr, args.data(), nullptr,
                                static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL |
                                                         G_SPAWN_STDERR_TO_DEV_NULL),
                                nullptr, nullptr, nullptr, nullptr, &status, &error) != FALSE;
  g_clear_error(&error);
  // The status means something only if the process was started, hence the order of the two tests.
  return ran && g_spawn_check_wait_status(status, nullptr) != FALSE;
}

}  // namespace

std::filesystem::path scheme_handler_file(const SchemeHandlerEntry& entry) {
  return data_home() / "applications" / entry.desktop_id;
}

std::expected<void, std::string> register_scheme_handler(const SchemeHandlerEntry& entry) {
  const auto program = entry.program.empty() ? this_program() : entry.program;
  std::string mime;
  // Each scheme ends with a semicolon: "a" and "b" give "x-scheme-handler/a;x-scheme-handler/b;".
  for (const auto& scheme : entry.schemes) mime += "x-scheme-handler/" + scheme + ";";
  const std::string text = fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName={}\nExec={} %u\nTerminal=false\n"
      "NoDisplay=true\nMimeType={}\n",
      entry.display_name, desktop_exec_quote(program.string()), mime);
  auto file = scheme_handler_file(entry);
  if (auto written = write_file_atomically(file, text); !written) return written;
  // Optional helpers: without them the entry is still found by its MimeType line.
  run_tool({"update-desktop-database", file.parent_path().string()});
  for (const auto& scheme : entry.schemes) {
    if (!run_tool({"xdg-mime", "default", entry.desktop_id, "x-scheme-handler/" + scheme})) {
      support::log::get("shell::gtk")
          ->debug("xdg-mime could not make {} the handler of {}", entry.desktop_id, scheme);
    }
  }
  return {};
}

}  // namespace shell::gtk
