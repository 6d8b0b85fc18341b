// The track-map tools that look beyond this machine: the diagnostic report of what the pipeline
// does for one recorded session (the cloud's stored map included) and the forced resubmission of
// a session's map. Both read only; the resubmission's one lasting effect is the cloud's map.
#pragma once

#include <activity_store/store/enums.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <pacefold/recorder/recorder_store.hpp>
#include <pacefold/uploader/http_client.hpp>
#include <pacefold/uploader/map_outline.hpp>
#include <string>
#include <string_view>

namespace pacefold {

class AuthState;

// The sign-in state as copied at the start of a call.
struct TrackMapCloudAccess {
  std::optional<std::string> token;  // absent: signed out
  std::string api_base;
};

struct TrackMapServices {
  StoreProvider store;  // null store: "Store not initialized"
  // The Assetto Corsa folder; empty: the detected one.
  std::function<std::optional<std::filesystem::path>()> find_ac_install_dir;
  // The token and API base; empty: signed out.
  std::function<TrackMapCloudAccess()> cloud;
  // Connect time-out of the cloud requests (the whole-request limits are the tools' own).
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
};

inline constexpr std::chrono::seconds kDiagnoseRequestTimeout{10};
inline constexpr std::chrono::seconds kResubmitRequestTimeout{30};

// The simulator as the tools' texts name it: "IRacing", "LeMansUltimate", ..., "Unknown".
std::string_view simulator_variant_name(activity_store::Simulator sim);

// Copies token and API base from the sign-in state (null: signed out).
std::function<TrackMapCloudAccess()> track_map_cloud_access(std::shared_ptr<const AuthState> auth);

// The native-map services the cloud upload draws on: the AI line of an Assetto Corsa track under
// the given (empty: detected) install folder, and the outline from recorded positions.
NativeMapSources track_map_native_sources(
    std::function<std::optional<std::filesystem::path>()> find_ac_install_dir = {});

// The plain-text report; fails only for a missing store or session, unreadable laps.
std::expected<std::string, std::string> diagnose_track_map_report(const TrackMapServices& services,
                                                                  std::string_view session_id);

// Sends the session's native map to the cloud without the "already exists" check; the success
// text names the counts sent.
std::expected<std::string, std::string> force_resubmit_track_map(const TrackMapServices& services,
                                                                 std::string_view session_id);

}  // namespace pacefold
