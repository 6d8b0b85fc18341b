/*
 * Builds fixed sample values for the bridge's data types through free inline functions, so several
 * test sources can include them without duplicate definitions. The larger samples are put together
 * from the smaller ones: `full_extended` embeds `full_frame` and four `corner` results, and
 * `full_standings` combines `full_driver`, fed by `full_lmu_meta`, with `full_standing`. Nothing
 * is shared between calls, so a test may change the value it gets without affecting another.
 * Expected texts depend on the exact literals, so changing one here changes the output of whatever
 * compares against it.
 */
#pragma once

// Records with every value present ("full") and with every optional value absent ("empty"), shared
// by the golden-text tests and the description cross-check.

#include <string>
#include <support/json.hpp>

#include "sim_bridge/provider/capabilities.hpp"
#include "sim_bridge/types/connection.hpp"
#include "sim_bridge/types/error.hpp"
#include "sim_bridge/types/extended.hpp"
#include "sim_bridge/types/extras.hpp"
#include "sim_bridge/types/replay.hpp"
#include "sim_bridge/types/session.hpp"
#include "sim_bridge/types/standings.hpp"
#include "sim_bridge/types/telemetry.hpp"

namespace sim_bridge::samples {

// Binds by const reference, so a temporary such as `full_frame()` can be passed directly; the text
// comes back as its own string and outlives that temporary.
template <class T>
std::string json(const T& value) {
  return support::json::to_json(value);
}

// The quotes inside `late "data"` have to come out escaped in JSON, and 1734300000123 does not fit
// in 32 bits.
inline SimConnection full_connection() {
  return {Simulator::LeMansUltimate,
          true,
          true,
          0.25f,
          1734300000123ull,
          "late \"data\"",
          {"Vehicle lookup not loaded yet"},
          "LMU (native shared memory)"};
}

// `std::nullopt` marks the two optional values as absent, while the `{}` after them is an empty
// list, a different state from absent.
inline SimConnection empty_connection() {
  return {Simulator::Acc, false, false, 0.0f, std::nullopt, std::nullopt, {}, "ACC"};
}

// Related numbers agree with each other: 50 m/s times 3.6 is 180 km/h, or about 111.85 mph, and
// `lapDist` 2500 over `trackLength` 5000 gives `trackPct` 0.5. The timestamp 5000000000 is above
// the 32-bit maximum of 4294967295, so a narrowed integer would show up. Values such as 0.1f have
// no exact binary form, which makes float formatting visible, whereas 0.25f and 0.5f are exact.
inline TelemetryFrame full_frame() {
  TelemetryFrame f;
  f.timestampMs = 5000000000ull;
  f.sessionTime = 1234.5;
  f.speedMps = 50.0f;
  f.speedKph = 180.0f;
  f.speedMph = 111.85f;
  f.rpm = 7500.0f;
  f.rpmMax = 8000.0f;
  f.gear = -1;
  f.throttle = 0.1f;
  f.brake = 0.25f;
  f.clutch = 0.0f;
  f.steering = -0.5f;
  f.fuelLiters = 42.5f;
  f.fuelCapacity = 90.0f;
  f.fuelPerLap = 2.75f;
  f.lap = 3;
  f.lapTime = 61.125;
  f.bestLapTime = 90.0;
  f.lastLapTime = 91.5;
  f.lapDeltaBest = -0.25f;
  f.lapDeltaOptimal = 0.125f;
  f.trackPct = 0.5f;
  f.lapDist = 2500.0f;
  f.trackLength = 5000.0f;
  f.worldX = 100.5f;
  f.worldY = -200.25f;
  f.worldZ = 12.0f;
  f.latG = 1.5f;
  f.lonG = -0.75f;
  f.replayFrame = -42;
  f.onPitRoad = true;
  f.inPits = false;
  f.drsActive = true;
  f.p2pActive = false;
  f.carLeftRight = 2;
  f.yawNorth = 3.0f;
  f.nearbyCars = {{7, -3.5f}};
  f.absActive = true;
  f.tcActive = false;
  f.yellowFlag = true;
  f.pitLimiter = false;
  f.lapInvalid = true;
  f.pathLateral = 0.75f;
  f.trackEdge = 1.25f;
  f.incidents = 4;
  f.incidentLimit = 17;
  return f;
}

// Derives the first four values from `base`: 80 gives 80, 79, 80 and 81. The rest are the same for
// every corner.
inline TireCorner corner(float base) {
  return {base, base - 1.0f, base, base + 1.0f, 180.5f, 0.125f, "Medium"};
}

// The four tire bases differ (80, 82, 84, 86), so corners written in the wrong order change the
// text. `absLevel` 0 and `tcLevel` -2 cover a zero and a negative that are set on purpose.
inline ExtendedTelemetry full_extended() {
  ExtendedTelemetry x;
  x.base = full_frame();
  x.tires = {corner(80.0f), corner(82.0f), corner(84.0f), corner(86.0f)};
  x.brakeTemps = {400.0f, 410.0f, 300.0f, 310.0f};
  x.suspensionTravel = {10.5f, 11.5f, 12.5f, 13.5f};
  x.rideHeightFront = 45.0f;
  x.rideHeightRear = 60.0f;
  x.waterTemp = 90.0f;
  x.oilTemp = 105.0f;
  x.oilPressure = 350.0f;
  x.gForces = {1.5f, -0.75f, 1.0f};
  x.damage = {0.0f, 0.5f, 0.0f, 0.25f, 1.0f};
  x.brakeBias = 57.0f;
  x.absLevel = 0;
  x.tcLevel = -2;
  x.energyMode = 3;
  x.energy = {0.5f, 50.0f, 120.5f, 0.75f, 0};
  x.strategy = {12, 3};
  x.timingGaps = {1.5f, -2.25f, 0.5f, -0.5f};
  x.setupName = "spa \"qualy\".svm";
  return x;
}

// `sessionType` and `sessionState` both hold `Warmup`, but from two separate enums, so the two
// names are written independently.
inline SessionInfo full_session() {
  SessionInfo s;
  s.sessionId = "s-42";
  s.sessionType = SessionType::Warmup;
  s.sessionState = SessionState::Warmup;
  s.track = {"spa",      "Spa-Francorchamps",
             "GP",       "Spa-Francorchamps - GP",
             7004.0f,    19,
             "Stavelot", "Belgium",
             401.5f,     50.4372,
             5.9714};
  s.weather = {18.5f,  27.0f, 3.5f, 270.0f, 65.0f,          1013.25f,
               1.225f, 0.1f,  0.0f, 0.0f,   "Light clouds", false};
  s.timeRemaining = 1800.0;
  s.lapsTotal = 30;
  s.gameVersion = "1.2";
  s.carVersion = "0.9";
  s.lapsCompleted = 5;
  s.flag = FlagState::Checkered;
  s.carCount = 24;
  s.isActive = true;
  s.incidentLimit = 17;
  s.properties = {43200.0f, true, 3, 2, 4, 1};
  s.capturedAt = "2026-12-15T20:00:00Z";
  return s;
}

// Only the two track names are assigned; the other members keep whatever defaults `SessionInfo`
// gives them, so a changed default shows up in this sample.
inline SessionInfo empty_session() {
  SessionInfo s;
  s.track.name = "Unknown track";
  s.track.displayName = "Unknown track";
  return s;
}

// Takes `meta` by value and moves it in, so a caller can pair the same driver with a different
// meta. The id `d7` and `carIdx` 7 match `full_standing`; keep them in step. "007" is text, so its
// leading zeros must survive.
inline Driver full_driver(DriverMeta meta) {
  Driver d;
  d.id = "d7";
  d.name = "Ana \"Flash\" Ruiz";
  d.carIdx = 7;
  d.team = "Team Blue";
  d.car = {"bmw_m4_gt3", "BMW M4 GT3", "GT3", "#ffaa00", "007", "#ffffff", "#0000ff", false};
  d.license = LicenseInfo{"A", "#0153db", 0.1f, 2500, 3, 17};
  d.isPlayer = true;
  d.isSpectator = false;
  d.isAi = false;
  d.clubName = "DE-AT-CH";
  d.meta = std::move(meta);
  return d;
}

inline Driver empty_driver() {
  Driver d;
  d.id = "0";
  d.name = "AI";
  d.car.name = "Car";
  return d;
}

inline DriverMeta full_lmu_meta() {
  return {LMUDriverMeta{"Ferrari 499P", "Ferrari 499P #50", "S1_24_AFC03157E2F9"}};
}

// Values go in by position, and many neighbours are plain numbers or bools. Reordering members of
// `DriverStanding` can therefore still compile while shifting values into the wrong fields.
inline DriverStanding full_standing() {
  return {"d7",   7,    1,     1,    5, 4,    90.0,     89.5,  0.0,   1.5,  -2.25,
          3600.5, 0.5f, 55.5f, true, 2, true, 12345.5f, false, false, true, 3};
}

inline DriverStanding empty_standing() {
  DriverStanding s;
  s.driverId = "d1";
  return s;
}

// `leaderIdx` and `playerIdx` hold the driver's `carIdx`, 7, not a position in `drivers`, which
// has a single element at position 0.
inline Standings full_standings() {
  Standings s;
  s.drivers = {full_driver(full_lmu_meta())};
  s.standings = {full_standing()};
  s.leaderIdx = 7;
  s.playerIdx = 7;
  s.updatedAt = 1734300000123ull;
  return s;
}

// 4000000000 is above the signed 32-bit maximum of 2147483647, and 4294967295 is the largest
// unsigned 32-bit value, which would read as -1 if treated as signed.
inline IRacingExtras full_iracing_extras() {
  return {
      2500,  3.5f,        "A",  4000000000ll, true, 2,    1,    true, 1, {true, false, true, false},
      45.5f, 4294967295u, true, 1200,         5000, 2.0f, true, 4,    1, 12};
}

inline ACExtras full_ac_extras() {
  return {2,         31.5,
          62.25,     3,
          5.0f,      true,
          false,     true,
          1,         "PenaltyCut",
          3,         2,
          true,      0.5f,
          400.0f,    89.5,
          "spa.ini", "/setups/spa.ini",
          true,      "My Server",
          true};
}

inline ACCExtras full_acc_extras() {
  return {1200.5, 3600.0, 2, 5400.25, 7200.0, 0.25f, 0.5f,  0.75f,
          3,      1,      2, 4,       57.5f,  true,  false, true};
}

inline RF2Extras full_rf2_extras() {
  return {2,    30.5, 31.25, 29.0,      30.0,
          31.0, 28.5, true,  true,      false,
          5,    2,    0.25f, "spa.svm", "C:/setups/spa.svm",
          true};
}

// The numbers are held as strings, so "3" and "7000" stay text rather than becoming numeric
// values.
inline GenericExtras full_generic_extras() { return {{{"gear", "3"}, {"rpm", "7000"}}}; }

// Mixes true and false flags so that swapping a supported feature with an unsupported one changes
// the result. Members are assigned by name, so a newly added one keeps its default here until it
// is set.
inline Capabilities full_capabilities() {
  Capabilities c;
  c.simulator = Simulator::IRacing;
  c.adapterName = "iRacing (rivlet live telemetry)";
  c.liveTelemetry = true;
  c.telemetryRate = 60;
  c.extendedTelemetry = true;
  c.sessionInfo = true;
  c.standings = true;
  c.gapCalculations = true;
  c.sectorTimes = false;
  c.driverInfo = true;
  c.carInfo = true;
  c.licenseInfo = true;
  c.replayControl = true;
  c.replaySeek = true;
  c.replaySpeed = true;
  c.cameraControl = true;
  c.cameraList = true;
  c.cameraTarget = true;
  c.telemetryFiles = true;
  c.telemetryFileExtensions = {"ibt", "blap"};
  c.pitControl = false;
  c.fuelCalculations = true;
  c.tireRecommendations = false;
  c.messaging = false;
  c.settingsControl = false;
  return c;
}

inline ReplayPositionInfo full_replay() { return {0, 36000, 1234.5, -2.0f, true}; }

// The group name contains quotes and `Cam\A` a single backslash; JSON must escape both, writing
// the backslash as two.
inline CameraGroupInfo full_camera_group() { return {4, "TV \"1\"", {{1, "Cam\\A"}, {2, "CamB"}}}; }

inline CameraStateInfo full_camera_state() { return {4, 1, 7, "TV1", "Cam1"}; }

}  // namespace sim_bridge::samples
