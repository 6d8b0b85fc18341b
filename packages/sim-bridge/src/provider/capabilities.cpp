/*
 * Turns a Capabilities value into one JSON object, with its keys in the fixed order of the chain.
 * Each field is written whatever its value, so a false flag is passed on as a field of its own
 * rather than left out.
 */
#include "sim_bridge/provider/capabilities.hpp"

#include <support/json.hpp>

namespace sim_bridge {

void write_json(support::json::Writer& out, const Capabilities& c) {
  // The keys are literals, separate from the member names: renaming a member leaves the keys as
  // they were, and a new member stays out of the output until a field line is added here.
  out.begin_object()
      .field("simulator", c.simulator)
      .field("adapterName", c.adapterName)
      .field("liveTelemetry", c.liveTelemetry)
      .field("telemetryRate", c.telemetryRate)
      .field("extendedTelemetry", c.extendedTelemetry)
      .field("sessionInfo", c.sessionInfo)
      .field("standings", c.standings)
      .field("gapCalculations", c.gapCalculations)
      .field("sectorTimes", c.sectorTimes)
      .field("driverInfo", c.driverInfo)
      .field("carInfo", c.carInfo)
      .field("licenseInfo", c.licenseInfo)
      .field("replayControl", c.replayControl)
      .field("replaySeek", c.replaySeek)
      .field("replaySpeed", c.replaySpeed)
      .field("cameraControl", c.cameraControl)
      .field("cameraList", c.cameraList)
      .field("cameraTarget", c.cameraTarget)
      .field("telemetryFiles", c.telemetryFiles)
      .field("telemetryFileExtensions", c.telemetryFileExtensions)
      .field("pitControl", c.pitControl)
      .field("fuelCalculations", c.fuelCalculations)
      .field("tireRecommendations", c.tireRecommendations)
      .field("messaging", c.messaging)
      .field("settingsControl", c.settingsControl)
      .end_object();
}

}  // namespace sim_bridge
