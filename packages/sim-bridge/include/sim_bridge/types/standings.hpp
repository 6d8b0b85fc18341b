#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim_bridge/types/driver.hpp"
#include "sim_bridge/types/json_fwd.hpp"

namespace sim_bridge {

struct DriverStanding {
  std::string driverId;  // the Driver's id
  std::int32_t carIdx = 0;
  std::int32_t position = 0;
  std::optional<std::int32_t> positionInClass;
  std::int32_t lap = 0;
  std::int32_t lapsCompleted = 0;
  std::optional<double> lastLapTime;  // s
  std::optional<double> bestLapTime;
  std::optional<double> gapToLeader;  // s, positive = behind
  std::optional<double> gapAhead;
  std::optional<double> gapBehind;
  std::optional<double> estTime;  // s from session start
  float trackPct = 0.0f;
  float speed = 0.0f;  // m/s
  bool inPits = false;
  std::int32_t pitStops = 0;
  bool onTrack = false;
  float distanceDriven = 0.0f;  // m
  bool hasFinished = false;
  bool dnf = false;
  bool dsq = false;
  std::optional<std::int32_t> tireCompound;

  bool operator==(const DriverStanding&) const = default;
};

struct Standings {
  std::vector<Driver> drivers;
  std::vector<DriverStanding> standings;  // by position
  std::optional<std::int32_t> leaderIdx;  // car index, not a list position
  std::optional<std::int32_t> playerIdx;  // car index, not a list position
  std::uint64_t updatedAt = 0;            // wall-clock ms since 1970

  bool operator==(const Standings&) const = default;
};

// Whole milliseconds since 1970-01-01 UTC, truncated; 0 for a time before 1970.
std::uint64_t unix_millis(std::chrono::system_clock::time_point at) noexcept;

void write_json(support::json::Writer& out, const DriverStanding& standing);
void write_json(support::json::Writer& out, const Standings& standings);

}  // namespace sim_bridge
