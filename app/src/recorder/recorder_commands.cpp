#include "pacefold/recorder/recorder_commands.hpp"

#include "pacefold/recorder/conversions.hpp"

namespace pacefold {

namespace as = activity_store;
using support::json::Value;

namespace {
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
    auto guard = co_await state->status.read();
    id = guard->sessionId;
  }
  if (!id) co_return Value();
  auto db = store ? store() : nullptr;
  if (!db) co_return std::unexpected(std::string("Store not initialized"));
  auto row = db->get_session(*id);
  if (!row) co_return std::unexpected(row.error().text());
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

asio::awaitable<CommandResult> list_recorded_sessions(const StoreProvider& store,
                                                      std::optional<std::int32_t> limit) {
  auto db = store ? store() : nullptr;
  if (!db) co_return std::unexpected(std::string("Store not initialized"));
  auto sessions = db->list_sessions(limit.value_or(20));
  if (!sessions) co_return std::unexpected(sessions.error().text());
  Value out = Value::array();
  for (const auto& session : *sessions) {
    auto cloud = db->get_session_cloud_id(session.id);
    if (!cloud) co_return std::unexpected(cloud.error().text());
    auto laps = db->get_laps(session.id);
    if (!laps) co_return std::unexpected(laps.error().text());
    auto unsynced = db->get_unsynced_laps(session.id);
    if (!unsynced) co_return std::unexpected(unsynced.error().text());
    std::optional<std::string> cloud_id;
    if (*cloud && trimmed(**cloud).size() == 16) cloud_id = **cloud;
    // The session's 18 members in their order, then the cloud bookkeeping.
    std::string text;
    support::json::Writer w(text);
    w.begin_object();
    as::serialize_session_fields(w, session);
    w.key("cloudId");
    if (cloud_id) {
      w.value(std::string_view(*cloud_id));
    } else {
      w.null_value();
    }
    w.key("totalLaps").value(static_cast<std::int32_t>(laps->size()));
    w.key("unsyncedLaps").value(static_cast<std::int32_t>(unsynced->size()));
    w.key("isFullySynced").value(unsynced->empty() && cloud_id.has_value());
    w.end_object();
    auto parsed = support::json::parse(text);
    out.push(parsed ? std::move(*parsed) : Value());
  }
  co_return out;
}

}  // namespace pacefold
