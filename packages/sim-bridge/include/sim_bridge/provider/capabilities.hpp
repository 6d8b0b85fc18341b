/*
 * Describes one simulator adapter as a plain value: its identity, telemetry rate and feature
 * flags, comparable as a whole and written out as JSON.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim_bridge/types/json_fwd.hpp"
#include "sim_bridge/types/simulator.hpp"

namespace sim_bridge {

// What one adapter delivers. No defaults worth trusting: every adapter sets all 25 fields.
struct Capabilities {
  // A field an adapter forgets to set still compiles and reads as Unknown, empty, zero or false.
  Simulator simulator = Simulator::Unknown;
  std::string adapterName;
  bool liveTelemetry = false;
  std::uint32_t telemetryRate = 0;  // Hz
  bool extendedTelemetry = false;
  bool sessionInfo = false;
  bool standings = false;
  bool gapCalculations = false;
  bool sectorTimes = false;
  bool driverInfo = false;
  bool carInfo = false;
  bool licenseInfo = false;
  bool replayControl = false;
  bool replaySeek = false;
  bool replaySpeed = false;
  bool cameraControl = false;
  bool cameraList = false;
  bool cameraTarget = false;
  bool telemetryFiles = false;
  std::vector<std::string> telemetryFileExtensions;
  bool pitControl = false;
  bool fuelCalculations = false;
  bool tireRecommendations = false;
  bool messaging = false;
  bool settingsControl = false;

  // Being defaulted, this takes in new fields by itself; the order of telemetryFileExtensions
  // counts, so the same extensions listed differently compare unequal.
  bool operator==(const Capabilities&) const = default;
};

void write_json(support::json::Writer& out, const Capabilities& capabilities);

}  // namespace sim_bridge
