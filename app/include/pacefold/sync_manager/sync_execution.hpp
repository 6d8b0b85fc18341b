// The execution of one sync job: the session bound to its cloud session, each lap's telemetry
// packed and uploaded, the lap entries sent in one batch, the laps marked synced, and for the
// session-level jobs the maps, the session update and "sync-session-complete".
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <pacefold/sync_manager/sync_queue.hpp>
#include <pacefold/uploader/cloud_request.hpp>
#include <pacefold/uploader/http_client.hpp>
#include <shell/app.hpp>
#include <string>

namespace pacefold::sync {

// One job; a failure carries the cloud's HTTP status when the failure was the cloud's answer.
asio::awaitable<std::expected<void, SyncFailure>> execute_sync_job(const shell::AppHandle& app,
                                                                   std::string token,
                                                                   std::string api_base,
                                                                   SyncJob job);

// The blob upload with one retry after 2 s of the runtime's clock.
asio::awaitable<CloudResult<std::string>> upload_lap_with_retry(
    const shell::AppHandle& app, const HttpClient& client, const std::string& api_base,
    const std::string& token, const std::string& cloud_session_id, std::int32_t lap_number,
    const std::string& blob);

}  // namespace pacefold::sync
