// Activity rows: insert, batch insert, merge, query, per-session list, and retention.
#include <string>
#include <vector>

#include "command_support.hpp"
#include "commands.hpp"

namespace activity_store::plugin_detail {
namespace {

// Builds the command body for storing one activity: decode the argument, find the store, stamp the
// source, then call write. The two single-record commands differ just in the Database method they
// pass in.
template <class Write>
shell::CommandTable::SyncBody write_one(Write write) {
  return [write](shell::Invoke& call) -> InvokeResult {
    auto record = call.args().required<RaceActivityRecord>("activity");
    if (!record) return reject(std::move(record.error()));
    auto db = store_for(call);
    if (!db) return reject(std::move(db.error()));
    // The store's own source replaces whatever the caller sent, so a record cannot be filed under
    // another one.
    record->source = db->source();
    return answer(write(*db, *record));
  };
}

}  // namespace

// Registers the activity commands. Each body decodes its argument before asking for the store, so
// a malformed call is rejected even when no store is available.
void add_activity_commands(shell::CommandTable& table) {
  table.async("activity_add", write_one([](const Database& db, const RaceActivityRecord& record) {
                return db.insert_activity(record);
              }));
  table.async("activity_upsert",
              write_one([](const Database& db, const RaceActivityRecord& record) {
                return db.upsert_activity(record);
              }));
  table.async("activity_add_batch", [](shell::Invoke& call) -> InvokeResult {
    // Every element is decoded before the store is touched: one bad record stores nothing.
    auto records = call.args().required<std::vector<RaceActivityRecord>>("activities");
    if (!records) return reject(std::move(records.error()));
    auto db = store_for(call);
    if (!db) return reject(std::move(db.error()));
    // Stamps every record before the single batch call, as write_one does for one record.
    for (RaceActivityRecord& record : *records) record.source = db->source();
    return answer(db->add_activities_batch(*records));
  });
  table.async("activity_query", [](shell::Invoke& call) -> InvokeResult {
    auto filter = call.args().required<ActivityFilter>("filter");
    if (!filter) return reject(std::move(filter.error()));
    auto db = store_for(call);
    if (!db) return reject(std::move(db.error()));
    return answer(db->query_activities(*filter));
  });
  table.async("activity_get_session_activities", [](shell::Invoke& call) -> InvokeResult {
    auto id = call.args().required<std::string>("sessionId");
    if (!id) return reject(std::move(id.error()));
    auto db = store_for(call);
    if (!db) return reject(std::move(db.error()));
    return answer(db->get_session_activities(*id));
  });
  table.async("activity_cleanup", [](shell::Invoke& call) -> InvokeResult {
    auto days = call.args().required<std::int32_t>("daysToKeep");
    if (!days) return reject(std::move(days.error()));
    // The store is looked up before the sign check, so with no store a call with -1 reports the
    // store error, not the negative value.
    auto db = store_for(call);
    if (!db) return reject(std::move(db.error()));
    // A negative window would reach into the future; it is refused rather than run.
    if (*days < 0) return reject(negative_days_error(*days));
    return answer(db->delete_old_activities(*days));
  });
}

// Returns the error instead of testing the value; the caller decides when it applies. For -3 the
// text ends in "got -3".
StoreError negative_days_error(std::int32_t days) {
  return StoreError::invalid_data("daysToKeep must not be negative, got " + std::to_string(days));
}

}  // namespace activity_store::plugin_detail
