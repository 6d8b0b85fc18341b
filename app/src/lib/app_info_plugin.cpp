#include "pacefold/lib/app_info_plugin.hpp"

#include <shell/commands.hpp>
#include <shell/permissions.hpp>

namespace pacefold {

shell::Plugin app_info_plugin(std::string product_name, std::string version) {
  shell::CommandTable table;
  table.sync("name", [product_name](shell::Invoke&) -> shell::InvokeResult {
    return shell::Json(product_name);
  });
  table.sync("version",
             [version](shell::Invoke&) -> shell::InvokeResult { return shell::Json(version); });
  shell::Plugin plugin{.name = "app", .invoke = table.handler()};
  for (std::string_view command : {"name", "version"}) {
    plugin.permissions.permissions.push_back(shell::allow_permission(command));
    plugin.permissions.permissions.push_back(shell::deny_permission(command));
    plugin.permissions.default_set.push_back(shell::allow_permission(command).identifier);
  }
  return plugin;
}

}  // namespace pacefold
