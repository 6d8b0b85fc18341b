// "plugin:autostart|enable", "|disable", "|is_enabled".
#include <shell/commands.hpp>
#include <shell/gtk/plugins.hpp>
#include <shell/shell_permissions.hpp>

namespace shell::gtk {

// The handlers each hold their own copy of the entry, so the caller's object need not outlive this
// call. Enabling and disabling answer null on success and the error text on failure, while
// is_enabled wraps the result of autostart_enabled as it is.
Plugin autostart_plugin(AutostartEntry entry) {
  CommandTable table;
  table.async("enable", [entry](Invoke&) -> InvokeResult {
    if (auto done = enable_autostart(entry); !done) return reject_text(done.error());
    return Json(nullptr);
  });
  table.async("disable", [entry](Invoke&) -> InvokeResult {
    if (auto done = disable_autostart(entry); !done) return reject_text(done.error());
    return Json(nullptr);
  });
  table.async("is_enabled",
              [entry](Invoke&) -> InvokeResult { return Json(autostart_enabled(entry)); });
  Plugin plugin{.name = "autostart", .invoke = table.handler()};
  plugin.permissions = shell_plugin_permissions("autostart");
  return plugin;
}

}  // namespace shell::gtk
