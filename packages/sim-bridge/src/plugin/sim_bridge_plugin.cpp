#include "sim_bridge/plugin/sim_bridge_plugin.hpp"

#include <memory>
#include <shell/coro.hpp>
#include <string>
#include <support/log.hpp>
#include <utility>

#include "commands.hpp"
#include "sim_bridge/provider/auto_connect.hpp"
#include "sim_bridge/types/bridge_types.hpp"

namespace sim_bridge {
namespace {

constexpr std::string_view kLogTarget = "sim_bridge::plugin";

// The runtime's clock drives the period, so tests with a manual clock run it in milliseconds. A
// stopping runtime destroys the sleeping task instead of resuming it.
asio::awaitable<bool> runtime_sleep(shell::Runtime* runtime,
                                    std::chrono::steady_clock::duration d) {
  co_await shell::sleep_for(*runtime, d);
  co_return true;
}

bool invoke(shell::Invoke& call) {
  const plugin_detail::CommandSpec* spec = plugin_detail::find_command(call.command);
  if (spec == nullptr) return false;

  auto state = call.app.try_state<SimBridgeState>();
  if (!state) {
    call.responder.reject_text("sim-bridge not initialized");
    return true;
  }
  // Arguments first: a refused argument answers before any lock is taken.
  auto body = spec->make(call.args(), state->provider);
  if (!body) {
    call.responder.reject_text(std::move(body.error()));
    return true;
  }
  shell::respond_with(call.app.runtime(), std::move(call.responder), call.command,
                      std::move(*body));
  return true;
}

std::expected<void, std::string> setup(const shell::AppHandle& app,
                                       const SimBridgePluginOptions& options) {
  // The provider is filled before it is shared, so registration needs no lock and is finished
  // before any command can run.
  SimProvider provider(options.detection);
  register_sim_adapters(provider,
                        options.adapters ? *options.adapters : default_adapter_factories());
  auto handle = Locked<SimProvider>::make(std::move(provider));
  app.manage<SimBridgeState>(SimBridgeState{handle});

  if (options.start_auto_connect) {
    shell::Runtime* runtime = &app.runtime();
    AutoConnectTaskOptions task;
    task.period = options.auto_connect_period;
    task.sleep = [runtime](std::chrono::steady_clock::duration d) {
      return runtime_sleep(runtime, d);
    };
    shell::co_spawn(*runtime, [handle, task]() -> asio::awaitable<void> {
      co_await auto_connect_task(handle, task);
    });
  }
  support::log::get(kLogTarget)->info("sim-bridge plugin initialized");
  return {};
}

}  // namespace

const std::array<std::string_view, 22> kSimBridgeCommands = [] {
  std::array<std::string_view, 22> names{};
  auto specs = plugin_detail::command_specs();
  for (std::size_t i = 0; i < names.size() && i < specs.size(); ++i) names[i] = specs[i].name;
  return names;
}();

shell::PluginPermissions sim_bridge_permissions() {
  shell::PluginPermissions table;
  for (const auto& spec : plugin_detail::command_specs()) {
    if (spec.allow) {
      table.permissions.push_back(shell::allow_permission(spec.name));
      table.default_set.push_back(table.permissions.back().identifier);
    }
    if (spec.deny) table.permissions.push_back(shell::deny_permission(spec.name));
  }
  return table;
}

shell::Plugin sim_bridge_plugin(SimBridgePluginOptions options) {
  {
    // The front-end's typed bindings are generated from these descriptions; the running
    // application keeps none of them.
    TypeRegistry registry;
    (void)export_bridge_types(registry);
  }
  shell::Plugin plugin;
  plugin.name = std::string(kSimBridgePluginName);
  plugin.invoke = &invoke;
  plugin.setup = [options = std::move(options)](const shell::AppHandle& app) {
    return setup(app, options);
  };
  plugin.permissions = sim_bridge_permissions();
  return plugin;
}

}  // namespace sim_bridge
