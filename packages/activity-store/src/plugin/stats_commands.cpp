// Statistics: one session's activities, one session's laps, the whole database.
#include <string>

#include "command_support.hpp"
#include "commands.hpp"

namespace activity_store::plugin_detail {

void add_stats_commands(shell::CommandTable& table) {
  table.async("activity_get_stats",
              on_session_id([](const Database& db, const std::string& id) -> InvokeResult {
                return answer(db.get_session_stats(id));
              }));
  table.async("activity_get_lap_stats",
              on_session_id([](const Database& db, const std::string& id) -> InvokeResult {
                return answer(db.get_lap_stats(id));
              }));
  table.async("activity_get_db_stats", [](shell::Invoke& call) -> InvokeResult {
    auto db = store_for(call);
    if (!db) return reject(std::move(db.error()));
    auto stats = db->get_db_stats();
    if (stats) return to_value(*stats);
    const StoreError& error = stats.error();
    // A failed count answers the database's own message, a failed lock its own text.
    if (error.kind() == StoreError::Kind::Database) return reject(error.detail());
    constexpr std::string_view kPoisoned = "Lock poisoned: ";
    if (error.kind() == StoreError::Kind::InvalidData && error.detail().starts_with(kPoisoned)) {
      return reject(error.detail().substr(kPoisoned.size()));
    }
    return reject(error);
  });
}

}  // namespace activity_store::plugin_detail
