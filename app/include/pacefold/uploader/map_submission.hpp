// The track map (kept once per simulator, track and layout) and the session map (one per cloud
// session) sent to the cloud after a session's laps.
#pragma once

#include <activity_store/store/session.hpp>
#include <activity_store/store/telemetry_sample.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pacefold/uploader/cloud_request.hpp"
#include "pacefold/uploader/http_client.hpp"
#include "pacefold/uploader/map_outline.hpp"

namespace pacefold {

struct TrackMapStrategy {
  std::size_t max_points = 500;
  std::size_t min_outline_points = 10;
};

// Le Mans Ultimate, Assetto Corsa and rFactor 2 have one; every other simulator none.
std::optional<TrackMapStrategy> track_map_strategy(activity_store::Simulator sim);

// The existence check (unless force), then "telemetry.submitTrackMap".
CloudResult<void> submit_track_map(const HttpClient& client, std::string_view api_base,
                                   std::string_view token,
                                   const activity_store::RaceSession& session,
                                   const Outline& outline, const std::optional<Outline>& left_edge,
                                   const std::optional<Outline>& right_edge,
                                   const TrackMapUpload& map, bool force);

// "telemetry.submitSessionMap", without any check.
CloudResult<void> submit_session_map(const HttpClient& client, std::string_view api_base,
                                     std::string_view token, std::string_view cloud_session_id,
                                     const Outline& outline, const TrackMapUpload& map,
                                     const std::optional<Outline>& left_edge,
                                     const std::optional<Outline>& right_edge);

// The track map, then the session map when the cloud has none for the session; every failure is
// logged and swallowed. `context` names the occasion in the track-map warning.
void submit_session_maps(const HttpClient& client, std::string_view api_base,
                         std::string_view token, const activity_store::RaceSession& session,
                         std::string_view context,
                         const std::optional<std::vector<activity_store::TelemetrySample>>& best,
                         const std::optional<std::string>& cloud_session_id,
                         const NativeMapSources& sources = {});

}  // namespace pacefold
