#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim_bridge/types/json_fwd.hpp"

namespace sim_bridge {

// A car the spotter reports alongside the player.
struct NearbyCarInfo {
  std::int32_t carIdx = 0;
  float distMeters = 0.0f;  // positive = ahead of the player, negative = behind

  bool operator==(const NearbyCarInfo&) const = default;
};

// The high-frequency (~60 Hz) frame of the player's car, the same for every simulator.
// Member names are the JSON keys; declaration order is the JSON key order.
struct TelemetryFrame {
  std::uint64_t timestampMs = 0;
  double sessionTime = 0.0;  // s
  float speedMps = 0.0f;
  float speedKph = 0.0f;
  float speedMph = 0.0f;
  float rpm = 0.0f;
  float rpmMax = 0.0f;
  std::int8_t gear = 0;  // -1 reverse, 0 neutral
  float throttle = 0.0f;
  float brake = 0.0f;
  float clutch = 0.0f;    // 0 engaged, 1 disengaged
  float steering = 0.0f;  // -1 full left to 1 full right
  float fuelLiters = 0.0f;
  float fuelCapacity = 0.0f;
  std::optional<float> fuelPerLap;
  std::int32_t lap = 0;
  double lapTime = 0.0;
  std::optional<double> bestLapTime;  // only when > 0
  std::optional<double> lastLapTime;  // only when > 0
  std::optional<float> lapDeltaBest;
  std::optional<float> lapDeltaOptimal;
  float trackPct = 0.0f;
  float lapDist = 0.0f;
  float trackLength = 0.0f;
  float worldX = 0.0f;
  float worldY = 0.0f;
  std::optional<float> worldZ;
  float latG = 0.0f;
  float lonG = 0.0f;
  std::optional<std::int64_t> replayFrame;
  bool onPitRoad = false;
  bool inPits = false;
  std::optional<bool> drsActive;
  std::optional<bool> p2pActive;
  std::optional<std::int32_t> carLeftRight;  // spotter code 0..6, none without a spotter
  std::optional<float> yawNorth;             // rad
  std::vector<NearbyCarInfo> nearbyCars;     // empty unless carLeftRight >= 2
  bool absActive = false;
  bool tcActive = false;
  bool yellowFlag = false;
  bool pitLimiter = false;
  bool lapInvalid = false;
  std::optional<float> pathLateral;
  std::optional<float> trackEdge;
  std::int32_t incidents = 0;
  std::int32_t incidentLimit = 0;

  bool operator==(const TelemetryFrame&) const = default;
};

void write_json(support::json::Writer& out, const NearbyCarInfo& car);
void write_json(support::json::Writer& out, const TelemetryFrame& frame);
// The frame's 46 members without the surrounding braces, for records that inline it.
void write_json_members(support::json::Writer& out, const TelemetryFrame& frame);

}  // namespace sim_bridge
