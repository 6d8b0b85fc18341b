// The "sim-bridge" plug-in of the window shell: it owns SimBridgeState, registers the six
// adapters at set-up, optionally starts the auto-connect task, and answers 22 commands reached as
// "plugin:sim-bridge|<command>".
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <shell/plugin.hpp>
#include <string_view>

#include "sim_bridge/plugin/adapter_factories.hpp"
#include "sim_bridge/provider/detection.hpp"

namespace sim_bridge {

inline constexpr std::string_view kSimBridgePluginName = "sim-bridge";

struct SimBridgePluginOptions {
  // Whether the set-up starts the auto-connect task. The application builds the plug-in with it
  // off; the recorder and the auto_connect command connect instead.
  bool start_auto_connect = false;
  // Empty: default_adapter_factories().
  std::optional<AdapterFactories> adapters;
  // Where detection looks (the lister must outlive the plug-in). Empty: the running system.
  DetectionEnv detection;
  std::chrono::steady_clock::duration auto_connect_period = std::chrono::seconds(2);
};

shell::Plugin sim_bridge_plugin(SimBridgePluginOptions options = {});

// The command names in the order they are declared.
extern const std::array<std::string_view, 22> kSimBridgeCommands;

// The plug-in's permissions: "allow-<command>" for all but configure_sim, "deny-<command>" for
// the nine of the table, and the default set of the 21 allow permissions.
shell::PluginPermissions sim_bridge_permissions();

}  // namespace sim_bridge
