#include "pacefold/lib/app_info_plugin.hpp"

#include <shell/commands.hpp>

namespace pacefold {

shell::Plugin app_info_plugin(std::string product_name, std::string version) {
  shell::CommandTable table;
  table.sync("name", [product_name](shell::Invoke&) -> shell::InvokeResult {
    return shell::Json(product_name);
  });
  table.sync("version",
             [version](shell::Invoke&) -> shell::InvokeResult { return shell::Json(version); });
  // Its permissions are the core "app" entry's, which the application context carries.
  return shell::Plugin{.name = "app", .invoke = table.handler()};
}

}  // namespace pacefold
