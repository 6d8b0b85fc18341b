/*
 * Writes the simulator-specific extras as one flat JSON object whose "sim" key tells a reader
 * which other keys to expect. write_json opens the object, std::visit picks the ExtrasWriter
 * overload for the payload held at that moment, and write_json closes the object again. The
 * overloads therefore depend on being called inside an open object and share the caller's writer.
 */
#include "sim_bridge/types/extras.hpp"

#include <support/json.hpp>

namespace sim_bridge {

namespace {

// Internally tagged: the tag first, then the payload's keys at the same level.
struct ExtrasWriter {
  // Held by reference, so the call operators can be const and still append to the caller's writer.
  // The visitor must not outlive that writer.
  support::json::Writer& out;

  // Writes members only and leaves the object open; adding braces here would break the flat
  // layout. The tag has to stay the first field.
  void operator()(const IRacingExtras& x) const {
    out.field("sim", "iRacing")
        .field("irating", x.irating)
        .field("safetyRating", x.safetyRating)
        .field("license", x.license)
        .field("subsessionId", x.subsessionId)
        .field("isOfficial", x.isOfficial)
        .field("fastRepairsRemaining", x.fastRepairsRemaining)
        .field("fastRepairsUsed", x.fastRepairsUsed)
        .field("jokerTaken", x.jokerTaken)
        .field("jokerRequired", x.jokerRequired)
        .field("tireChangeRequested", x.tireChangeRequested)
        .field("fuelRequested", x.fuelRequested)
        .field("pitServiceFlags", x.pitServiceFlags)
        .field("replayAvailable", x.replayAvailable)
        .field("replayFrame", x.replayFrame)
        .field("replayFrameCount", x.replayFrameCount)
        .field("replaySpeed", x.replaySpeed)
        .field("replayPlaying", x.replayPlaying)
        .field("cameraGroup", x.cameraGroup)
        .field("camera", x.camera)
        .field("cameraTargetIdx", x.cameraTargetIdx);
  }

  // The tag reads like this simulator's wire name in simulator.cpp but is a separate literal, so a
  // change to one does not reach the other.
  void operator()(const ACExtras& x) const {
    out.field("sim", "assettoCorsa")
        .field("currentSector", x.currentSector)
        .field("lastSectorTime", x.lastSectorTime)
        .field("splitTime", x.splitTime)
        .field("sectorCount", x.sectorCount)
        .field("penaltyTime", x.penaltyTime)
        .field("penaltyDriveThrough", x.penaltyDriveThrough)
        .field("penaltyStopGo", x.penaltyStopGo)
        .field("penaltyCutting", x.penaltyCutting)
        .field("isValidLap", x.isValidLap)
        .field("rawPenalty", x.rawPenalty)
        .field("numberOfTyresOut", x.numberOfTyresOut)
        .field("drsZones", x.drsZones)
        .field("inDrsZone", x.inDrsZone)
        .field("kersCharge", x.kersCharge)
        .field("kersMaxJoules", x.kersMaxJoules)
        .field("sessionBestTime", x.sessionBestTime)
        .field("setupName", x.setupName)
        .field("setupFilePath", x.setupFilePath)
        .field("isOnline", x.isOnline)
        .field("serverName", x.serverName)
        .field("isReplay", x.isReplay);
  }

  void operator()(const ACCExtras& x) const {
    out.field("sim", "acc")
        .field("stintTime", x.stintTime)
        .field("maxStintTime", x.maxStintTime)
        .field("driverStintCount", x.driverStintCount)
        .field("totalDrivingTime", x.totalDrivingTime)
        .field("maxDrivingTime", x.maxDrivingTime)
        .field("rainIntensity", x.rainIntensity)
        .field("rainIntensity10m", x.rainIntensity10m)
        .field("rainIntensity30m", x.rainIntensity30m)
        .field("tcLevel", x.tcLevel)
        .field("tc2Level", x.tc2Level)
        .field("absLevel", x.absLevel)
        .field("engineMap", x.engineMap)
        .field("brakeBias", x.brakeBias)
        .field("isValidLap", x.isValidLap)
        .field("mandatoryPitDone", x.mandatoryPitDone)
        .field("driverSwapDone", x.driverSwapDone);
  }

  void operator()(const RF2Extras& x) const {
    out.field("sim", "rFactor2")
        .field("currentSector", x.currentSector)
        .field("sector1Time", x.sector1Time)
        .field("sector2Time", x.sector2Time)
        .field("sector3Time", x.sector3Time)
        .field("sector1Best", x.sector1Best)
        .field("sector2Best", x.sector2Best)
        .field("sector3Best", x.sector3Best)
        .field("antiStallActive", x.antiStallActive)
        .field("pushToPassAvailable", x.pushToPassAvailable)
        .field("pushToPassActive", x.pushToPassActive)
        .field("pushToPassCount", x.pushToPassCount)
        .field("energyMode", x.energyMode)
        .field("powerRestriction", x.powerRestriction)
        .field("setupName", x.setupName)
        .field("setupFilePath", x.setupFilePath)
        .field("isReplay", x.isReplay);
  }

  void operator()(const GenericExtras& x) const {
    // Here the payload's keys are data rather than literals, so they go into a nested object. An
    // entry keyed "sim" then ends up inside "data" and cannot clash with the tag. With no entries
    // the result is {"sim":"generic","data":{}}.
    out.field("sim", "generic").key("data").begin_object();
    for (const auto& [key, value] : x.data) out.field(key, value);
    // Closes only "data"; the outer object is still open for write_json to close.
    out.end_object();
  }
};

}  // namespace

void write_json(support::json::Writer& out, const SimExtras& extras) {
  out.begin_object();
  // std::visit needs a call operator for each alternative of the payload, so a new extras type
  // does not compile until ExtrasWriter handles it. A variant left without a value makes
  // std::visit throw.
  std::visit(ExtrasWriter{out}, extras.payload);
  out.end_object();
}

}  // namespace sim_bridge
