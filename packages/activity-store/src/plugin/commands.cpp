/*
 * Assembles one command table by handing it to each group of commands in turn; only the daemon
 * group also takes the shared context, moved in last.
 */
#include "commands.hpp"

namespace activity_store::plugin_detail {

shell::CommandTable build_command_table(std::shared_ptr<const CommandContext> context) {
  shell::CommandTable table;
  add_state_commands(table);
  add_sim_commands(table);
  add_sim_get_all(table);
  add_session_commands(table);
  add_lap_commands(table);
  add_activity_commands(table);
  add_stats_commands(table);
  add_telemetry_commands(table);
  add_daemon_commands(table, std::move(context));
  return table;
}

}  // namespace activity_store::plugin_detail
