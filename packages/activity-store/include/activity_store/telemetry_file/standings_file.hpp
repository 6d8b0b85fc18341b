// The standings of a session (driver roster and about one snapshot a second), kept as
// "standings.bin". Binary form in doc/standings_file_format.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "activity_store/store/store_error.hpp"
#include "activity_store/store/telemetry_sample.hpp"
#include "support/json.hpp"

namespace activity_store {

struct StandingsDriver {
  std::uint8_t carIdx = 0;
  std::string name;
  std::string carName;
  std::optional<std::string> carClass;
  std::optional<std::string> carNumber;
  std::optional<std::string> team;
  bool isPlayer = false;
  bool isAi = false;
  std::optional<std::uint32_t> skillRating;
  std::optional<std::string> licenseLevel;

  bool operator==(const StandingsDriver&) const = default;
};

// 21 bytes in the binary form.
struct StandingsEntry {
  std::uint8_t carIdx = 0;
  std::uint8_t position = 0;
  std::uint8_t positionInClass = 0;
  std::uint16_t lapsCompleted = 0;
  std::uint32_t lastLapTimeMs = 0;
  std::uint32_t bestLapTimeMs = 0;
  std::int32_t gapToLeaderMs = 0;  // positive = behind
  std::uint16_t trackPct = 0;      // fraction * 65535
  std::uint8_t flags = 0;          // kStanding* bits
  std::uint8_t pitStops = 0;

  bool operator==(const StandingsEntry&) const = default;
};

inline constexpr std::uint8_t kStandingInPits = 0x01;
inline constexpr std::uint8_t kStandingFinished = 0x02;
inline constexpr std::uint8_t kStandingDnf = 0x04;
inline constexpr std::uint8_t kStandingDisqualified = 0x08;
inline constexpr std::uint8_t kStandingOnValidLap = 0x10;

struct StandingsSnapshot {
  float sessionTime = 0.0f;
  std::vector<StandingsEntry> entries;

  bool operator==(const StandingsSnapshot&) const = default;
};

struct StandingsData {
  std::vector<StandingsDriver> drivers;
  std::vector<StandingsSnapshot> snapshots;

  bool operator==(const StandingsData&) const = default;
};

inline constexpr std::size_t kStandingsEntrySize = 21;
inline constexpr std::string_view kStandingsFileName = "standings.bin";

// Appends each driver unless one with the same car index is already listed (the first stays).
void merge_drivers(std::vector<StandingsDriver>& into, std::span<const StandingsDriver> drivers);

std::size_t encoded_standings_size(const StandingsData& data);
// In a buffer reserved at the exact size.
Bytes encode_standings(const StandingsData& data);
// Every count and length is checked against the bytes present before allocating.
std::expected<StandingsData, std::string> decode_standings(std::span<const std::uint8_t> bytes);

// root/session_id/standings.bin; data without snapshots writes nothing.
std::expected<void, StoreError> write_standings_file(const std::filesystem::path& root,
                                                     std::string_view session_id,
                                                     const StandingsData& data);
// No value when the session has no standings.bin.
std::expected<std::optional<StandingsData>, StoreError> read_standings_file_at(
    const std::filesystem::path& root, std::string_view session_id);
// The same under telemetry_root().
std::expected<std::optional<StandingsData>, StoreError> read_standings_file(
    std::string_view session_id);

// JSON with the field names as keys ("drivers", "snapshots", "sessionTime", "entries", ...).
void write_json(support::json::Writer& w, const StandingsDriver& driver);
void write_json(support::json::Writer& w, const StandingsEntry& entry);
void write_json(support::json::Writer& w, const StandingsSnapshot& snapshot);
void write_json(support::json::Writer& w, const StandingsData& data);

}  // namespace activity_store
