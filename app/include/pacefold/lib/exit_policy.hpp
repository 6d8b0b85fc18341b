// When the process may end: with closeBehavior "tray" exit requests are refused, unless the tray's
// Quit (or the system asking the process to end) set AppExitState or the request is a restart.
#pragma once

#include <atomic>
#include <optional>
#include <shell/app.hpp>
#include <string_view>

namespace pacefold {

struct AppExitState {
  std::atomic<bool> quit_requested{false};
};

// True when an exit request may go through. `flag_was_set` is the value consumed from
// AppExitState.
bool exit_allowed(bool flag_was_set, std::string_view close_behavior, std::optional<int> code);

// The run-event callback: decides exit requests, ignores every other run event.
void on_run_event(const shell::AppHandle& app, shell::RunEvent& event);

// Sets AppExitState (when managed) and asks the shell to exit with `code`; used by the tray's
// Quit and by SIGINT/SIGTERM.
void request_quit(const shell::AppHandle& app, int code);

}  // namespace pacefold
