/*
 * Answers queries about the recorder with JSON: the live status comes from the shared recorder
 * state, sessions and laps from the activity store. The store is fetched from its provider on each
 * call, and a missing store or a failed query comes back as error text. Having no current session,
 * or no row for it, is a normal empty result instead. The session list is built as text, and its
 * value form is parsed from that same text, so the two cannot differ in their members.
 */
#include "pacefold/recorder/recorder_commands.hpp"

#include "pacefold/recorder/conversions.hpp"

namespace pacefold {

namespace as = activity_store;
using support::json::Value;

namespace {
// Goes through text so that a record's write_json overload stays the one definition of its JSON
// form. Text that fails to parse yields a default Value, not an error.
template <class T>
Value as_value(const T& record) {
  std::string text;
  support::json::Writer w(text);
  write_json(w, record);
  auto parsed = support::json::parse(text);
  return parsed ? std::move(*parsed) : Value();
}
}  // namespace

asio::awaitable<CommandResult> get_recorder_status(std::shared_ptr<RecorderState> state) {
  if (!state) co_return to_json_value(RecorderStatus{});
  auto guard = co_await state->status.read();
  const RecorderStatus copy = *guard;
  co_return to_json_value(copy);
}

asio::awaitable<CommandResult> get_current_session(std::shared_ptr<RecorderState> state,
                                                   const StoreProvider& store) {
  if (!state) co_return Value();
  std::optional<std::string> id;
  {
    // The id is copied in a scope of its own, which releases the status lock before the store is
    // queried.
    auto guard = co_await state->status.read();
    id = guard->sessionId;
  }
  if (!id) co_return Value();
  auto db = store ? store() : nullptr;
  if (!db) co_return std::unexpected(std::string("Store not initialized"));
  auto row = db->get_session(*id);
  if (!row) co_return std::unexpected(row.error().text());
  // The result has two levels: the outer one tells a failed query, the inner one that no row has
  // this id.
  if (!*row) co_return Value();
  co_return as_value(**row);
}

asio::awaitable<CommandResult> get_session_laps(const StoreProvider& store,
                                                std::string session_id) {
  auto db = store ? store() : nullptr;
  if (!db) co_return std::unexpected(std::string("Store not initialized"));
  auto laps = db->get_laps(session_id);
  if (!laps) co_return std::unexpected(laps.error().text());
  Value out = Value::array();
  for (const auto& lap : *laps) out.push(as_value(lap));
  co_return out;
}

asio::awaitable<TextCommandResult> list_recorded_sessions_text(const StoreProvider& store,
                                                               std::optional<std::int32_t> limit) {
  auto db = store ? store() : nullptr;
  if (!db) co_return std::unexpected(std::string("Store not initialized"));
  auto summaries = db->list_session_summaries(limit.value_or(20));
  if (!summaries) co_return std::unexpected(summaries.error().text());
  std::string text;
  support::json::Writer w(text);
  w.begin_array();
  for (const auto& summary : *summaries) {
    // A cloud id of any other trimmed length is written as null and also keeps isFullySynced
    // false, even with unsyncedLaps at 0.
    const bool valid_cloud_id = summary.cloudId && trimmed(*summary.cloudId).size() == 16;
    // The session's 18 members in their order, then the cloud bookkeeping.
    w.begin_object();
    as::serialize_session_fields(w, summary.session);
    w.key("cloudId");
    if (valid_cloud_id) {
      w.value(std::string_view(*summary.cloudId));
    } else {
      w.null_value();
    }
    w.key("totalLaps").value(summary.totalLaps);
    w.key("unsyncedLaps").value(summary.unsyncedLaps);
    w.key("isFullySynced").value(summary.unsyncedLaps == 0 && valid_cloud_id);
    w.end_object();
  }
  w.end_array();
  co_return text;
}

asio::awaitable<CommandResult> list_recorded_sessions(const StoreProvider& store,
                                                      std::optional<std::int32_t> limit) {
  auto text = co_await list_recorded_sessions_text(store, limit);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto parsed = support::json::parse(*text);
  co_return parsed ? std::move(*parsed) : Value();
}

}  // namespace pacefold
