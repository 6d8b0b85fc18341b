// The once-a-second records handed to the telemetry manager: the compact extended sample and the
// standings roster and snapshot.
#pragma once

#include <activity_store/telemetry_file/extended_file.hpp>
#include <activity_store/telemetry_file/standings_file.hpp>
#include <cstdint>
#include <optional>
#include <sim_bridge/types/extended.hpp>
#include <sim_bridge/types/extras.hpp>
#include <sim_bridge/types/session.hpp>
#include <sim_bridge/types/standings.hpp>
#include <sim_bridge/types/telemetry.hpp>
#include <vector>

namespace pacefold {

struct ExtendedInputs {
  const sim_bridge::ExtendedTelemetry* extended = nullptr;
  const sim_bridge::TelemetryFrame* frame = nullptr;
  const sim_bridge::SessionInfo* session = nullptr;  // as captured at session start
  const sim_bridge::SimExtras* extras = nullptr;     // may be null
  double fuel_used_l = 0.0;
  std::int32_t player_position = 0;
  // The recorder's number of the lap being driven, the one its lap record and lap file carry;
  // without it the frame's own lap counter, whose base differs between simulators.
  std::optional<std::int32_t> lap;
};

activity_store::ExtendedSample build_extended_sample(const ExtendedInputs& in);

std::vector<activity_store::StandingsDriver> build_standings_roster(
    const sim_bridge::Standings& standings);
activity_store::StandingsSnapshot build_standings_snapshot(const sim_bridge::Standings& standings,
                                                           double session_time);
// The position of the entry whose car is the player's; 0 when there is none.
std::int32_t player_position_of(const sim_bridge::Standings& standings);

}  // namespace pacefold
