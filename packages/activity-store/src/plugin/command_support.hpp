// Helpers shared by the command bodies: answers from records and errors, and the way a body
// reaches the managed state and the store after its arguments were read.
#pragma once

#include <expected>
#include <memory>
#include <shell/commands.hpp>
#include <shell/invoke.hpp>
#include <string>
#include <support/json.hpp>
#include <type_traits>
#include <utility>

#include "activity_store/plugin/state.hpp"
#include "activity_store/store/store_error.hpp"

namespace activity_store::plugin_detail {

using shell::InvokeResult;
using shell::Json;

// The record's own writer gives the exact wire text; the answer is its value tree.
template <class T>
Json to_value(const T& value) {
  auto parsed = support::json::parse(support::json::to_json(value));
  return parsed ? std::move(*parsed) : Json();
}

inline InvokeResult reject(std::string text) { return shell::reject_text(std::move(text)); }
inline InvokeResult reject(const StoreError& error) { return shell::reject_text(error.text()); }

template <class T>
InvokeResult answer(const std::expected<T, StoreError>& result) {
  if (!result) return reject(result.error());
  if constexpr (std::is_void_v<T>) {
    return Json();
  } else {
    return to_value(*result);
  }
}

// The same answer as JSON text, for lists: a page takes the text as it stands, so no value tree
// is built on the way.
template <class T>
void answer_text(shell::Invoke& call, const std::expected<T, StoreError>& result) {
  if (!result) {
    call.responder.respond(reject(result.error()));
    return;
  }
  call.responder.resolve_json_text(support::json::to_json(*result));
}

// The managed state, looked up after the caller's arguments; the shell's own text when it was
// never registered.
inline std::expected<std::shared_ptr<ActivityStorePlugin>, std::string> plugin_state(
    const shell::Invoke& call) {
  auto state = call.app.try_state<ActivityStorePlugin>();
  if (!state) {
    auto missing = call.app.state<ActivityStorePlugin>();
    return std::unexpected(missing ? std::string("state not managed") : missing.error());
  }
  return state;
}

// The state, then a copy of the Database handle.
inline std::expected<Database, std::string> store_for(const shell::Invoke& call) {
  auto state = plugin_state(call);
  if (!state) return std::unexpected(std::move(state.error()));
  return get_store(**state);
}

// The one-"sessionId" commands.
template <class F>
shell::CommandTable::SyncBody on_session_id(F body) {
  return [body](shell::Invoke& call) -> InvokeResult {
    auto id = call.args().required<std::string>("sessionId");
    if (!id) return reject(std::move(id.error()));
    auto db = store_for(call);
    if (!db) return reject(std::move(db.error()));
    return body(*db, *id);
  };
}

}  // namespace activity_store::plugin_detail
