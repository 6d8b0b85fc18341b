// One rFactor 2 snapshot translated into the bridge's simulator-neutral records. Pure functions;
// they never fail, whatever the plugin wrote.
#pragma once

#include <cstdint>
#include <optional>

#include "sim_bridge/adapters/rfactor2/rf2_buffers.hpp"
#include "sim_bridge/types/driver.hpp"
#include "sim_bridge/types/extended.hpp"
#include "sim_bridge/types/extras.hpp"
#include "sim_bridge/types/session.hpp"
#include "sim_bridge/types/standings.hpp"
#include "sim_bridge/types/telemetry.hpp"

namespace sim_bridge::rf2 {

// The first scoring car flagged as the player's, and the first telemetry car with its id (the id
// -1 when there is no player car).
struct Rf2Player {
  const Rf2CarScoring* scoring = nullptr;
  const Rf2CarTelemetry* telemetry = nullptr;
  std::int32_t id = -1;
};
Rf2Player rf2_find_player(const Rf2Snapshot& snapshot);
const Rf2CarTelemetry* rf2_telemetry_of(const Rf2Snapshot& snapshot, std::int32_t id);

TelemetryFrame rf2_build_frame(const Rf2Snapshot& snapshot);
ExtendedTelemetry rf2_build_extended(const Rf2Snapshot& snapshot);

SessionType rf2_session_type(std::int32_t session);
SessionState rf2_session_state(std::uint8_t game_phase);
SessionInfo rf2_build_session(const Rf2Snapshot& snapshot);
// The session of a client that has published nothing yet.
SessionInfo rf2_default_session();

Driver rf2_build_driver(const Rf2CarScoring& car);
// The driver of an unknown car: every text empty, carIdx 0.
Driver rf2_empty_driver();
// The first scoring car with this id (carIdx = the id), else the empty driver.
Driver rf2_driver_by_id(const Rf2Snapshot& snapshot, std::int32_t id);

Standings rf2_build_standings(const Rf2Snapshot& snapshot, std::uint64_t updated_at_ms);

RF2Extras rf2_build_extras(const Rf2Snapshot& snapshot);
// The extras before anything was published: sector 0, nothing else.
RF2Extras rf2_default_extras();

}  // namespace sim_bridge::rf2
