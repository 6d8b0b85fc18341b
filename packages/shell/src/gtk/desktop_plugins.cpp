/*
 * Gathers the plugins of the desktop shell in one list and supplies what they share: the
 * per-application data folder, a builder for permission tables, and the permissions a window is
 * given. The options are handed on to the plugins that need them.
 */
#include <cstdlib>
#include <shell/gtk/plugins.hpp>

namespace shell::gtk {

std::filesystem::path app_data_folder(std::string_view identifier) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  if (xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home != nullptr ? home : "/") / ".local" / "share";
  }
  return base / std::string(identifier);
}

// Every command gets an allow and a deny permission, while the default set stores only
// identifiers. Nothing compares the two lists, so a default must also be among the commands for
// its identifier to be found in the table.
PluginPermissions command_permissions(const std::vector<std::string>& commands,
                                      const std::vector<std::string>& defaults) {
  PluginPermissions table;
  for (const auto& command : commands) {
    table.permissions.push_back(allow_permission(command));
    table.permissions.push_back(deny_permission(command));
  }
  for (const auto& command : defaults) {
    table.default_set.push_back(allow_permission(command).identifier);
  }
  return table;
}

std::vector<Plugin> desktop_plugins(const DesktopPluginOptions& options) {
  std::vector<Plugin> plugins;
  plugins.push_back(autostart_plugin(options.autostart));
  plugins.push_back(deep_link_plugin(options.current_deep_link));
  plugins.push_back(dialog_plugin());
  plugins.push_back(opener_plugin());
  plugins.push_back(shell_plugin());
  plugins.push_back(store_plugin(options.store_folder));
  plugins.push_back(updater_plugin(options.updater_endpoint, options.updater_pubkey));
  return plugins;
}

// Of the dialog plugin only opening is granted, and the updater plugin has no entry although it is
// in the list above.
std::vector<CapabilityPermission> desktop_window_permissions() {
  return {"autostart:default", "deep-link:default", "dialog:allow-open",
          "opener:default",    "shell:default",     "store:default"};
}

}  // namespace shell::gtk
