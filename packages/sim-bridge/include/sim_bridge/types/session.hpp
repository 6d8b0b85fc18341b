/*
 * Simulator-independent description of a session: its kind and phase, flag, track, weather and
 * rules. SessionInfo holds the other records by value, so a copy is independent of the adapter
 * that built it. Enumerations travel through JSON as the strings from wire_name rather than as
 * numbers.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim_bridge/types/json_fwd.hpp"

namespace sim_bridge {

// Unknown comes first and so has the value zero, which makes a value-initialised SessionType read
// as unknown.
enum class SessionType : std::uint8_t {
  Unknown,
  Practice,
  Qualify,
  Race,
  TimeTrial,
  HotLap,
  LonePractice,
  OfflineTesting,
  Warmup,
};

enum class SessionState : std::uint8_t {
  Invalid,
  GetInCar,
  Warmup,
  ParadeLaps,
  Racing,
  Checkered,
  Cooldown,
};

// One value at a time, not a bit set: when a simulator shows several flags at once, whoever fills
// SessionInfo has to choose one.
enum class FlagState : std::uint8_t {
  None,
  Green,
  Yellow,
  YellowWaving,
  FullCourseYellow,
  Red,
  White,
  Checkered,
  Blue,
  Black,
  BlackWhite,
  Orange,
  StartHidden,
  StartReady,
  StartSet,
  StartGo,
};

// JSON strings of the enumerations ("timeTrial", "getInCar", "fullCourseYellow").
std::string_view wire_name(SessionType value) noexcept;
// The overload is picked by the enumeration's type, which matters because Warmup and Checkered
// each occur in two of the enumerations.
std::string_view wire_name(SessionState value) noexcept;
std::string_view wire_name(FlagState value) noexcept;

struct TrackInfo {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> config;
  std::string displayName;
  float length = 0.0f;  // m
  std::optional<std::int32_t> turns;
  std::optional<std::string> city;
  std::optional<std::string> country;
  std::optional<float> altitude;  // m
  std::optional<double> latitude;
  std::optional<double> longitude;

  bool operator==(const TrackInfo&) const = default;
};

struct WeatherInfo {
  float ambientTemp = 0.0f;    // °C
  float trackTemp = 0.0f;      // °C
  float windSpeed = 0.0f;      // m/s
  float windDirection = 0.0f;  // degrees, 0 = north
  float humidity = 0.0f;       // percent
  float pressure = 0.0f;       // mbar
  std::optional<float> airDensity;
  float fog = 0.0f;           // 0..1
  float rain = 0.0f;          // 0..1
  float trackWetness = 0.0f;  // 0..1
  std::optional<std::string> description;
  // Nothing in this record ties the flag to rain or trackWetness, so code that fills the record
  // must set it separately.
  bool isWet = false;

  bool operator==(const WeatherInfo&) const = default;
};

// Rule and environment values some simulators report; each absent when not reported.
struct SessionProperties {
  std::optional<float> timeOfDaySeconds;
  std::optional<bool> isFixedSetup;
  std::optional<std::int32_t> trackGripLevel;
  std::optional<std::int32_t> cloudCoverage;
  std::optional<std::int32_t> trackLimitsStepsPerPenalty;
  std::optional<std::int32_t> trackLimitsStepsPerPoint;

  bool operator==(const SessionProperties&) const = default;
};

struct SessionInfo {
  std::optional<std::string> sessionId;
  SessionType sessionType = SessionType::Unknown;
  SessionState sessionState = SessionState::Invalid;
  TrackInfo track;
  WeatherInfo weather;
  // Absence and zero differ here: an empty value is a session without a time limit, while 0 means
  // no time is left. incidentLimit below works the other way and uses 0 for no limit.
  std::optional<double> timeRemaining;    // s; none = no time limit
  std::optional<std::int32_t> lapsTotal;  // none = no lap limit
  std::optional<std::string> gameVersion;
  std::optional<std::string> carVersion;
  std::int32_t lapsCompleted = 0;
  FlagState flag = FlagState::None;
  std::int32_t carCount = 0;
  bool isActive = false;
  std::int32_t incidentLimit = 0;  // 0 = no limit
  SessionProperties properties;
  // Takes part in equality, so two otherwise identical sessions captured at different times
  // compare unequal.
  std::optional<std::string> capturedAt;  // left out of the JSON when absent

  bool operator==(const SessionInfo&) const = default;
};

void write_json(support::json::Writer& out, SessionType value);
void write_json(support::json::Writer& out, SessionState value);
void write_json(support::json::Writer& out, FlagState value);
void write_json(support::json::Writer& out, const TrackInfo& track);
void write_json(support::json::Writer& out, const WeatherInfo& weather);
void write_json(support::json::Writer& out, const SessionProperties& properties);
void write_json(support::json::Writer& out, const SessionInfo& session);

}  // namespace sim_bridge
