// A decoded Data Out sample translated into the bridge's records. The datagram says nothing about
// other cars, the track or the weather, so those parts take fixed values.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "sim_bridge/adapters/forza_horizon_6/fh6_sample.hpp"
#include "sim_bridge/types/driver.hpp"
#include "sim_bridge/types/error.hpp"
#include "sim_bridge/types/extended.hpp"
#include "sim_bridge/types/extras.hpp"
#include "sim_bridge/types/session.hpp"
#include "sim_bridge/types/standings.hpp"
#include "sim_bridge/types/telemetry.hpp"

namespace sim_bridge::fh6 {

TelemetryFrame fh6_build_frame(const Fh6Sample& s);
ExtendedTelemetry fh6_build_extended(const Fh6Sample& s);
SessionInfo fh6_build_session(const Fh6Sample& s);
Driver fh6_player_driver(const Fh6Sample& s);
// Free drive has no standings: featureUnavailable "Standings are unavailable during FH6 Free
// Drive".
std::expected<Standings, BridgeError> fh6_build_standings(const Fh6Sample& s, std::uint64_t now_ms);
SimExtras fh6_build_extras(const Fh6Sample& s);

// Shortest text that reads back as the same float, never with an exponent ("1", "0.5",
// "0.000001", "NaN", "inf", "-inf").
std::string fh6_float_text(float v);

}  // namespace sim_bridge::fh6
