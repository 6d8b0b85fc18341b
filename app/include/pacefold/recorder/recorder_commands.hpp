// The four commands that report on the recorder and on recorded sessions. Each answers the JSON
// result or the error text the front-end receives as the rejection.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <support/json.hpp>

#include "pacefold/recorder/recorder_status.hpp"
#include "pacefold/recorder/recorder_store.hpp"

namespace pacefold {

using CommandResult = std::expected<support::json::Value, std::string>;
// A result already written as JSON text, for answers that go to the page as they stand.
using TextCommandResult = std::expected<std::string, std::string>;

// `state` is the managed RecorderState, null before the recorder task registered it.
asio::awaitable<CommandResult> get_recorder_status(std::shared_ptr<RecorderState> state);
asio::awaitable<CommandResult> get_current_session(std::shared_ptr<RecorderState> state,
                                                   const StoreProvider& store);
asio::awaitable<CommandResult> get_session_laps(const StoreProvider& store, std::string session_id);
// limit absent: 20.
asio::awaitable<CommandResult> list_recorded_sessions(const StoreProvider& store,
                                                      std::optional<std::int32_t> limit);
// The same answer as its JSON text.
asio::awaitable<TextCommandResult> list_recorded_sessions_text(const StoreProvider& store,
                                                               std::optional<std::int32_t> limit);

}  // namespace pacefold
