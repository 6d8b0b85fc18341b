/*
 * Supplies adapters for track map upload and diagnosis: simulator names as text, a closure that
 * reads the cloud login state, and closures that load a native map or build one from samples. The
 * closures do their lookups when called, not when built, so they see the state of that moment.
 */
#include "pacefold/track_map/track_map_cloud.hpp"

#include <pacefold/track_map/ac_track_map.hpp>
#include <pacefold/track_map/width_track_map.hpp>
#include <pacefold/uploader/auth_state.hpp>

namespace pacefold {

// The text can differ from the enumerator (AssettoCorsaCompetizione gives "Acc", BeamNg gives
// "BeamNG"), so it can't be derived from it.
std::string_view simulator_variant_name(activity_store::Simulator sim) {
  using S = activity_store::Simulator;
  switch (sim) {
    case S::IRacing:
      return "IRacing";
    case S::LeMansUltimate:
      return "LeMansUltimate";
    case S::AssettoCorsaCompetizione:
      return "Acc";
    case S::AssettoCorsa:
      return "AssettoCorsa";
    case S::AssettoCorsaEvo:
      return "AssettoCorsaEvo";
    case S::RFactor2:
      return "RFactor2";
    case S::Automobilista2:
      return "Automobilista2";
    case S::DirtRally2:
      return "DirtRally2";
    case S::RaceRoom:
      return "RaceRoom";
    case S::BeamNg:
      return "BeamNG";
    case S::ForzaHorizon6:
      return "ForzaHorizon6";
    case S::Other:
      break;
  }
  return "Unknown";
}

// The closure shares ownership of auth and so keeps it alive. A null auth yields a default access.
std::function<TrackMapCloudAccess()> track_map_cloud_access(std::shared_ptr<const AuthState> auth) {
  return [auth = std::move(auth)]() -> TrackMapCloudAccess {
    if (!auth) return {};
    // Each value under its own lock, released at once.
    TrackMapCloudAccess access;
    access.token = auth->token();
    access.api_base = auth->api_base();
    return access;
  };
}

NativeMapSources track_map_native_sources(
    std::function<std::optional<std::filesystem::path>()> find_ac_install_dir) {
  NativeMapSources sources;
  sources.find_ac_track_map = [find = std::move(find_ac_install_dir)](
                                  const std::string& track_name,
                                  const std::optional<std::string>& internal_id,
                                  const std::optional<std::string>& config) -> TrackMap {
    std::optional<std::string_view> id;
    if (internal_id) id = *internal_id;
    std::optional<std::string_view> layout;
    if (config) layout = *config;
    // A missing finder selects the built-in search. A finder that returns nothing ends in an empty
    // map and does not fall back to that search.
    if (!find) return find_ac_track_map(track_name, id, layout);
    auto install = find();
    if (!install) return empty_track_map();
    return find_ac_track_map_in(*install, track_name, id, layout);
  };
  sources.build_track_map_from_width = [](std::span<const activity_store::TelemetrySample> samples,
                                          float track_length) {
    return build_track_map_from_width(samples, track_length);
  };
  return sources;
}

}  // namespace pacefold
