/*
 * Plain value records for data that one simulator family reports and the others do not, gathered
 * behind a single union. The records have no behaviour beyond memberwise equality. An adapter's
 * get_extras hands one of them out wrapped in SimExtras, and write_json takes that wrapper, so
 * callers need not know which simulator is behind it.
 */
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "sim_bridge/types/json_fwd.hpp"

namespace sim_bridge {

struct IRacingExtras {
  // An empty optional means the value is absent, which differs from a reported zero. The plain
  // members below cannot express absence, so their defaults read as real values.
  std::optional<std::int32_t> irating;
  std::optional<float> safetyRating;
  std::optional<std::string> license;
  std::optional<std::int64_t> subsessionId;
  bool isOfficial = false;
  std::int32_t fastRepairsRemaining = 0;
  std::int32_t fastRepairsUsed = 0;
  bool jokerTaken = false;
  std::int32_t jokerRequired = 0;
  // The braces set all four entries to false; without them a default-initialised record would hold
  // indeterminate values. Index 0 is FL and index 3 is RR.
  std::array<bool, 4> tireChangeRequested{};  // FL FR RL RR
  float fuelRequested = 0.0f;                 // l
  std::uint32_t pitServiceFlags = 0;
  bool replayAvailable = false;
  std::optional<std::int32_t> replayFrame;
  std::optional<std::int32_t> replayFrameCount;
  std::optional<float> replaySpeed;
  std::optional<bool> replayPlaying;
  std::optional<std::int32_t> cameraGroup;
  std::optional<std::int32_t> camera;
  std::optional<std::int32_t> cameraTargetIdx;  // car index

  // The defaulted comparison takes in each member, so a new field joins it without further work.
  // Floats compare exactly, and a NaN makes a record unequal to itself.
  bool operator==(const IRacingExtras&) const = default;
};

struct ACExtras {
  std::optional<std::int32_t> currentSector;  // 1-based
  std::optional<double> lastSectorTime;
  std::optional<double> splitTime;
  std::optional<std::int32_t> sectorCount;
  float penaltyTime = 0.0f;
  bool penaltyDriveThrough = false;
  bool penaltyStopGo = false;
  bool penaltyCutting = false;
  // An integer here but a bool in ACCExtras. A record left unfilled says the lap is invalid.
  std::int32_t isValidLap = 0;  // raw value: 1 valid, 0 invalid
  std::string rawPenalty;
  std::int32_t numberOfTyresOut = 0;
  std::int32_t drsZones = 0;
  bool inDrsZone = false;
  float kersCharge = 0.0f;
  float kersMaxJoules = 0.0f;
  std::optional<double> sessionBestTime;
  std::optional<std::string> setupName;
  std::optional<std::string> setupFilePath;
  bool isOnline = false;
  std::optional<std::string> serverName;
  bool isReplay = false;

  bool operator==(const ACExtras&) const = default;
};

struct ACCExtras {
  double stintTime = 0.0;
  std::optional<double> maxStintTime;
  std::int32_t driverStintCount = 0;
  double totalDrivingTime = 0.0;
  std::optional<double> maxDrivingTime;
  float rainIntensity = 0.0f;
  float rainIntensity10m = 0.0f;
  float rainIntensity30m = 0.0f;
  std::int32_t tcLevel = 0;
  std::int32_t tc2Level = 0;
  std::int32_t absLevel = 0;
  std::int32_t engineMap = 0;
  float brakeBias = 0.0f;
  bool isValidLap = false;
  bool mandatoryPitDone = false;
  bool driverSwapDone = false;

  bool operator==(const ACCExtras&) const = default;
};

// Also the payload of the Le Mans Ultimate adapter.
struct RF2Extras {
  // The default 0 lies outside the range, so an unfilled record differs from one in sector 1.
  std::int32_t currentSector = 0;  // 1..3
  std::optional<double> sector1Time;
  std::optional<double> sector2Time;
  std::optional<double> sector3Time;
  std::optional<double> sector1Best;
  std::optional<double> sector2Best;
  std::optional<double> sector3Best;
  bool antiStallActive = false;
  bool pushToPassAvailable = false;
  bool pushToPassActive = false;
  std::int32_t pushToPassCount = 0;
  std::int32_t energyMode = 0;
  float powerRestriction = 0.0f;
  std::optional<std::string> setupName;
  std::optional<std::string> setupFilePath;
  bool isReplay = false;

  bool operator==(const RF2Extras&) const = default;
};

struct GenericExtras {
  // The map keeps keys unique and sorted, so iteration order does not depend on the order of
  // insertion.
  std::map<std::string, std::string> data;

  bool operator==(const GenericExtras&) const = default;
};

// Simulator-specific data; in JSON one object tagged by "sim".
struct SimExtras {
  // A default-constructed value holds an IRacingExtras, the first alternative, so another
  // simulator's adapter must assign its own record. Values holding different alternatives are
  // unequal even if both are unfilled.
  std::variant<IRacingExtras, ACExtras, ACCExtras, RF2Extras, GenericExtras> payload;

  bool operator==(const SimExtras&) const = default;
};

void write_json(support::json::Writer& out, const SimExtras& extras);

}  // namespace sim_bridge
