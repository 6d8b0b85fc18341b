// Managed states and services of start-up that other modules fill in: the local viewer API slot
// (the cloud sign-in state comes from the uploader), and the four settings that reach components
// outside the preferences file (launch at login, deep-link scheme, the Forza Horizon 6 port, the
// Assetto Corsa folder).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <shell/app.hpp>
#include <string>

#include "pacefold/uploader/auth_state.hpp"

namespace pacefold {

// A running local viewer API; stop() ends it.
class LocalApiTask {
 public:
  virtual ~LocalApiTask() = default;
  virtual void stop() = 0;
};

// Starts the loopback API on `port`; null when it could not start (the starter logs why).
using LocalApiStarter =
    std::function<std::unique_ptr<LocalApiTask>(const shell::AppHandle&, std::uint16_t port)>;

// Until the local API module exists: logs that it is not available and starts nothing.
LocalApiStarter unavailable_local_api();

struct LocalServerState {
  explicit LocalServerState(LocalApiStarter starter = unavailable_local_api())
      : starter(std::move(starter)) {}
  LocalApiStarter starter;
  std::mutex m;
  std::unique_ptr<LocalApiTask> running;
};

// true: starts the API on viewerPort of a fresh load unless it runs; false: stops it (INFO
// "Local telemetry API disabled").
void start_local_api(const shell::AppHandle& app, bool enabled);

// The launch-at-login registration; WARN "Failed to {enable|disable} autostart: {}" on failure.
void apply_autostart(const shell::AppHandle& app, bool enabled);
// WARN "Failed to register deep link scheme: {}" on failure.
void register_deep_link_schemes(const shell::AppHandle& app);

// One pass each on the runtime, spawned by the setup hook.
void spawn_apply_fh6_port_task(const shell::AppHandle& app, std::uint16_t port);
void spawn_apply_ac_install_dir_task(const shell::AppHandle& app, std::string folder);
// Configures the Assetto Corsa adapter's install folder and waits for its status check; calls
// `done` afterwards on a runtime thread.
void apply_ac_install_dir(const shell::AppHandle& app, std::string folder,
                          std::function<void()> done = {});

// The Assetto Corsa install folder found on this computer (Steam and its library list, then the
// usual folders), or nothing.
std::optional<std::filesystem::path> find_ac_install_dir();

}  // namespace pacefold
