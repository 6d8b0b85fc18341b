// "plugin:opener|open_url" and "|reveal_item_in_dir", and "plugin:shell|open": targets go to the
// desktop's default application as one argument, only when they are mail, telephone or web
// addresses.
#include <fmt/format.h>

#include <shell/commands.hpp>
#include <shell/gtk/opener.hpp>
#include <shell/gtk/plugins.hpp>
#include <shell/shell_permissions.hpp>
#include <shell/url_scope.hpp>

namespace shell::gtk {

Plugin opener_plugin() {
  CommandTable table;
  table.async("open_url", [](Invoke& call) -> InvokeResult {
    auto url = call.args().required<std::string>("url");
    if (!url) return reject_text(url.error());
    auto with = call.args().optional<std::string>("with");
    if (!with) return reject_text(with.error());
    // The grant's URL scope (the opener's default URLs) and the desktop's own check must both
    // let it through.
    if (!url_in_scope(call.scope, *url) || !shell_open_allowed(*url) || *with) {
      return reject_text(fmt::format("Not allowed to open url {}", *url));
    }
    if (auto opened = launch_default_for_uri(*url); !opened) return reject_text(opened.error());
    return Json(nullptr);
  });
  table.async("reveal_item_in_dir", [](Invoke& call) -> InvokeResult {
    std::vector<std::string> paths;
    if (auto one = call.args().optional<std::string>("path"); one && *one) {
      paths.push_back(**one);
    } else if (auto many = call.args().optional<std::vector<std::string>>("paths"); many && *many) {
      paths = **many;
    } else {
      return reject_text("reveal_item_in_dir needs `path` or `paths`");
    }
    for (const auto& path : paths) {
      if (auto shown = reveal_in_file_manager(path); !shown) return reject_text(shown.error());
    }
    return Json(nullptr);
  });
  Plugin plugin{.name = "opener", .invoke = table.handler()};
  plugin.permissions = shell_plugin_permissions("opener");
  return plugin;
}

Plugin shell_plugin() {
  CommandTable table;
  table.async("open", [](Invoke& call) -> InvokeResult {
    auto path = call.args().required<std::string>("path");
    if (!path) return reject_text(path.error());
    auto with = call.args().optional<std::string>("with");
    if (!with) return reject_text(with.error());
    // Naming a program to open it with is never allowed: that would run arbitrary programs.
    if (*with || !shell_open_allowed(*path)) {
      return reject_text(fmt::format("Not allowed to open path {}", *path));
    }
    if (auto opened = launch_default_for_uri(*path); !opened) return reject_text(opened.error());
    return Json(nullptr);
  });
  Plugin plugin{.name = "shell", .invoke = table.handler()};
  plugin.permissions = shell_plugin_permissions("shell");
  return plugin;
}

}  // namespace shell::gtk
