/*
 * Writes driver standings and the whole table as JSON, and converts clock times to Unix
 * milliseconds. The writers emit the fields as they find them: positions and gaps are neither
 * computed nor checked against each other here.
 */
#include "sim_bridge/types/standings.hpp"

#include <support/json.hpp>

namespace sim_bridge {

std::uint64_t unix_millis(std::chrono::system_clock::time_point at) noexcept {
  // duration_cast cuts toward zero, so 1.9 ms becomes 1.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
  // A time before the epoch has a negative count, which the unsigned cast would turn into a huge
  // number; it is reported as 0 instead.
  return ms.count() > 0 ? static_cast<std::uint64_t>(ms.count()) : 0;
}

void write_json(support::json::Writer& out, const DriverStanding& s) {
  out.begin_object()
      .field("driverId", s.driverId)
      .field("carIdx", s.carIdx)
      .field("position", s.position)
      .field("positionInClass", s.positionInClass)
      .field("lap", s.lap)
      .field("lapsCompleted", s.lapsCompleted)
      .field("lastLapTime", s.lastLapTime)
      .field("bestLapTime", s.bestLapTime)
      .field("gapToLeader", s.gapToLeader)
      .field("gapAhead", s.gapAhead)
      .field("gapBehind", s.gapBehind)
      .field("estTime", s.estTime)
      .field("trackPct", s.trackPct)
      .field("speed", s.speed)
      .field("inPits", s.inPits)
      .field("pitStops", s.pitStops)
      .field("onTrack", s.onTrack)
      .field("distanceDriven", s.distanceDriven)
      .field("hasFinished", s.hasFinished)
      .field("dnf", s.dnf)
      .field("dsq", s.dsq)
      .field("tireCompound", s.tireCompound)
      .end_object();
}

void write_json(support::json::Writer& out, const Standings& s) {
  out.begin_object()
      .field("drivers", s.drivers)
      .field("standings", s.standings)
      .field("leaderIdx", s.leaderIdx)
      .field("playerIdx", s.playerIdx)
      .field("updatedAt", s.updatedAt)
      .end_object();
}

}  // namespace sim_bridge
