// Descriptions of the frame, the extended telemetry and their companion records.

#include "declaration_sites.hpp"
#include "describe_helpers.hpp"

namespace sim_bridge {

using namespace describe;

namespace {

// Element type of the nearbyCars list in the telemetry frame. It has only primitive fields, so the
// callback needs no registry.
TypeDescription reference_nearby_car(TypeRegistry& registry) {
  return named_struct(
      registry, type_keys::kNearbyCarInfo,
      " Info about a nearby car detected by the spotter system.\n"
      " Only populated at 60Hz when CarLeftRight > 1 (car detected alongside).",
      sites::kNearbyCarInfo, [](TypeRegistry&) {
        std::vector<FieldDescription> f;
        f.push_back(field("carIdx", " Car index in the session", i32()));
        // The sign carries the direction: -4.5 is a car 4.5 m behind and 4.5 is one the same
        // distance ahead. Code that wants plain distance has to take the absolute value.
        f.push_back(field("distMeters",
                          " Signed distance in metres: positive = ahead, negative = behind",
                          f32()));
        return f;
      });
}

}  // namespace

// Builds the frame's fields as a bare structure so that two callers can share it:
// reference_telemetry_frame wraps it as a named type, and reference_extended_telemetry writes it
// out in place. A field added here therefore shows up in both descriptions.
TypeDescription describe_telemetry_frame(TypeRegistry& registry) {
  std::vector<FieldDescription> f;
  // Matches the 46 add calls below. It only avoids reallocation, so a stale number would cost time
  // but not correctness.
  f.reserve(46);
  // Captures the vector by reference and appends in call order, so the order of the calls below is
  // the order of the described fields.
  auto add = [&f](std::string_view name, std::string_view doc, TypeDescription type) {
    f.push_back(field(name, doc, std::move(type)));
  };
  add("timestampMs", " Timestamp in milliseconds since session start", u64());
  add("sessionTime", " Current simulation time (may differ from wall clock)", f64());
  // The three speeds are one quantity in different units: 50 m/s is 180 km/h and about 111.8 mph.
  // A producer has to fill them from the same sample to keep them consistent.
  add("speedMps", " Speed in meters per second", f32());
  add("speedKph", " Speed in km/h (convenience)", f32());
  add("speedMph", " Speed in mph (convenience)", f32());
  add("rpm", " Engine RPM", f32());
  add("rpmMax", " Maximum RPM for current gear", f32());
  // A signed type is needed because reverse is -1; i8 covers the small range of gears.
  add("gear", " Current gear (-1 = reverse, 0 = neutral, 1+ = forward)", i8());
  add("throttle", " Throttle position (0.0 - 1.0)", f32());
  add("brake", " Brake position (0.0 - 1.0)", f32());
  // Clutch runs opposite to engagement: 0.0 means the drive is fully connected and 1.0 means it is
  // released.
  add("clutch", " Clutch position (0.0 = engaged, 1.0 = disengaged)", f32());
  add("steering", " Steering wheel position (-1.0 to 1.0, left to right)", f32());
  add("fuelLiters", " Fuel remaining in liters", f32());
  add("fuelCapacity", " Fuel capacity in liters", f32());
  add("fuelPerLap", " Fuel consumption rate (liters per lap, estimated)", nullable(f32()));
  add("lap", " Current lap number (1-indexed)", i32());
  add("lapTime", " Current lap time in seconds", f64());
  // Lap times and deltas that may not exist yet are nullable, so no lap set is null and not a zero
  // that would look like a record time. The running lapTime above is always a number.
  add("bestLapTime", " Best lap time in seconds", nullable(f64()));
  add("lastLapTime", " Last lap time in seconds", nullable(f64()));
  add("lapDeltaBest", " Delta to best lap (negative = faster)", nullable(f32()));
  add("lapDeltaOptimal", " Delta to optimal lap", nullable(f32()));
  // This is a fraction despite the word percentage in the text: 0.25 on a 4000 m track corresponds
  // to a lapDist of 1000 m.
  add("trackPct", " Current track position (0.0 - 1.0, percentage around lap)", f32());
  add("lapDist", " Position in meters from start/finish", f32());
  add("trackLength", " Track length in meters", f32());
  add("worldX", " World X coordinate in meters (for drawing the car on the track map)", f32());
  add("worldY", " World Y coordinate in meters (for drawing the car on the track map)", f32());
  add("worldZ", " World Z coordinate in meters (altitude, optional)", nullable(f32()));
  add("latG", " Lateral G-force (positive = right)", f32());
  add("lonG", " Longitudinal G-force (positive = acceleration)", f32());
  add("replayFrame", " Replay frame number (for syncing with replay files)", nullable(i64()));
  add("onPitRoad", " Is the car on pit road", boolean());
  add("inPits", " Is the car in the pits", boolean());
  add("drsActive", " DRS enabled (if applicable)", nullable(boolean()));
  add("p2pActive", " Push to pass active (if applicable)", nullable(boolean()));
  // The value is described as a nullable integer and not as an enum, so the meaning of each code
  // lives only in this text. Null is separate from 0, which means off.
  add("carLeftRight",
      " Spotter: Car Left/Right indicator\n"
      " iRacing: 0=Off, 1=Clear, 2=CarLeft, 3=CarRight, 4=CarLeftRight, 5=2CarsLeft, "
      "6=2CarsRight",
      nullable(i32()));
  add("yawNorth",
      " Car yaw orientation relative to north in radians\n"
      " Used for calculating wind direction relative to car heading",
      nullable(f32()));
  // The only field of the frame that touches the registry, through reference_nearby_car. The list
  // has no fixed length and is not nullable, so having no cars alongside is an empty list.
  add("nearbyCars",
      " Nearby cars detected by the spotter at 60Hz.\n"
      " Only populated when car_left_right > 1 (a car is alongside).\n"
      " Contains signed distance in metres for each nearby car.",
      list_of(reference_nearby_car(registry)));
  add("absActive", " ABS active", boolean());
  add("tcActive", " Traction control active", boolean());
  add("yellowFlag", " Yellow flag is out", boolean());
  add("pitLimiter", " Pit limiter is on", boolean());
  add("lapInvalid", " Current lap is invalid (off-track, cut, etc.)", boolean());
  // Null means the offset is unknown, while 0.0 is a real reading on the centerline, so the two
  // must not be merged.
  add("pathLateral", " Lateral offset from track centerline in metres (positive = right)",
      nullable(f32()));
  add("trackEdge", " Distance to nearest track edge in metres", nullable(f32()));
  add("incidents", " Player's current incident count", i32());
  add("incidentLimit", " Session incident limit (disqualification threshold)", i32());
  // The frame's key is attached to the bare structure here, even when the result ends up inside
  // the extended telemetry.
  return structure(type_keys::kTelemetryFrame, std::move(f));
}

// Describes one corner; reference_tire_data uses it for all four. It stands outside the unnamed
// namespace, so it has external linkage, and another function with the same signature in this
// namespace would clash at link time.
TypeDescription reference_tire_corner(TypeRegistry& registry) {
  return named_struct(
      registry, type_keys::kTireCorner, " Individual tire corner data", sites::kTireCorner,
      [](TypeRegistry&) {
        std::vector<FieldDescription> f;
        f.push_back(field("tempAvg", " Tire temperature in Celsius (average)", f32()));
        f.push_back(field("tempInner", " Inner temperature", f32()));
        f.push_back(field("tempMiddle", " Middle temperature", f32()));
        f.push_back(field("tempOuter", " Outer temperature", f32()));
        f.push_back(field("pressure", " Tire pressure in kPa", f32()));
        // Wear counts up, not down: 0.25 is a quarter worn, so remaining tread is 1.0 minus this
        // value.
        f.push_back(field("wear", " Tire wear (0.0 = new, 1.0 = worn)", f32()));
        f.push_back(field("compound", " Compound name (e.g., \"Soft\", \"Medium\", \"Hard\")",
                          nullable(string())));
        return f;
      });
}

// A list of exactly four entries, used for per-wheel values. The length is part of the description
// but the wheel order is not, so each field has to state it in its doc.
TypeDescription describe_fixed_list4(const TypeDescription& element) { return list_of(element, 4); }

// Wraps the shared structure with the name, doc and location. The get_telemetry command refers to
// the frame through this function.
TypeDescription describe::reference_telemetry_frame(TypeRegistry& registry) {
  const TypeKey& key = type_keys::kTelemetryFrame;
  return register_named(registry, key, [&](TypeRegistry& r) {
    return named(key,
                 " High-frequency telemetry frame (~60Hz)\n"
                 " Core driving data normalized across all sims",
                 sites::kTelemetryFrame, describe_telemetry_frame(r));
  });
}

namespace {

TypeDescription reference_tire_data(TypeRegistry& registry) {
  return named_struct(
      registry, type_keys::kTireData, " Tire data for all four corners", sites::kTireData,
      [](TypeRegistry& r) {
        std::vector<FieldDescription> f;
        // All four corners pass the same kTireCorner key, so they refer to one shared corner type
        // and not to four look-alikes. The callback names its registry parameter because of these
        // nested calls.
        f.push_back(field("frontLeft", " Front left tire", reference_tire_corner(r)));
        f.push_back(field("frontRight", " Front right tire", reference_tire_corner(r)));
        f.push_back(field("rearLeft", " Rear left tire", reference_tire_corner(r)));
        f.push_back(field("rearRight", " Rear right tire", reference_tire_corner(r)));
        return f;
      });
}

TypeDescription reference_energy(TypeRegistry& registry) {
  return named_struct(
      registry, type_keys::kEnergyTelemetry, "", sites::kEnergyTelemetry, [](TypeRegistry&) {
        std::vector<FieldDescription> f;
        // Units differ inside this record: a charge of 80 percent is 0.8 here but 80.0 in
        // stateOfChargePercent, and virtualEnergyFraction uses the 0.0-1.0 scale again. All five
        // values are nullable.
        f.push_back(field("batteryChargeFraction", " Battery charge as a 0.0-1.0 fraction.",
                          nullable(f32())));
        f.push_back(field("stateOfChargePercent", " State of charge in percent.", nullable(f32())));
        f.push_back(field("regenKw", " Regeneration power in kW.", nullable(f32())));
        f.push_back(field("virtualEnergyFraction",
                          " Remaining virtual energy as a 0.0-1.0 fraction.", nullable(f32())));
        f.push_back(field("motorMap", " Current motor/engine map setting.", nullable(i32())));
        return f;
      });
}

TypeDescription reference_strategy(TypeRegistry& registry) {
  return named_struct(
      registry, type_keys::kStrategyTelemetry, "", sites::kStrategyTelemetry, [](TypeRegistry&) {
        std::vector<FieldDescription> f;
        // Both strategy values are nullable integers, so an adapter without them can report null
        // rather than a misleading 0.
        f.push_back(field("liftAndCoastProgress",
                          " Current lift-and-coast progress reported by the simulator.",
                          nullable(i32())));
        f.push_back(
            field("trackLimitsSteps", " Current normalized track-limit steps.", nullable(i32())));
        return f;
      });
}

TypeDescription reference_timing_gaps(TypeRegistry& registry) {
  return named_struct(registry, type_keys::kTimingGapTelemetry, "", sites::kTimingGapTelemetry,
                      [](TypeRegistry&) {
                        std::vector<FieldDescription> f;
                        // The gaps to the neighbouring car and to the neighbouring place are
                        // separate values, each nullable on its own, so one may be known while the
                        // other is not.
                        f.push_back(field("gapCarAhead", "", nullable(f32())));
                        f.push_back(field("gapCarBehind", "", nullable(f32())));
                        f.push_back(field("gapPlaceAhead", "", nullable(f32())));
                        f.push_back(field("gapPlaceBehind", "", nullable(f32())));
                        return f;
                      });
}

}  // namespace

// Registers the extended record, which begins with the frame's own fields and then adds its own.
// The nested types are reached in the order nearby car, tire data with its corner, energy,
// strategy and timing gaps, so moving fields also moves those registry calls.
TypeDescription describe::reference_extended_telemetry(TypeRegistry& registry) {
  const TypeKey& key = type_keys::kExtendedTelemetry;
  return register_named(registry, key, [&](TypeRegistry& r) {
    std::vector<FieldDescription> f;
    // Room for the base entry plus the 18 fields that follow it.
    f.reserve(19);
    // The frame's fields are written out in place; the stack marks whose fields they stand in.
    // One level deep, so the limit cannot be reached here.
    if (r.push_in_place(key)) {
      // The entry is built directly and holds the structure from describe_telemetry_frame, not the
      // named reference from reference_telemetry_frame. The frame type is thus not registered by
      // this path, although its nearby car type still goes through the registry.
      f.push_back(FieldDescription{"base", " Base telemetry frame", std::nullopt, false, true,
                                   describe_telemetry_frame(r)});
      // Runs only after a successful push, so the stack is as deep afterwards as it was before. A
      // new early exit between the two calls would leave the key on the stack.
      r.pop_in_place();
    }
    f.push_back(field("tires", " Tire data", reference_tire_data(r)));
    // The index gives the wheel: entry 0 is front left and entry 2 is rear left. suspensionTravel
    // below uses the same order, so the two lists can be read side by side.
    f.push_back(field("brakeTemps", " Brake temperatures (FL, FR, RL, RR in Celsius)",
                      describe_fixed_list4(f32())));
    f.push_back(field("suspensionTravel", " Suspension travel (FL, FR, RL, RR in mm)",
                      describe_fixed_list4(f32())));
    f.push_back(field("rideHeightFront", " Ride height front (mm)", f32()));
    f.push_back(field("rideHeightRear", " Ride height rear (mm)", f32()));
    f.push_back(field("waterTemp", " Water temperature (Celsius)", f32()));
    f.push_back(field("oilTemp", " Oil temperature (Celsius)", f32()));
    f.push_back(field("oilPressure", " Oil pressure (kPa)", f32()));
    // Exactly three entries, with vertical at index 2. The base frame has only the lateral and
    // longitudinal values.
    f.push_back(field("gForces", " G-forces (lateral, longitudinal, vertical)", list_of(f32(), 3)));
    // A list of five without named members, so the order in the text is the only key to it: index
    // 4 is the suspension.
    f.push_back(field("damage",
                      " Car damage (0.0 = no damage, 1.0 = destroyed)\n"
                      " Order: front, rear, left, right, suspension",
                      list_of(f32(), 5)));
    f.push_back(field("brakeBias",
                      " Front brake bias as a percentage (e.g. 57.0 means 57% front).\n"
                      " For LMU the shared memory exposes *rear* bias which the adapter\n"
                      " converts: front_bias = 100.0 \u2212 rear_bias.\n"
                      " None when the sim does not expose it.",
                      nullable(f32())));
    // The level is a setting, while absActive in the base frame is a yes or no state. Null says
    // the level is unknown and does not mean that ABS is off.
    f.push_back(field("absLevel",
                      " ABS level (discrete setting, e.g. 1-12 in ACC).\n"
                      " None when not available (most sims only expose active/inactive).",
                      nullable(i32())));
    f.push_back(field("tcLevel",
                      " Traction control level (discrete setting).\n"
                      " None when not available.",
                      nullable(i32())));
    f.push_back(field("energyMode",
                      " Energy recovery / deployment mode (rF2/LMU).\n"
                      " None when not available.",
                      nullable(i32())));
    // The energy record itself is not nullable, nor are strategy and timingGaps; absence is
    // expressed by null in their individual fields.
    f.push_back(field("energy",
                      " Simulator-neutral energy values.\n"
                      "\n"
                      " Adapters populate only the fields their title exposes. Keeping these\n"
                      " semantic rather than sim-specific lets future titles share the same\n"
                      " recorder and web contracts.",
                      reference_energy(r)));
    f.push_back(field("strategy", " Simulator-neutral strategy and race-control values.",
                      reference_strategy(r)));
    f.push_back(field("timingGaps", " Timing gaps supplied directly by the simulator.",
                      reference_timing_gaps(r)));
    f.push_back(field("setupName",
                      " Active setup file name (e.g. \"spa_qualy.svm\").\n"
                      " Populated by AC, rF2, LMU via adapter setup detection.",
                      nullable(string())));
    // The key is used twice, for the named wrapper and for the structure inside it, so the two
    // have to stay the same.
    return named(key, " Extended telemetry with less frequent updates", sites::kExtendedTelemetry,
                 structure(key, std::move(f)));
  });
}

}  // namespace sim_bridge
