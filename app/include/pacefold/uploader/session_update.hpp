// The session update request ("telemetry.updateSession"): the session's current summary sent to
// its cloud session. Reading the store, the maps and the grid around it belong to the sync side.
#pragma once

#include <activity_store/store/lap_time.hpp>
#include <activity_store/store/session.hpp>
#include <optional>
#include <span>
#include <string_view>
#include <support/json.hpp>

#include "pacefold/uploader/cloud_request.hpp"
#include "pacefold/uploader/http_client.hpp"

namespace pacefold {

// The smallest lap time of the valid, not pitted, not out laps; the largest finite double when
// none qualifies.
double best_valid_lap_time(std::span<const activity_store::LapTime> laps);

// The object under "json": bestLapTime, car and driver texts, conditions, endedAt,
// extendedSummary, metadata, sessionId (trimmed) and totalLaps.
support::json::Value session_update_input(const activity_store::RaceSession& session,
                                          std::string_view cloud_session_id,
                                          std::span<const activity_store::LapTime> laps,
                                          const std::optional<support::json::Value>& car_settings);

// POSTs the update; "UpdateSession request failed: …" without a reply, "UpdateSession failed
// (<status>): <body>" for a status outside 2xx.
CloudResult<void> post_session_update(const HttpClient& client, std::string_view api_base,
                                      std::string_view token, const support::json::Value& input);

}  // namespace pacefold
