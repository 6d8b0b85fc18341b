// The log pipeline of the application: the target filter, the in-app ring of the last 1000
// entries (each also pushed to the windows as "app-log" once the setup hook handed over the
// application handle) and the console line on standard output.
#pragma once

#include <expected>
#include <shell/app.hpp>
#include <string>
#include <support/log.hpp>
#include <vector>

namespace pacefold {

inline constexpr std::string_view kAppLogEvent = "app-log";

struct LogSetup {
  std::string filter;
  bool color = true;
};

// The filter from the environment (default when unset or not UTF-8) and colours unless NO_COLOR
// holds a non-empty value.
LogSetup log_setup_from_environment();

// Installs the pipeline once per process; a second call fails with
// "failed to set global default subscriber".
std::expected<void, std::string> install_log_pipeline(const LogSetup& setup);

// From now on every captured entry is also emitted as "app-log" through this application.
void set_log_app_handle(const shell::AppHandle& app);
// Stops the emission (tests, shutdown).
void clear_log_app_handle();

std::vector<support::log::Entry> get_app_logs();
void clear_app_logs();

// {"id","timestamp","level","target","source","message"} in this order.
shell::Json log_entry_json(const support::log::Entry& entry);
shell::Json app_logs_json();

}  // namespace pacefold
