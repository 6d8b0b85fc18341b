// The front-end commands of cloud sync: queue a session or chosen laps, list a session's laps
// still to send, read the queue's status, and delete a session locally or everywhere.
#pragma once

#include <pacefold/lib/commands.hpp>
#include <shell/app.hpp>
#include <string>
#include <string_view>

namespace pacefold::sync {

inline constexpr std::string_view kDeleteNotSignedIn = "Not authenticated. Please log in first.";

// sync_session_to_cloud, sync_selected_laps_to_cloud, get_unsynced_lap_numbers,
// get_sync_status, delete_session_local and delete_session_everywhere.
FeatureHandler sync_feature_handler();
// upload_session and upload_lmu_results_to_cloud.
FeatureHandler cloud_feature_handler();

// Deletes the cloud copy first; the local session goes only after the cloud answered success or
// that it no longer has it. Emits "sync-session-complete" with the local id.
std::expected<void, std::string> delete_session_everywhere(const shell::AppHandle& app,
                                                           std::string_view session_id);
std::expected<void, std::string> delete_session_local(const shell::AppHandle& app,
                                                      std::string_view session_id);

}  // namespace pacefold::sync
