/*
 * Rebuilds the track map of a stored session and uploads it with the force flag set, returning a
 * summary text or an error text. Sign-in and store are checked first, then the session is loaded
 * and, for two of the simulators, one lap's telemetry is read. Session and samples go to the
 * native map loader, and its result is submitted. A lap whose telemetry can't be read is
 * tolerated; the other failures end the call at once.
 */
#include <fmt/format.h>

#include <activity_store/telemetry_file/telemetry_manager.hpp>
#include <algorithm>
#include <pacefold/track_map/track_map_cloud.hpp>
#include <pacefold/uploader/cloud_request.hpp>
#include <pacefold/uploader/map_submission.hpp>

namespace pacefold {

namespace {

using activity_store::LapTime;
using activity_store::Simulator;

// The fastest valid lap outside the pits; an untimed lap is slower than any timed one, and of
// equal times the earlier lap stays.
const LapTime* fastest_clean_lap(const std::vector<LapTime>& laps) {
  // The result points into the caller's vector, so it is valid only while that vector is neither
  // changed nor destroyed. Null means no lap was both valid and outside the pits.
  const LapTime* best = nullptr;
  for (const auto& lap : laps) {
    if (!lap.isValid || lap.pitted) continue;
    // The first clean lap is taken even without a time, so a session with untimed laps still
    // yields one. Times of none, 92.1, 91.8 and 91.8 end on the third lap.
    if (best == nullptr) {
      best = &lap;
      continue;
    }
    if (lap.lapTime && (!best->lapTime || *lap.lapTime < *best->lapTime)) best = &lap;
  }
  return best;
}

std::size_t resubmit_edge_size(const std::optional<Outline>& edge) {
  return edge ? edge->size() : 0;
}

}  // namespace

std::expected<std::string, std::string> force_resubmit_track_map(const TrackMapServices& services,
                                                                 std::string_view session_id) {
  const TrackMapCloudAccess access = services.cloud ? services.cloud() : TrackMapCloudAccess{};
  if (!access.token) return std::unexpected(std::string("Not authenticated"));
  auto store = services.store ? services.store() : nullptr;
  if (!store) return std::unexpected(std::string("Store not initialized"));
  auto loaded = store->get_session(session_id);
  if (!loaded) return std::unexpected("Failed to load session: " + loaded.error().text());
  // The outer result tells a failed read from a successful one; the inner one is empty when the
  // read worked but no such session exists.
  if (!*loaded) return std::unexpected(fmt::format("Session {} not found", session_id));
  const auto& session = **loaded;

  std::vector<activity_store::TelemetrySample> samples;
  // For other simulators the samples stay empty and the loader has just the session and its
  // sources to work from.
  if (session.sim == Simulator::LeMansUltimate || session.sim == Simulator::RFactor2) {
    auto laps = store->get_laps(session_id);
    if (!laps) return std::unexpected("Failed to get laps: " + laps.error().text());
    // Ordering by lap number makes the tie rule of fastest_clean_lap pick the lowest-numbered of
    // equally fast laps.
    std::ranges::stable_sort(*laps, {}, &LapTime::lapNumber);
    if (const LapTime* lap = fastest_clean_lap(*laps)) {
      // An unreadable lap leaves the loader without samples.
      if (auto read = activity_store::read_lap_telemetry(session_id, lap->lapNumber)) {
        samples = std::move(*read);
      }
    }
  }

  const TrackMapUpload map = load_ac_native_map_for_upload(
      session, samples, track_map_native_sources(services.find_ac_install_dir));
  // An empty centre line means no map was found, so nothing is sent.
  if (map.centerLine.empty()) {
    return std::unexpected(fmt::format(
        "No native track map available for {} / {} (sim: {}). Make sure AC has fast_lane.ai for "
        "this track.",
        session.trackName, debug_option(session.trackConfig), simulator_variant_name(session.sim)));
  }

  // Connecting is part of the request, so its timeout is capped at the limit for the whole
  // request.
  const HttpClient client(HttpOptions{.connect_timeout = std::min<std::chrono::milliseconds>(
                                          services.connect_timeout, kResubmitRequestTimeout),
                                      .request_timeout = kResubmitRequestTimeout});
  if (auto sent = submit_track_map(client, access.api_base, *access.token, session, map.centerLine,
                                   map.leftEdge, map.rightEdge, map, /*force=*/true);
      !sent) {
    return std::unexpected(sent.error().text);
  }
  return fmt::format(
      "Track map re-submitted for {} / {}: {} center pts, {} left edge pts, {} right edge pts",
      session.trackName, debug_option(session.trackConfig), map.centerLine.size(),
      resubmit_edge_size(map.leftEdge), resubmit_edge_size(map.rightEdge));
}

}  // namespace pacefold
