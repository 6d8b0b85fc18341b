// The plug-in's command table and the groups of commands it is assembled from.
#pragma once

#include <memory>
#include <shell/commands.hpp>

#include "activity_store/plugin/activity_store_plugin.hpp"

namespace activity_store::plugin_detail {

// What the bodies need beyond the call: the options the plug-in was built with.
struct CommandContext {
  DaemonSupervisorOptions daemon{};
};

void add_state_commands(shell::CommandTable& table);
void add_sim_commands(shell::CommandTable& table);
void add_sim_get_all(shell::CommandTable& table);
void add_session_commands(shell::CommandTable& table);
void add_lap_commands(shell::CommandTable& table);
void add_activity_commands(shell::CommandTable& table);
void add_stats_commands(shell::CommandTable& table);
void add_telemetry_commands(shell::CommandTable& table);
void add_daemon_commands(shell::CommandTable& table, std::shared_ptr<const CommandContext> context);

// The refusal of a negative retention window (the same text as the telemetry retention).
StoreError negative_days_error(std::int32_t days);

shell::CommandTable build_command_table(std::shared_ptr<const CommandContext> context);

}  // namespace activity_store::plugin_detail
