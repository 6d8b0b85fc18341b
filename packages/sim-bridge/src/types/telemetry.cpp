/*
 * Writes telemetry frames and nearby cars as JSON. The frame's keys live in write_json_members,
 * apart from the braces, so that the same list serves a frame on its own and the extended
 * telemetry, which places these keys among its own. A key added to that list therefore shows up in
 * both outputs.
 */
#include "sim_bridge/types/telemetry.hpp"

#include <support/json.hpp>

namespace sim_bridge {

void write_json(support::json::Writer& out, const NearbyCarInfo& car) {
  out.begin_object().field("carIdx", car.carIdx).field("distMeters", car.distMeters).end_object();
}

// Needs an object that the caller has already opened, and leaves it open so that further keys can
// follow. Speed appears in three units taken from three members; nothing is converted here, so
// whoever fills the frame must keep them in agreement.
void write_json_members(support::json::Writer& out, const TelemetryFrame& f) {
  out.field("timestampMs", f.timestampMs)
      .field("sessionTime", f.sessionTime)
      .field("speedMps", f.speedMps)
      .field("speedKph", f.speedKph)
      .field("speedMph", f.speedMph)
      .field("rpm", f.rpm)
      .field("rpmMax", f.rpmMax)
      .field("gear", f.gear)
      .field("throttle", f.throttle)
      .field("brake", f.brake)
      .field("clutch", f.clutch)
      .field("steering", f.steering)
      .field("fuelLiters", f.fuelLiters)
      .field("fuelCapacity", f.fuelCapacity)
      .field("fuelPerLap", f.fuelPerLap)
      .field("lap", f.lap)
      .field("lapTime", f.lapTime)
      .field("bestLapTime", f.bestLapTime)
      .field("lastLapTime", f.lastLapTime)
      .field("lapDeltaBest", f.lapDeltaBest)
      .field("lapDeltaOptimal", f.lapDeltaOptimal)
      .field("trackPct", f.trackPct)
      .field("lapDist", f.lapDist)
      .field("trackLength", f.trackLength)
      .field("worldX", f.worldX)
      .field("worldY", f.worldY)
      .field("worldZ", f.worldZ)
      .field("latG", f.latG)
      .field("lonG", f.lonG)
      .field("replayFrame", f.replayFrame)
      .field("onPitRoad", f.onPitRoad)
      .field("inPits", f.inPits)
      .field("drsActive", f.drsActive)
      .field("p2pActive", f.p2pActive)
      .field("carLeftRight", f.carLeftRight)
      .field("yawNorth", f.yawNorth)
      .field("nearbyCars", f.nearbyCars)
      .field("absActive", f.absActive)
      .field("tcActive", f.tcActive)
      .field("yellowFlag", f.yellowFlag)
      .field("pitLimiter", f.pitLimiter)
      .field("lapInvalid", f.lapInvalid)
      .field("pathLateral", f.pathLateral)
      .field("trackEdge", f.trackEdge)
      .field("incidents", f.incidents)
      .field("incidentLimit", f.incidentLimit);
}

void write_json(support::json::Writer& out, const TelemetryFrame& frame) {
  out.begin_object();
  // The braces around this call are all that a standalone frame adds to the shared members.
  write_json_members(out, frame);
  out.end_object();
}

}  // namespace sim_bridge
