// An Assetto Corsa EVO sample translated into the bridge's records. The pages describe the
// player's car only, so everything about other cars takes fixed values.
#pragma once

#include <cstdint>

#include "sim_bridge/adapters/ac_evo/acevo_pages.hpp"
#include "sim_bridge/provider/capabilities.hpp"
#include "sim_bridge/types/driver.hpp"
#include "sim_bridge/types/extended.hpp"
#include "sim_bridge/types/extras.hpp"
#include "sim_bridge/types/session.hpp"
#include "sim_bridge/types/standings.hpp"
#include "sim_bridge/types/telemetry.hpp"

namespace sim_bridge::acevo {

// `now_ms`: the wall clock in Unix milliseconds when the frame is built.
TelemetryFrame acevo_build_frame(const AcEvoSample& s, std::uint64_t now_ms);
ExtendedTelemetry acevo_build_extended(const AcEvoSample& s, std::uint64_t now_ms);
SessionInfo acevo_build_session(const AcEvoSample& s);
Driver acevo_player_driver(const AcEvoSample& s);
Standings acevo_build_standings(const AcEvoSample& s, std::uint64_t now_ms);
SimExtras acevo_build_extras();
Capabilities acevo_capabilities();

}  // namespace sim_bridge::acevo
