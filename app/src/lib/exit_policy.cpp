/*
 * Decides whether an exit request may end the program. request_quit raises a flag before it calls
 * exit, and on_run_event lets a flagged request through. Without the flag, a close behavior of
 * "tray" blocks the exit unless the code is the one for a restart.
 */
#include "pacefold/lib/exit_policy.hpp"

#include <pacefold/preferences/preferences.hpp>

namespace pacefold {

bool exit_allowed(bool flag_was_set, std::string_view close_behavior, std::optional<int> code) {
  if (flag_was_set) return true;
  return close_behavior != "tray" || code == shell::kRestartExitCode;
}

void on_run_event(const shell::AppHandle& app, shell::RunEvent& event) {
  if (event.kind() != shell::RunEvent::Kind::ExitRequested) return;
  bool flag = false;
  // exchange also clears the flag, so one request_quit lets one exit request through and later
  // ones are judged anew.
  if (auto state = app.try_state<AppExitState>()) flag = state->quit_requested.exchange(false);
  // The preferences are read only when the flag does not decide on its own.
  if (flag) return;
  if (!exit_allowed(false, load_preferences().closeBehavior, event.exit_code())) {
    event.prevent_exit();
  }
}

void request_quit(const shell::AppHandle& app, int code) {
  if (auto state = app.try_state<AppExitState>()) state->quit_requested.store(true);
  app.exit(code);
}

}  // namespace pacefold
