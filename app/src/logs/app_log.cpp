#include "pacefold/logs/app_log.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

namespace pacefold {

namespace {

namespace log = support::log;
namespace json = support::json;

struct HandleSlot {
  std::mutex m;
  std::optional<shell::AppHandle> app;
};

HandleSlot& handle_slot() {
  // Never destroyed: threads may log while the process ends.
  static HandleSlot* slot = new HandleSlot();
  return *slot;
}

void emit_entry(const log::Entry& entry) {
  std::optional<shell::AppHandle> app;
  {
    // Released before emitting: a listener that logs must not deadlock on the slot.
    std::lock_guard lock(handle_slot().m);
    app = handle_slot().app;
  }
  if (!app) return;
  (void)app->emit(kAppLogEvent, log_entry_json(entry));
}

std::atomic<bool> installed{false};

}  // namespace

LogSetup log_setup_from_environment() {
  LogSetup setup;
  setup.filter = log::filter_from_environment();
  const char* no_color = std::getenv("NO_COLOR");
  setup.color = no_color == nullptr || *no_color == '\0';
  return setup;
}

std::expected<void, std::string> install_log_pipeline(const LogSetup& setup) {
  if (installed.exchange(true)) {
    return std::unexpected(std::string("failed to set global default subscriber"));
  }
  log::init({.filter = setup.filter, .console = true, .color = setup.color});
  log::ring().set_listener(&emit_entry);
  // Libraries that log through spdlog's default logger reach the same pipeline as target "log",
  // with where each record came from as its fields.
  log::install_facade_bridge();
  return {};
}

void set_log_app_handle(const shell::AppHandle& app) {
  std::lock_guard lock(handle_slot().m);
  handle_slot().app = app;
}

void clear_log_app_handle() {
  std::lock_guard lock(handle_slot().m);
  handle_slot().app.reset();
}

std::vector<log::Entry> get_app_logs() { return log::ring().entries(); }

void clear_app_logs() { log::ring().clear(); }

shell::Json log_entry_json(const log::Entry& entry) {
  std::string text;
  json::Writer w(text);
  log::write_json(w, entry);
  // Parsed objects keep the key order the writer gave them.
  return *json::parse(text);
}

shell::Json app_logs_json() {
  shell::Json list = shell::Json::array();
  for (const auto& entry : get_app_logs()) list.push(log_entry_json(entry));
  return list;
}

}  // namespace pacefold
