// The binding of a local session to its cloud session (the session row's cloud id) and the
// session update that sends the session's summary, maps and grid to it.
#pragma once

#include <activity_store/db/database.hpp>
#include <asio/awaitable.hpp>
#include <filesystem>
#include <pacefold/uploader/cloud_request.hpp>
#include <pacefold/uploader/http_client.hpp>
#include <pacefold/uploader/map_outline.hpp>
#include <shell/app.hpp>
#include <string>
#include <string_view>

namespace pacefold::sync {

inline constexpr std::string_view kSyncTarget = "pacefold_lib::sync_manager";
inline constexpr std::string_view kStoreNotInitializedText = "Store not initialized";

// The activity store's handle, or "Store not initialized".
std::expected<activity_store::Database, std::string> sync_store(const shell::AppHandle& app);

// The folder the store keeps its lap files in.
std::expected<std::filesystem::path, std::string> sync_telemetry_root(
    const activity_store::Database& db);

// The client every cloud call of a run uses, with the cloud settings' time-outs. Its requests
// stop when the application shuts down and, given the token they carry, once that token is no
// longer the one held (sign-out): nothing more is sent with it.
HttpClient sync_http_client(const shell::AppHandle& app);
HttpClient sync_http_client(const shell::AppHandle& app, std::string_view token);

// The track-map services the session maps are built from.
const NativeMapSources& sync_map_sources();

// The stored cloud id when it is valid; otherwise (a malformed one cleared) a newly created cloud
// session, whose id is stored before it is returned.
CloudResult<std::string> ensure_cloud_session(const activity_store::Database& db,
                                              const HttpClient& client, std::string_view token,
                                              std::string_view api_base,
                                              std::string_view session_id);

// Sends the session's summary to its cloud session, then its maps (ended sessions) and its grid.
// Without a bound cloud session it sends nothing and succeeds.
CloudResult<void> update_cloud_session(const shell::AppHandle& app, const HttpClient& client,
                                       std::string_view token, std::string_view api_base,
                                       std::string_view session_id);

// "None", or "Some(92.5)" with the shortest text that reads back as the same double.
std::string debug_optional_seconds(std::optional<double> value);

}  // namespace pacefold::sync
