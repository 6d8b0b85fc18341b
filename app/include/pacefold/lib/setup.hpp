// The setup hook: on the loop's first turn it hands the log capture the application, chooses a
// normal or tray-only start, builds the tray, wires the main window's close rule, then applies
// the preferences and starts the background tasks in their fixed order.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <pacefold/recorder/recorder.hpp>
#include <shell/app.hpp>
#include <string>
#include <vector>

#include "pacefold/lib/tray.hpp"

namespace pacefold {

struct SetupOptions {
  std::shared_ptr<TrayProvider> tray{};
  std::vector<std::uint8_t> tray_icon{};
  RecorderServices recorder{};
  bool start_recorder = true;
  std::chrono::steady_clock::duration tray_status_period = std::chrono::seconds(2);
  // False when no window shows a page (no display): the page that would load the vehicle
  // lookup never runs.
  bool pages_load = true;
};

// True when one argument is exactly "--minimized".
bool minimized_start(const std::vector<std::string>& args);

std::expected<void, std::string> run_app_setup(const shell::AppHandle& app,
                                               const SetupOptions& options);

}  // namespace pacefold
