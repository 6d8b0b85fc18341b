// "plugin:updater|...": the settings are carried, but no update-signing key is configured, so
// every command refuses and nothing is ever downloaded or installed.
#include <shell/commands.hpp>
#include <shell/gtk/plugins.hpp>
#include <shell/shell_permissions.hpp>

namespace shell::gtk {

Plugin updater_plugin(std::string endpoint, std::string pubkey) {
  CommandTable table;
  const std::vector<std::string> commands{"check", "download", "install", "download_and_install"};
  for (const auto& command : commands) {
    table.sync(command, [endpoint, pubkey](Invoke&) -> InvokeResult {
      if (pubkey.empty()) {
        return reject_text("the updater has no signing key configured; updates are disabled");
      }
      // A key alone is not enough: verifying and installing packages is not built here.
      return reject_text("updates are not installed by this build");
    });
  }
  Plugin plugin{.name = "updater", .invoke = table.handler()};
  plugin.permissions = shell_plugin_permissions("updater");
  return plugin;
}

}  // namespace shell::gtk
