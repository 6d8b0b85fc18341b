/*
 * Sends a session's last recorded standings to the cloud as a participant grid. The standings file
 * is read by local session id, its last snapshot is joined with the driver list, and the result is
 * posted under the cloud session id. Missing data ends the work silently and a failed call is just
 * logged, so the caller learns of neither.
 */
#include "pacefold/uploader/session_grid.hpp"

#include <activity_store/plugin/state.hpp>
#include <pacefold/lib/app_context.hpp>
#include <support/log.hpp>

#include "pacefold/uploader/cloud_request.hpp"

namespace pacefold {

using support::json::Value;

namespace {}  // namespace

// Walks the last snapshot's entries in their stored order and looks up the driver by carIdx, where
// the first match wins. No snapshots gives an empty array.
Value grid_participants(const activity_store::StandingsData& standings) {
  Value out = Value::array();
  if (standings.snapshots.empty()) return out;
  for (const auto& entry : standings.snapshots.back().entries) {
    const activity_store::StandingsDriver* driver = nullptr;
    for (const auto& d : standings.drivers) {
      if (d.carIdx == entry.carIdx) {
        driver = &d;
        break;
      }
    }
    // An entry without a driver record has no name or car to send, so it is left out.
    if (driver == nullptr) continue;
    Value p = Value::object();
    // Milliseconds become seconds: 92345 is sent as 92.345.
    p.set("bestLapTime", Value(static_cast<double>(entry.bestLapTimeMs) / 1000.0));
    p.set("carClass", Value(driver->carClass.value_or("")));
    p.set("carName", Value(driver->carName));
    p.set("driverName", Value(driver->name));
    p.set("finishPosition", Value(entry.position));
    p.set("isAi", Value(!driver->isPlayer));
    out.push(std::move(p));
  }
  return out;
}

void upload_generic_grid(const HttpClient& client, const shell::AppHandle& app,
                         std::string_view token, std::string_view api_base,
                         std::string_view local_session_id, std::string_view cloud_session_id) {
  auto plugin = app.try_state<activity_store::ActivityStorePlugin>();
  if (!plugin || !plugin->store->filled()) return;
  auto standings = activity_store::read_standings_file(local_session_id);
  if (!standings || !*standings) return;
  Value participants = grid_participants(**standings);
  if (participants.size() == 0) return;

  // Counted before the move below, because the log line needs the number afterwards.
  const std::size_t n = participants.size();
  Value input = Value::object();
  input.set("appVersion", Value(kAppVersion));
  input.set("participants", std::move(participants));
  input.set("sessionId", Value(cloud_session_id));
  auto request = trpc_mutation(api_base, "telemetry.uploadSessionGrid", token, input);
  uploader_log()->debug("Calling {} with {} generic grid entries", request.url, n);
  auto reply = send_cloud_request(client, request, token);
  if (!reply) {
    // The text after "HTTP error: " is the transport's description.
    uploader_log()->warn("Request error uploading generic grid: {}",
                         std::string_view(reply.error().text).substr(12));
  } else if (!reply->success()) {
    uploader_log()->warn("Failed to upload generic grid: {}", status_text(reply->status));
  }
}

}  // namespace pacefold
