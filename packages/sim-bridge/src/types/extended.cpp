/*
 * Turns the extended telemetry structs into JSON, one write_json overload for each struct. The
 * overloads for corners, tires, energy, strategy and gaps write a closed object, while the one for
 * ExtendedTelemetry joins two sources in one object: the base frame's members and its own. Keys
 * are literals kept apart from the C++ member names, so renaming a member leaves the output alone,
 * while editing a literal changes what readers of the JSON see.
 */
#include "sim_bridge/types/extended.hpp"

#include <support/json.hpp>

namespace sim_bridge {

void write_json(support::json::Writer& out, const TireCorner& c) {
  out.begin_object()
      .field("tempAvg", c.tempAvg)
      .field("tempInner", c.tempInner)
      .field("tempMiddle", c.tempMiddle)
      .field("tempOuter", c.tempOuter)
      .field("pressure", c.pressure)
      .field("wear", c.wear)
      .field("compound", c.compound)
      .end_object();
}

void write_json(support::json::Writer& out, const TireData& t) {
  out.begin_object()
      .field("frontLeft", t.frontLeft)
      .field("frontRight", t.frontRight)
      .field("rearLeft", t.rearLeft)
      .field("rearRight", t.rearRight)
      .end_object();
}

void write_json(support::json::Writer& out, const EnergyTelemetry& e) {
  out.begin_object()
      .field("batteryChargeFraction", e.batteryChargeFraction)
      .field("stateOfChargePercent", e.stateOfChargePercent)
      .field("regenKw", e.regenKw)
      .field("virtualEnergyFraction", e.virtualEnergyFraction)
      .field("motorMap", e.motorMap)
      .end_object();
}

void write_json(support::json::Writer& out, const StrategyTelemetry& s) {
  out.begin_object()
      .field("liftAndCoastProgress", s.liftAndCoastProgress)
      .field("trackLimitsSteps", s.trackLimitsSteps)
      .end_object();
}

void write_json(support::json::Writer& out, const TimingGapTelemetry& g) {
  out.begin_object()
      .field("gapCarAhead", g.gapCarAhead)
      .field("gapCarBehind", g.gapCarBehind)
      .field("gapPlaceAhead", g.gapPlaceAhead)
      .field("gapPlaceBehind", g.gapPlaceBehind)
      .end_object();
}

void write_json(support::json::Writer& out, const ExtendedTelemetry& x) {
  // Opened here because write_json_members writes keys without braces. Calling write_json for the
  // base instead would start a second object where a key is due.
  out.begin_object();
  write_json_members(out, x.base);  // flattened: the frame's keys at this level
  // These keys share one object with the frame's, so a new key must not repeat one that
  // write_json_members already writes, such as "speedMps" or "lap".
  out.field("tires", x.tires)
      .field("brakeTemps", x.brakeTemps)
      .field("suspensionTravel", x.suspensionTravel)
      .field("rideHeightFront", x.rideHeightFront)
      .field("rideHeightRear", x.rideHeightRear)
      .field("waterTemp", x.waterTemp)
      .field("oilTemp", x.oilTemp)
      .field("oilPressure", x.oilPressure)
      .field("gForces", x.gForces)
      .field("damage", x.damage)
      .field("brakeBias", x.brakeBias)
      .field("absLevel", x.absLevel)
      .field("tcLevel", x.tcLevel)
      .field("energyMode", x.energyMode)
      .field("energy", x.energy)
      .field("strategy", x.strategy)
      .field("timingGaps", x.timingGaps)
      .field("setupName", x.setupName)
      .end_object();
}

}  // namespace sim_bridge
