// MoTeC logs as read from disk: the .ld binary log (header texts, event block, the chain of
// channel descriptors with their samples in engineering units) and the .ldx XML companion
// (lap beacons and summary details). Both treat the file as untrusted input.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pacefold::motec {

struct LdChannel {
  std::string name;  // never empty
  std::string unit;
  std::vector<double> values;
  std::uint16_t rate = 0;  // Hz, as stored
};

struct LdDateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool operator==(const LdDateTime&) const = default;
};

struct LdFile {
  std::string driver;
  std::string vehicle;
  std::string venue;
  std::string comment;
  std::string eventName;
  std::string session;
  std::optional<LdDateTime> logStart;
  std::vector<LdChannel> channels;  // in chain order
};

// "File too small for MoTeC .ld" below 1762 bytes; nothing else of a file that size is an error.
std::expected<LdFile, std::string> parse_ld_file(std::span<const std::uint8_t> bytes);
// The same, decoding the values only of the first channel and of those `wanted` accepts (by the
// name as read); every other channel is listed with its name, unit and rate and no values.
std::expected<LdFile, std::string> parse_ld_file(
    std::span<const std::uint8_t> bytes, const std::function<bool(std::string_view)>& wanted);

// A header-style text of `width` bytes at `pos` (up to its first zero byte, UTF-8 repaired,
// trimmed); empty when the field does not lie inside the file.
std::string read_ld_string(std::span<const std::uint8_t> bytes, std::size_t pos, std::size_t width);
// The event-block form: empty for offset 0 or past the end, else at most 64 bytes.
std::string read_ld_string_bounded(std::span<const std::uint8_t> bytes, std::size_t offset);

struct LdxSummary {
  std::vector<double> beacons;  // seconds from the log's start, in file order
  std::optional<std::string> fastest_time;
  std::optional<std::int32_t> total_laps;
  std::optional<std::int32_t> fastest_lap;
};

// The companion's beacons and details; the read error (or "stream did not contain valid UTF-8").
std::expected<LdxSummary, std::string> parse_ldx(const std::filesystem::path& path);
// Contents already read.
LdxSummary parse_ldx_text(std::string_view text);
std::optional<std::string> xml_attr_value(std::string_view line, std::string_view name);

// A whole regular file opened without blocking, refused above `max_bytes`.
std::expected<std::vector<std::uint8_t>, std::string> read_motec_file(
    const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace pacefold::motec
