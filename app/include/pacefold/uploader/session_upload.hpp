// The whole-session upload outside the sync queue ("upload_session"), the session's incidents
// derived from its laps, and the Le Mans Ultimate results upload.
#pragma once

#include <activity_store/store/lap_time.hpp>
#include <activity_store/store/session.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <pacefold/uploader/http_client.hpp>
#include <shell/app.hpp>
#include <span>
#include <string>
#include <string_view>
#include <support/json.hpp>

namespace pacefold {

enum class UploadState { Idle, CreatingSession, UploadingLaps, Done, Error };

struct UploadProgress {
  std::string session_id;
  UploadState state = UploadState::Idle;
  std::uint64_t total_laps = 0;
  std::uint64_t uploaded_laps = 0;
  std::optional<std::string> error;
};

// {"sessionId","state","totalLaps","uploadedLaps","error"} in that order.
std::string upload_progress_json(const UploadProgress& progress);
void emit_upload_progress(const shell::AppHandle& app, const UploadProgress& progress);

// Uploads the session into a new cloud session; the earlier cloud copy is deleted only once the
// new one holds every lap. A lap whose telemetry could not be read or sent stays unsynced and the
// call fails with its text after the other laps are in.
std::expected<UploadProgress, std::string> upload_session_now(const shell::AppHandle& app,
                                                              std::string_view session_id);

// The incidents the laps' metadata and incident counts record, on the session clock.
support::json::Value synthesize_incidents(const activity_store::RaceSession& session,
                                          std::span<const activity_store::LapTime> laps);
// Sends them ("telemetry.uploadIncidents") unless the session's Le Mans Ultimate results hold
// incidents; failures are logged only.
void upload_generic_incidents(const shell::AppHandle& app, const HttpClient& client,
                              std::string_view token, std::string_view api_base,
                              std::string_view cloud_session_id,
                              const activity_store::RaceSession& session,
                              std::span<const activity_store::LapTime> laps);

// The grid, then the incidents, of a session already in the cloud.
std::expected<void, std::string> upload_lmu_results(const shell::AppHandle& app,
                                                    std::string_view local_session_id,
                                                    const support::json::Value& grid,
                                                    const support::json::Value& incidents);

}  // namespace pacefold
