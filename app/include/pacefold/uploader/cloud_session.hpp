// Cloud session creation ("telemetry.createSession") and the helpers that turn a stored session
// into its cloud form, shared with the session update.
#pragma once

#include <activity_store/store/session.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <support/json.hpp>

#include "pacefold/uploader/cloud_request.hpp"
#include "pacefold/uploader/http_client.hpp"

namespace pacefold {

// The trimmed id when it is exactly 16 bytes, else "Invalid cloud session id returned by server:
// '<trimmed>' (length <n>)".
std::expected<std::string, std::string> validate_cloud_session_id(std::string_view id);

// A stored time in the cloud's one form, "2024-05-01T10:34:56.123Z" (fraction cut to
// milliseconds); nothing when blank or unreadable.
std::optional<std::string> normalize_timestamp(std::string_view text);

// The "conditions" object from the metadata text's weather members; nothing when none apply.
std::optional<support::json::Value> session_conditions_json(
    const std::optional<std::string>& metadata);
// The metadata text's object as stored when it has at least one member; else nothing.
std::optional<support::json::Value> session_metadata_json(
    const std::optional<std::string>& metadata);
// The metadata object's "driverName", or its "driver" when it has no "driverName" member, when
// that is a non-empty text; `trimmed` trims it first (the session update does).
std::optional<std::string> session_driver_name(const std::optional<std::string>& metadata,
                                               bool trimmed);

// The input object of "telemetry.createSession"; fails with "Invalid session started_at value:
// <as stored>" when startedAt cannot be read.
std::expected<support::json::Value, std::string> create_session_input(
    const activity_store::RaceSession& session,
    const std::optional<support::json::Value>& extended_summary);

// Creates the cloud counterpart of a stored session and returns its 16-byte id.
CloudResult<std::string> create_cloud_session(
    const HttpClient& client, std::string_view api_base, std::string_view token,
    const activity_store::RaceSession& session,
    const std::optional<support::json::Value>& extended_summary = std::nullopt);

// The value at a JSON pointer ("/result/data/json"); array elements by index.
const support::json::Value* json_pointer(const support::json::Value& root, std::string_view path);

}  // namespace pacefold
