// Lap rows: record (insert or update by session and lap number) and list.
#include <string>

#include "command_support.hpp"
#include "commands.hpp"

namespace activity_store::plugin_detail {

void add_lap_commands(shell::CommandTable& table) {
  table.async("activity_record_lap", [](shell::Invoke& call) -> InvokeResult {
    auto lap = call.args().required<LapTime>("lap");
    if (!lap) return reject(std::move(lap.error()));
    auto db = store_for(call);
    if (!db) return reject(std::move(db.error()));
    return answer(db->upsert_lap(*lap));
  });
  table.async("activity_get_laps",
              on_session_id([](const Database& db, const std::string& id) -> InvokeResult {
                return answer(db.get_laps(id));
              }));
}

}  // namespace activity_store::plugin_detail
