// One Assetto Corsa snapshot translated into the bridge's records. Builders take the content
// metadata and setup already looked up, so they read nothing but their arguments.
#pragma once

#include <cstdint>
#include <optional>

#include "sim_bridge/adapters/assetto_corsa/ac_content.hpp"
#include "sim_bridge/adapters/assetto_corsa/ac_pages.hpp"
#include "sim_bridge/adapters/assetto_corsa/ac_setups.hpp"
#include "sim_bridge/provider/capabilities.hpp"
#include "sim_bridge/types/driver.hpp"
#include "sim_bridge/types/extended.hpp"
#include "sim_bridge/types/extras.hpp"
#include "sim_bridge/types/session.hpp"
#include "sim_bridge/types/standings.hpp"
#include "sim_bridge/types/telemetry.hpp"

namespace sim_bridge::ac {

inline constexpr std::string_view kAcAdapterName = "Assetto Corsa (rivlet)";

Capabilities ac_capabilities();

TelemetryFrame ac_build_frame(const AcSnapshot& s);
ExtendedTelemetry ac_build_extended(const AcSnapshot& s, const std::optional<AcSetupFile>& setup);

SessionType ac_session_type(std::int32_t raw_session);
FlagState ac_flag_state(std::int32_t raw_flag);
bool ac_penalty_disqualifies(std::int32_t penalty);
std::string_view ac_penalty_name(std::int32_t penalty);  // "None" outside 1..21

SessionInfo ac_build_session(const AcSnapshot& s, const std::optional<TrackMeta>& track);

// The player's record (never computer-driven here) and every other car's generated one.
Driver ac_player_driver(const AcSnapshot& s, const std::optional<CarMeta>& car);
Driver ac_other_driver(std::int32_t car_idx);

Standings ac_build_standings(const AcSnapshot& s, const std::optional<CarMeta>& car,
                             std::uint64_t now_ms);

ACExtras ac_build_extras(const AcSnapshot& s, const std::optional<AcSetupFile>& setup);

}  // namespace sim_bridge::ac
