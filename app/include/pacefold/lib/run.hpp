// The whole life of the Pacefold process: the log pipeline, the window shell with its plug-ins,
// managed states, command table and setup hook, the embedded context, the event loop, and the
// exit code. SIGINT and SIGTERM end it cleanly.
#pragma once

#include <activity_store/plugin/activity_store_plugin.hpp>
#include <chrono>
#include <optional>
#include <sim_bridge/plugin/sim_bridge_plugin.hpp>
#include <string>
#include <vector>

#include "pacefold/lib/backend.hpp"
#include "pacefold/lib/commands.hpp"
#include "pacefold/lib/services.hpp"
#include "pacefold/lib/single_instance.hpp"

namespace pacefold {

struct RunOptions {
  std::vector<std::string> args;
  // The desktop backend when one is linked in (used only with a display).
  BackendFactory desktop;
  // Forces a backend (tests).
  std::optional<Backend> backend;
  LocalApiStarter local_api = unavailable_local_api();
  AppCommandServices commands;
  SingleInstanceOptions single_instance;
  sim_bridge::SimBridgePluginOptions sim_bridge;
  activity_store::ActivityStorePluginOptions activity_store;
  bool start_recorder = true;
  std::chrono::steady_clock::duration tray_status_period = std::chrono::seconds(2);
  // SIGINT and SIGTERM end the loop with code 0.
  bool handle_signals = true;
  // Run-event observer after the exit policy (tests).
  shell::RunEventHandler on_run_event;
};

// Fatal start-up errors are written to standard error and give 101.
int run(RunOptions options);

}  // namespace pacefold
