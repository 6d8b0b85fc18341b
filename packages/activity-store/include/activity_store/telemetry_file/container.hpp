// The telemetry file container shared by lap, extended and standings files: a 16-byte header, a
// Zstandard payload and a SHA-256 trailer. The byte layout is in doc/telemetry_file_format.md.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "activity_store/store/store_error.hpp"
#include "activity_store/store/telemetry_sample.hpp"

namespace activity_store {

inline constexpr std::array<std::uint8_t, 4> kFileMagic = {'D', 'M', 'T', 'M'};
inline constexpr std::uint8_t kFileVersion = 5;
inline constexpr std::uint8_t FLAG_COMPRESSED = 1;
inline constexpr std::uint8_t FLAG_SIGNED = 2;
inline constexpr std::size_t kFileHeaderSize = 16;
inline constexpr std::size_t kDigestSize = 32;
inline constexpr int kCompressionLevel = 3;
// Decompressed payloads (and journal chunks) never grow beyond this.
inline constexpr std::size_t kMaxDecompressedSize = 64ull * 1024 * 1024;
// What a stored file may hold, from the rates the recorder writes at: a lap file two hours at
// 60 Hz (the recorder's buffer holds at most 100 minutes of one lap), a session's extended and
// standings files two days (twice the longest race) at one record a second, a snapshot one entry
// per car index. Readers refuse more, and recovery never writes
// more, so that everything written reads back.
inline constexpr std::uint64_t kMaxSessionHours = 48;
inline constexpr std::uint64_t kMaxLapFileSamples = 2 * 3600 * 60;
inline constexpr std::uint64_t kMaxSessionRecords = kMaxSessionHours * 3600;
inline constexpr std::uint64_t kMaxSnapshotEntries = 256;
// Fed to the digest before the header: marks files as written by this system. It guards
// against accidental damage, not against anyone who wants to forge a file.
inline constexpr std::string_view SIGNATURE_PREFIX = "DMTM-PACEFOLD-v05";
static_assert(SIGNATURE_PREFIX.size() == 17);
inline constexpr std::string_view kWriterVersion = "0.2.0";
inline constexpr std::uint8_t kLapSampleRate = 60;

struct TelemetryFileHeader {
  std::array<std::uint8_t, 4> magic = kFileMagic;
  std::uint8_t version = kFileVersion;
  std::uint8_t flags = 0;
  std::uint8_t sample_rate = 0;
  std::uint8_t reserved = 1;
  std::uint32_t sample_count = 0;
  std::array<std::uint8_t, 4> writer_version{};

  bool operator==(const TelemetryFileHeader&) const = default;
};

using HeaderBytes = std::array<std::uint8_t, kFileHeaderSize>;
using Digest = std::array<std::uint8_t, kDigestSize>;

// "0.2.0" -> {0, 2, 0, 0}: each of the first three "."-separated pieces as a u8 (one leading "+"
// allowed; empty, non-digit or above 255 gives 0); the fourth byte is always 0.
std::array<std::uint8_t, 4> parse_writer_version(std::string_view text);

// magic "DMTM", version 5, flags 0, reserved 1, writer version of kWriterVersion.
TelemetryFileHeader build_file_header(std::uint32_t sample_count, std::uint8_t sample_rate);
HeaderBytes encode_file_header(const TelemetryFileHeader& header);
TelemetryFileHeader decode_file_header(std::span<const std::uint8_t, kFileHeaderSize> bytes);
// SHA-256 of SIGNATURE_PREFIX, then the header bytes, then the payload as stored.
Digest file_digest(std::span<const std::uint8_t> header_bytes,
                   std::span<const std::uint8_t> payload);

// Zstandard, one frame at level 3. Decompression refuses output above `limit`.
std::expected<Bytes, std::string> compress_payload(std::span<const std::uint8_t> data);
std::expected<Bytes, std::string> decompress_payload(std::span<const std::uint8_t> frame,
                                                     std::size_t limit);

// The u64 count, then that many 41-byte records; trailing bytes ignored. The count is checked
// against the bytes present before anything is allocated.
std::expected<std::vector<TelemetrySample>, std::string> decode_samples(
    std::span<const std::uint8_t> bytes);

// Writes a lap-sample file in place (created or truncated). The folder must exist.
std::expected<void, StoreError> write_telemetry_file(const std::filesystem::path& path,
                                                     std::span<const TelemetrySample> samples,
                                                     std::uint8_t sample_rate);
// Reads a lap-sample file; a digest mismatch only logs a warning.
std::expected<std::vector<TelemetrySample>, StoreError> read_telemetry_file(
    const std::filesystem::path& path);
// The same read keeping at most `max_samples` samples: `count` is the payload's own count, and
// `samples` is empty when it is above the bound. The payload is decoded as it inflates, so memory
// stays within the samples kept, and every error is the one the unbounded read gives.
struct BoundedSamples {
  std::uint64_t count = 0;
  std::vector<TelemetrySample> samples;
};
std::expected<BoundedSamples, StoreError> read_telemetry_file(const std::filesystem::path& path,
                                                              std::uint64_t max_samples);

// A session's lap file: the bounded read at kMaxLapFileSamples, more being an InvalidData error.
std::expected<std::vector<TelemetrySample>, StoreError> read_lap_file(
    const std::filesystem::path& path);

// The error of a stored file holding more than its kind may: `what` then "holds <count>, more
// than the <bound> <reason>".
StoreError over_bound_error(std::string_view what, std::uint64_t count, std::uint64_t bound,
                            std::string_view reason);

// A path as log lines and messages show it: support::text::debug_quoted of its text.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace activity_store
