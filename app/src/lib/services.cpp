/*
 * Applies preferences and start-up choices to the services behind the application: the local API,
 * launch at login, deep links and the simulator adapters. The functions find their managed state
 * through the application handle and leave things as they are when it is absent; failures to
 * register or enable something are logged, not returned. Adapter settings are applied by
 * coroutines on the application's runtime, so those calls return before the setting has taken
 * effect.
 */
#include "pacefold/lib/services.hpp"

#include <pacefold/preferences/preferences.hpp>
#include <shell/coro.hpp>
#include <sim_bridge/adapters/assetto_corsa/ac_content.hpp>
#include <sim_bridge/provider/provider.hpp>
#include <support/log.hpp>

#include "lib_log.hpp"
#include "pacefold/lib/backend.hpp"

namespace pacefold {

namespace {}  // namespace

LocalApiStarter unavailable_local_api() {
  return [](const shell::AppHandle&, std::uint16_t port) -> std::unique_ptr<LocalApiTask> {
    logger()->warn("Local telemetry API on port {} is not available in this build", port);
    // Null leaves the running task empty, so the API still counts as stopped and a later enable
    // calls the starter again.
    return nullptr;
  };
}

void start_local_api(const shell::AppHandle& app, bool enabled) {
  auto state = app.try_state<LocalServerState>();
  if (!state) return;
  std::unique_ptr<LocalApiTask> stopped;
  {
    // Held while the starter runs, so two enables at once cannot start two tasks.
    std::lock_guard lock(state->m);
    if (enabled) {
      if (state->running) return;
      // The port is read only at a start. A changed viewerPort therefore takes effect once the API
      // has been disabled and enabled again.
      state->running = state->starter(app, load_preferences().viewerPort);
      return;
    }
    if (!state->running) return;
    // Moving the task out empties the state under the lock, so a second disable returns early,
    // while the stop itself runs without holding up other callers.
    stopped = std::move(state->running);
  }
  stopped->stop();
  logger()->info("Local telemetry API disabled");
}

void apply_autostart(const shell::AppHandle& app, bool enabled) {
  auto services = app.try_state<DesktopServices>();
  if (!services || !services->launch_at_login) return;
  auto done = enabled ? services->launch_at_login->enable() : services->launch_at_login->disable();
  if (!done) {
    support::log::get("pacefold_lib::preferences")
        ->warn("Failed to {} autostart: {}", enabled ? "enable" : "disable", done.error());
  }
}

void register_deep_link_schemes(const shell::AppHandle& app) {
  auto services = app.try_state<DesktopServices>();
  if (!services || !services->deep_links) return;
  if (auto done = services->deep_links->register_all(services->schemes); !done) {
    logger()->warn("Failed to register deep link scheme: {}", done.error());
  }
}

void spawn_apply_fh6_port_task(const shell::AppHandle& app, std::uint16_t port) {
  shell::co_spawn(app.runtime(), [app, port]() -> asio::awaitable<void> {
    auto bridge = app.try_state<sim_bridge::SimBridgeState>();
    if (!bridge || !bridge->provider) co_return;
    auto provider = co_await bridge->provider.read();
    auto adapter = co_await provider->lock_adapter_for(sim_bridge::Simulator::ForzaHorizon6);
    if (!adapter) co_return;
    // Settings are passed to the adapter as text, so port 9000 goes in as "9000".
    adapter->guard->configure("udp_port", std::to_string(port));
    logger()->info("FH6 Data Out listening port set to {}", port);
  });
}

void apply_ac_install_dir(const shell::AppHandle& app, std::string folder,
                          std::function<void()> done) {
  shell::co_spawn(
      app.runtime(),
      [app, folder = std::move(folder), done = std::move(done)]() -> asio::awaitable<void> {
        auto bridge = app.try_state<sim_bridge::SimBridgeState>();
        if (bridge && bridge->provider) {
          auto provider = co_await bridge->provider.read();
          auto adapter = co_await provider->lock_adapter_for(sim_bridge::Simulator::AssettoCorsa);
          if (adapter) {
            // An empty folder is passed on too, and means that the setting is cleared.
            adapter->guard->configure("install_dir", folder);
            (void)co_await adapter->guard->configure_status();
            logger()->info("AC install dir {}", folder.empty() ? "cleared" : "applied");
          }
        }
        // Called even when there was no bridge or adapter, so it signals that the attempt is over,
        // not that it succeeded. The provider and adapter objects have gone out of scope by now,
        // so the callback does not run while they are held.
        if (done) done();
      });
}

// Passes no callback, so the caller does not learn when the folder has been applied.
void spawn_apply_ac_install_dir_task(const shell::AppHandle& app, std::string folder) {
  apply_ac_install_dir(app, std::move(folder));
}

std::optional<std::filesystem::path> find_ac_install_dir() {
  return sim_bridge::ac::find_ac_install_dir();
}

}  // namespace pacefold
