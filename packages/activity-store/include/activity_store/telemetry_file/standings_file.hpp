// The standings of a session (driver roster and about one snapshot a second), kept as
// "standings.bin". Binary form in doc/standings_file_format.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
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

// Why `data` is more than a standings file may hold (drivers or snapshot entries beyond one per
// car index, snapshots beyond two days at one a second), or nothing when it fits. The reader
// refuses such a file and recovery never writes one.
std::optional<StoreError> standings_over_bound(const StandingsData& data);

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

// A session's standings.bin read a snapshot at a time, for a reader that must not hold a file's
// worth of snapshots: check() inflates and decodes the whole file once, holding one snapshot, so
// that every error the whole read gives is known before the first snapshot is handed out.
class StandingsFileStream {
 public:
  StandingsFileStream(StandingsFileStream&&) noexcept;
  StandingsFileStream& operator=(StandingsFileStream&&) noexcept;
  ~StandingsFileStream();

  // No value when the session has no standings.bin.
  static std::expected<std::optional<StandingsFileStream>, StoreError> open(
      const std::filesystem::path& root, std::string_view session_id);
  // The decoded payload's size as the file declares it, known before anything is inflated; a
  // file that declares none has no value.
  std::optional<std::uint64_t> declared_size() const;
  // The errors of read_standings_file_at; then the roster, positioned at the first snapshot.
  std::expected<void, StoreError> check();
  const std::vector<StandingsDriver>& drivers() const;
  std::uint64_t snapshot_count() const;
  // The next snapshot into `out`; false after the last. Fails only when the file changed after
  // check().
  std::expected<bool, StoreError> next(StandingsSnapshot& out);

 private:
  struct State;
  explicit StandingsFileStream(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// JSON with the field names as keys ("drivers", "snapshots", "sessionTime", "entries", ...).
void write_json(support::json::Writer& w, const StandingsDriver& driver);
void write_json(support::json::Writer& w, const StandingsEntry& entry);
void write_json(support::json::Writer& w, const StandingsSnapshot& snapshot);
void write_json(support::json::Writer& w, const StandingsData& data);

}  // namespace activity_store
