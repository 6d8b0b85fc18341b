// A plug-in: a name, a set-up run once while the application is built (in registration order),
// a command table reached as "plugin:<name>|<command>", and the permissions it declares.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/invoke.hpp"
#include "shell/permissions.hpp"

namespace shell {

// Runs on the building thread with the application handle; may manage state and spawn tasks
// on the runtime. An error (or an exception) fails the build.
using SetupHook = std::function<std::expected<void, std::string>(const AppHandle&)>;

struct Plugin {
  // Lower case with hyphens ("sim-bridge").
  std::string name{};
  SetupHook setup{};
  InvokeHandler invoke{};
  PluginPermissions permissions{};
  // Whether the command table has a name (looked up only, nothing runs). When given, a name it
  // lacks is answered as an unknown command, granted or not: no permission can name it.
  std::function<bool(std::string_view)> handles{};
  // Called once when the application shuts down, before the runtime stops.
  std::function<void(const AppHandle&)> on_shutdown{};
};

}  // namespace shell
