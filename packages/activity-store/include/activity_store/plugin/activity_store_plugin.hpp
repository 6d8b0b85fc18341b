// The "activity-store" plug-in of the window shell: at set-up it opens activities.db, elects the
// detector, starts the 5-second heartbeat task and the daemon pipe client, and registers
// ActivityStorePlugin (plugin/state.hpp); it answers 45 commands reached as
// "plugin:activity-store|<command>".
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <shell/plugin.hpp>
#include <string_view>

#include "activity_store/db/database.hpp"
#include "activity_store/ipc/daemon_client.hpp"
#include "activity_store/plugin/daemon_supervisor.hpp"
#include "activity_store/plugin/state.hpp"
#include "support/time.hpp"

namespace activity_store {

inline constexpr std::string_view kActivityStorePluginName = "activity-store";
inline constexpr std::chrono::seconds kHeartbeatPeriod{5};

struct ActivityStorePluginOptions {
  // Empty: activity_db_path() (the maker's data folder).
  std::optional<std::filesystem::path> db_path{};
  DbOpenOptions db{};
  // Wall clock of the detector election (its 15 s staleness rule); null: the real clock. Must
  // outlive the application.
  const support::time::SystemClock* election_clock = nullptr;
  // The heartbeat sleeps on the runtime's clock, so a manual runtime clock drives it.
  std::chrono::steady_clock::duration heartbeat_period = kHeartbeatPeriod;
  bool start_daemon_client = true;
  ipc::DaemonClientOptions daemon_client{};
  DaemonSupervisorOptions daemon{};
};

// Built by the application with its kind (Pacefold: AppKind::Hangar).
shell::Plugin activity_store_plugin(AppKind kind, ActivityStorePluginOptions options = {});

// The 45 command names in table order.
extern const std::array<std::string_view, 45> kActivityStoreCommands;

// "allow-" and "deny-" permissions for every command but activity_flush_active_telemetry, and the
// default set of the allow permissions.
shell::PluginPermissions activity_store_permissions();

}  // namespace activity_store
