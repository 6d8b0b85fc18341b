// What the iRacing adapter makes of a snapshot: frames, extended telemetry, session, extras,
// standings and the camera reports. Each function reads one consistent view of the adapter's
// record and never fails: missing or mistyped variables and keys take their fixed defaults.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim_bridge/adapters/iracing/iracing_reader.hpp"
#include "sim_bridge/types/extended.hpp"
#include "sim_bridge/types/extras.hpp"
#include "sim_bridge/types/replay.hpp"
#include "sim_bridge/types/session.hpp"
#include "sim_bridge/types/standings.hpp"
#include "sim_bridge/types/telemetry.hpp"

namespace sim_bridge::iracing {

inline constexpr std::string_view kAdapterLogTarget =
    "sim_bridge::adapters::iracing::rivlet_adapter";

// The adapter's shared record: the newest snapshot and the replay and camera values kept beside
// it. Copies are cheap (the snapshot is shared).
struct IRacingLiveState {
  SimStateRef sim_state;
  double session_time = 0.0;
  std::int32_t replay_frame = 0;
  std::int32_t replay_frame_end = 0;
  float replay_speed = 1.0f;
  std::int32_t camera_group = 1;
  std::int32_t camera_number = 1;
  std::int32_t camera_car_idx = 0;
  bool replay_playing = false;

  // Takes the replay and camera variables a new snapshot carries, then the snapshot itself.
  void take(SimStateRef snapshot);
};

TelemetryFrame iracing_build_frame(const IRacingLiveState& state);
ExtendedTelemetry iracing_build_extended(const IRacingLiveState& state);
TireCorner iracing_tire_corner(const IRacingSimState& s, std::string_view prefix,
                               const std::optional<std::string>& compound, bool left_side);

SessionInfo iracing_build_session(const IRacingLiveState& state);
IRacingExtras iracing_build_extras(const IRacingLiveState& state);

// The standings of one snapshot (empty without one); `now_ms` becomes updatedAt. Logs the
// driver lines at DEBUG.
Standings iracing_build_standings(const IRacingLiveState& state, std::uint64_t now_ms);

// The colour rule of the standings: "#" and a text without its leading "0x"s, an integer's low
// 24 bits as six hex digits, or "#FFFFFF".
std::string iracing_colour(const YamlNode* node);
// The first whitespace-delimited token of a text node as kilometres, in metres.
std::optional<float> iracing_track_length_m(const YamlNode& root);
// WeekendInfo → WeekendOptions → IncidentLimit: only a text node holding a decimal i32.
std::int32_t iracing_incident_limit(const YamlNode& root);

// Camera reports.
CameraStateInfo iracing_current_camera(const IRacingLiveState& state);
std::vector<CameraGroupInfo> iracing_camera_groups(const IRacingLiveState& state);
std::vector<CameraGroupInfo> iracing_default_camera_groups();
// The car number of the first Drivers entry carrying `car_idx`, when it reads as a u16.
std::optional<std::uint16_t> iracing_car_number(const IRacingLiveState& state,
                                                std::int32_t car_idx);

}  // namespace sim_bridge::iracing
