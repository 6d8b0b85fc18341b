// Writing a telemetry frame and an extended-telemetry record as JSON (what get_telemetry and
// get_extended_telemetry answer), next to nlohmann::json writing the same values in the same
// run. Counters: ns per record for both and the speed-up.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "sim_bridge/types/extended.hpp"
#include "sim_bridge/types/telemetry.hpp"
#include "support/json.hpp"

namespace {

using sim_bridge::ExtendedTelemetry;
using sim_bridge::TelemetryFrame;
using sim_bridge::TireCorner;

// The numbers have differing lengths and signs, so both writers have real formatting to do.
// Members not set here keep their defaults.
TelemetryFrame sample_frame() {
  TelemetryFrame f;
  f.timestampMs = 1734300000123ull;
  f.sessionTime = 1234.5678901;
  f.speedMps = 67.694f;
  f.speedKph = 243.7f;
  f.speedMph = 151.43f;
  f.rpm = 11250.0f;
  f.rpmMax = 12000.0f;
  f.gear = 6;
  f.throttle = 0.98f;
  f.brake = 0.0f;
  f.clutch = 0.0f;
  f.steering = -0.1234f;
  f.fuelLiters = 45.67f;
  f.fuelCapacity = 90.0f;
  f.fuelPerLap = 2.85f;
  f.lap = 12;
  f.lapTime = 83.456;
  f.bestLapTime = 82.917;
  f.lastLapTime = 84.123;
  f.lapDeltaBest = -0.231f;
  f.trackPct = 0.4567f;
  f.lapDist = 3198.4f;
  f.trackLength = 7004.0f;
  f.worldX = -1234.56f;
  f.worldY = 987.125f;
  f.worldZ = 12.75f;
  f.latG = 1.234f;
  f.lonG = -0.456f;
  f.drsActive = false;
  f.yawNorth = 1.5708f;
  f.absActive = true;
  f.pathLateral = 1.5f;
  f.trackEdge = 4.25f;
  f.incidents = 2;
  f.incidentLimit = 17;
  return f;
}

ExtendedTelemetry sample_extended() {
  ExtendedTelemetry x;
  x.base = sample_frame();
  // The values are given by position, so they depend on the member order of TireCorner. For 85.5
  // the four temperatures are 85.5, 83.0, 85.5 and 87.75.
  const auto corner = [](float t) {
    return TireCorner{t, t - 2.5f, t, t + 2.25f, 172.4f, 0.07f, "Medium"};
  };
  x.tires = {corner(85.5f), corner(86.25f), corner(90.0f), corner(91.125f)};
  x.brakeTemps = {450.5f, 455.0f, 380.25f, 382.0f};
  x.suspensionTravel = {52.1f, 51.3f, 61.9f, 60.0f};
  x.rideHeightFront = 52.0f;
  x.rideHeightRear = 61.0f;
  x.waterTemp = 88.4f;
  x.oilTemp = 104.2f;
  x.oilPressure = 412.0f;
  x.gForces = {1.234f, -0.456f, 1.02f};
  x.damage = {0.0f, 0.05f, 0.0f, 0.0f, 0.0f};
  x.brakeBias = 57.0f;
  x.energyMode = 2;
  x.energy.batteryChargeFraction = 0.62f;
  x.energy.virtualEnergyFraction = 0.48f;
  x.strategy.trackLimitsSteps = 1;
  x.timingGaps.gapCarAhead = 1.234f;
  x.setupName = "spa_qualy.svm";
  return x;
}

nlohmann::ordered_json opt(const auto& v) {
  // This tests whether a value is present, not whether it is true: drsActive holds false and is
  // written as false. An empty optional becomes null, so its key stays in the document and in the
  // key count.
  if (v) return nlohmann::ordered_json(*v);
  return nlohmann::ordered_json(nullptr);
}

// What a C++ developer would write with nlohmann::json for the same record.
void nlohmann_members(nlohmann::ordered_json& j, const TelemetryFrame& f) {
  // ordered_json keeps the keys in the order they are assigned. Each new key is first searched for
  // among those already there, a cost that belongs to the reference's time.
  j["timestampMs"] = f.timestampMs;
  j["sessionTime"] = f.sessionTime;
  j["speedMps"] = f.speedMps;
  j["speedKph"] = f.speedKph;
  j["speedMph"] = f.speedMph;
  j["rpm"] = f.rpm;
  j["rpmMax"] = f.rpmMax;
  j["gear"] = f.gear;
  j["throttle"] = f.throttle;
  j["brake"] = f.brake;
  j["clutch"] = f.clutch;
  j["steering"] = f.steering;
  j["fuelLiters"] = f.fuelLiters;
  j["fuelCapacity"] = f.fuelCapacity;
  j["fuelPerLap"] = opt(f.fuelPerLap);
  j["lap"] = f.lap;
  j["lapTime"] = f.lapTime;
  j["bestLapTime"] = opt(f.bestLapTime);
  j["lastLapTime"] = opt(f.lastLapTime);
  j["lapDeltaBest"] = opt(f.lapDeltaBest);
  j["lapDeltaOptimal"] = opt(f.lapDeltaOptimal);
  j["trackPct"] = f.trackPct;
  j["lapDist"] = f.lapDist;
  j["trackLength"] = f.trackLength;
  j["worldX"] = f.worldX;
  j["worldY"] = f.worldY;
  j["worldZ"] = opt(f.worldZ);
  j["latG"] = f.latG;
  j["lonG"] = f.lonG;
  j["replayFrame"] = opt(f.replayFrame);
  j["onPitRoad"] = f.onPitRoad;
  j["inPits"] = f.inPits;
  j["drsActive"] = opt(f.drsActive);
  j["p2pActive"] = opt(f.p2pActive);
  j["carLeftRight"] = opt(f.carLeftRight);
  j["yawNorth"] = opt(f.yawNorth);
  // Starting from an explicit array makes an empty list come out as []; a default-constructed
  // value would be written as null.
  auto cars = nlohmann::ordered_json::array();
  for (const auto& car : f.nearbyCars) {
    cars.push_back({{"carIdx", car.carIdx}, {"distMeters", car.distMeters}});
  }
  j["nearbyCars"] = std::move(cars);
  j["absActive"] = f.absActive;
  j["tcActive"] = f.tcActive;
  j["yellowFlag"] = f.yellowFlag;
  j["pitLimiter"] = f.pitLimiter;
  j["lapInvalid"] = f.lapInvalid;
  j["pathLateral"] = opt(f.pathLateral);
  j["trackEdge"] = opt(f.trackEdge);
  j["incidents"] = f.incidents;
  j["incidentLimit"] = f.incidentLimit;
}

std::string nlohmann_frame(const TelemetryFrame& f) {
  nlohmann::ordered_json j;
  nlohmann_members(j, f);
  return j.dump();
}

nlohmann::ordered_json nlohmann_corner(const TireCorner& c) {
  nlohmann::ordered_json j;
  j["tempAvg"] = c.tempAvg;
  j["tempInner"] = c.tempInner;
  j["tempMiddle"] = c.tempMiddle;
  j["tempOuter"] = c.tempOuter;
  j["pressure"] = c.pressure;
  j["wear"] = c.wear;
  j["compound"] = opt(c.compound);
  return j;
}

std::string nlohmann_extended(const ExtendedTelemetry& x) {
  nlohmann::ordered_json j;
  // The frame's members go straight into the top level, not under a key of their own. That gives
  // 46 keys, and the 18 added below bring the total to 64.
  nlohmann_members(j, x.base);
  // A braced list of pairs that each start with a string becomes an object, so "tires" is one key
  // with four corner objects inside.
  j["tires"] = {{"frontLeft", nlohmann_corner(x.tires.frontLeft)},
                {"frontRight", nlohmann_corner(x.tires.frontRight)},
                {"rearLeft", nlohmann_corner(x.tires.rearLeft)},
                {"rearRight", nlohmann_corner(x.tires.rearRight)}};
  j["brakeTemps"] = x.brakeTemps;
  j["suspensionTravel"] = x.suspensionTravel;
  j["rideHeightFront"] = x.rideHeightFront;
  j["rideHeightRear"] = x.rideHeightRear;
  j["waterTemp"] = x.waterTemp;
  j["oilTemp"] = x.oilTemp;
  j["oilPressure"] = x.oilPressure;
  j["gForces"] = x.gForces;
  j["damage"] = x.damage;
  j["brakeBias"] = opt(x.brakeBias);
  j["absLevel"] = opt(x.absLevel);
  j["tcLevel"] = opt(x.tcLevel);
  j["energyMode"] = opt(x.energyMode);
  // Energy, strategy and timing gaps are nested objects and count as one top-level key each,
  // however many members they have.
  nlohmann::ordered_json energy;
  energy["batteryChargeFraction"] = opt(x.energy.batteryChargeFraction);
  energy["stateOfChargePercent"] = opt(x.energy.stateOfChargePercent);
  energy["regenKw"] = opt(x.energy.regenKw);
  energy["virtualEnergyFraction"] = opt(x.energy.virtualEnergyFraction);
  energy["motorMap"] = opt(x.energy.motorMap);
  j["energy"] = std::move(energy);
  nlohmann::ordered_json strategy;
  strategy["liftAndCoastProgress"] = opt(x.strategy.liftAndCoastProgress);
  strategy["trackLimitsSteps"] = opt(x.strategy.trackLimitsSteps);
  j["strategy"] = std::move(strategy);
  nlohmann::ordered_json gaps;
  gaps["gapCarAhead"] = opt(x.timingGaps.gapCarAhead);
  gaps["gapCarBehind"] = opt(x.timingGaps.gapCarBehind);
  gaps["gapPlaceAhead"] = opt(x.timingGaps.gapPlaceAhead);
  gaps["gapPlaceBehind"] = opt(x.timingGaps.gapPlaceBehind);
  j["timingGaps"] = std::move(gaps);
  j["setupName"] = opt(x.setupName);
  return j.dump();
}

template <class F>
double ns_per_call(std::int64_t n, F&& f) {
  // One pair of clock readings spans all the calls, so the clock's own cost is spread over n,
  // which must not be 0. For example, 30 ms for 20,000 calls is 1,500 ns each.
  const auto t0 = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < n; ++i) f();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n);
}

constexpr std::int64_t kReferenceCalls = 20000;

// First checks that both writers produce the expected number of keys, then runs the library's own
// loop, then times both writers again with ns_per_call for the counters. `reference` must take the
// record and return its JSON text.
template <class Record, class Reference>
void run(benchmark::State& state, const Record& record, Reference&& reference,
         std::size_t expected_keys) {
  std::string out;
  // clear() keeps the capacity, so as long as a record fits in it, the writer never allocates for
  // `out`.
  out.reserve(4096);
  {
    // Both sides must write the same document shape before their times mean anything.
    support::json::Writer w(out);
    w.value(record);
    auto ours = support::json::parse(out);
    const auto theirs = nlohmann::json::parse(reference(record));
    // The failed parse is tested first, since its size could not be read. Only the number of
    // top-level keys is compared, not their names, values or nested members.
    if (!ours || ours->size() != expected_keys || theirs.size() != expected_keys) {
      state.SkipWithError("the two writers disagree on the record's keys");
      // Returning before the loop leaves the counters unset, so no speed-up is shown for records
      // of different shapes.
      return;
    }
  }
  for (auto _ : state) {
    out.clear();
    support::json::Writer w(out);
    w.value(record);
    benchmark::DoNotOptimize(out.data());
  }
  // Timed again outside the library's loop so that both figures come from the same clock and the
  // same number of calls.
  const double ours = ns_per_call(kReferenceCalls, [&] {
    out.clear();
    support::json::Writer w(out);
    w.value(record);
    benchmark::DoNotOptimize(out.data());
  });
  const double theirs = ns_per_call(kReferenceCalls, [&] {
    // Each call builds the whole tree, dumps it and frees both tree and text, all of it within the
    // reference's time.
    std::string text = reference(record);
    benchmark::DoNotOptimize(text.data());
  });
  state.counters["ns_per_record"] = ours;
  state.counters["nlohmann_ns_per_record"] = theirs;
  // Above 1 the project's writer is the faster one: 1,000 ns against 8,000 ns gives 8.
  state.counters["speedup_vs_nlohmann"] = theirs / ours;
}

void BM_WriteTelemetryFrame(benchmark::State& state) {
  // 46 is the number of keys nlohmann_members assigns. A member added to the frame's JSON has to
  // be added there and counted here, or the benchmark is skipped.
  run(state, sample_frame(), nlohmann_frame, 46);
}
BENCHMARK(BM_WriteTelemetryFrame);

void BM_WriteExtendedTelemetry(benchmark::State& state) {
  // The extended record contains the frame's keys, so a change to the frame's count changes this
  // number as well.
  run(state, sample_extended(), nlohmann_extended, 64);
}
BENCHMARK(BM_WriteExtendedTelemetry);

}  // namespace
