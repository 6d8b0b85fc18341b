// The session's field of cars ("telemetry.uploadSessionGrid"), built from the last snapshot of the
// standings the recorder stored with the session.
#pragma once

#include <activity_store/telemetry_file/standings_file.hpp>
#include <shell/app.hpp>
#include <string_view>
#include <support/json.hpp>

#include "pacefold/uploader/http_client.hpp"

namespace pacefold {

// One participant per entry of the last snapshot whose car is in the roster (the first roster
// record of a car index is used), in the snapshot's order.
support::json::Value grid_participants(const activity_store::StandingsData& standings);

// Reads the session's standings and sends its participants; every failure ends in a WARN line or
// in silence.
void upload_generic_grid(const HttpClient& client, const shell::AppHandle& app,
                         std::string_view token, std::string_view api_base,
                         std::string_view local_session_id, std::string_view cloud_session_id);

}  // namespace pacefold
