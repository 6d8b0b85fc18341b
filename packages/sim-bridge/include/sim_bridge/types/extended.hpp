#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "sim_bridge/types/json_fwd.hpp"
#include "sim_bridge/types/telemetry.hpp"

namespace sim_bridge {

struct TireCorner {
  float tempAvg = 0.0f;  // °C
  float tempInner = 0.0f;
  float tempMiddle = 0.0f;
  float tempOuter = 0.0f;
  float pressure = 0.0f;  // kPa
  float wear = 0.0f;      // 0 new, 1 worn
  std::optional<std::string> compound;

  bool operator==(const TireCorner&) const = default;
};

struct TireData {
  TireCorner frontLeft;
  TireCorner frontRight;
  TireCorner rearLeft;
  TireCorner rearRight;

  bool operator==(const TireData&) const = default;
};

// Every member is absent unless the simulator exposes it.
struct EnergyTelemetry {
  std::optional<float> batteryChargeFraction;
  std::optional<float> stateOfChargePercent;
  std::optional<float> regenKw;
  std::optional<float> virtualEnergyFraction;
  std::optional<std::int32_t> motorMap;

  bool operator==(const EnergyTelemetry&) const = default;
};

struct StrategyTelemetry {
  std::optional<std::int32_t> liftAndCoastProgress;
  std::optional<std::int32_t> trackLimitsSteps;

  bool operator==(const StrategyTelemetry&) const = default;
};

// Gaps in the simulator's own unit, passed on unchanged.
struct TimingGapTelemetry {
  std::optional<float> gapCarAhead;
  std::optional<float> gapCarBehind;
  std::optional<float> gapPlaceAhead;
  std::optional<float> gapPlaceBehind;

  bool operator==(const TimingGapTelemetry&) const = default;
};

// The frame plus the slower data. In JSON the frame's keys stand at this record's level.
struct ExtendedTelemetry {
  TelemetryFrame base;
  TireData tires;
  std::array<float, 4> brakeTemps{};        // °C, FL FR RL RR
  std::array<float, 4> suspensionTravel{};  // mm, FL FR RL RR
  float rideHeightFront = 0.0f;             // mm
  float rideHeightRear = 0.0f;
  float waterTemp = 0.0f;          // °C
  float oilTemp = 0.0f;            // °C
  float oilPressure = 0.0f;        // kPa
  std::array<float, 3> gForces{};  // lateral, longitudinal, vertical
  std::array<float, 5> damage{};   // front, rear, left, right, suspension; 0..1
  std::optional<float> brakeBias;  // front share in percent
  std::optional<std::int32_t> absLevel;
  std::optional<std::int32_t> tcLevel;
  std::optional<std::int32_t> energyMode;
  EnergyTelemetry energy;
  StrategyTelemetry strategy;
  TimingGapTelemetry timingGaps;
  std::optional<std::string> setupName;

  bool operator==(const ExtendedTelemetry&) const = default;
};

void write_json(support::json::Writer& out, const TireCorner& corner);
void write_json(support::json::Writer& out, const TireData& tires);
void write_json(support::json::Writer& out, const EnergyTelemetry& energy);
void write_json(support::json::Writer& out, const StrategyTelemetry& strategy);
void write_json(support::json::Writer& out, const TimingGapTelemetry& gaps);
void write_json(support::json::Writer& out, const ExtendedTelemetry& extended);

}  // namespace sim_bridge
