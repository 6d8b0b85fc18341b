// "plugin:deep-link|get_current": the link the application received last, or null.
#include <shell/commands.hpp>
#include <shell/gtk/plugins.hpp>
#include <shell/shell_permissions.hpp>

namespace shell::gtk {

Plugin deep_link_plugin(std::function<std::optional<std::string>(const AppHandle&)> current) {
  CommandTable table;
  table.sync("get_current", [current](Invoke& call) -> InvokeResult {
    // An empty function would throw if called, so a missing provider counts as no link and answers
    // null.
    std::optional<std::string> link = current ? current(call.app) : std::nullopt;
    if (!link) return Json(nullptr);
    // A link is answered as an array holding that one string, so the page must not expect a bare
    // string.
    Json::Array links;
    links.emplace_back(*link);
    return Json(std::move(links));
  });
  Plugin plugin{.name = "deep-link", .invoke = table.handler()};
  plugin.permissions = shell_plugin_permissions("deep-link");
  return plugin;
}

}  // namespace shell::gtk
