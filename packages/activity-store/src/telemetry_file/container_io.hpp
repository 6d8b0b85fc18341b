// Writing and reading the container around any payload: the lap, extended and standings files
// differ only in their payload and their error texts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "activity_store/telemetry_file/container.hpp"

namespace activity_store::container {

// Header with flags 3, digest over prefix, header and payload, written in place through an 8 KiB
// buffered writer.
std::expected<void, StoreError> write_file(const std::filesystem::path& path,
                                           const TelemetryFileHeader& header,
                                           std::span<const std::uint8_t> payload);

// The texts that differ between the kinds of file.
struct ReadTexts {
  std::string_view decompress;   // "Failed to decompress samples: "
  std::string_view deserialize;  // "Failed to deserialize samples: "
};

struct Stored {
  HeaderBytes header_bytes{};
  TelemetryFileHeader header;
  // As stored (still compressed when FLAG_COMPRESSED is set), in this thread's read buffer:
  // valid until the next read on the thread.
  std::span<const std::uint8_t> payload;
  bool digest_mismatch = false;
};

// Opens `path`, reads the header and the rest, splits off and checks the trailer. The caller has
// already queried the path; `file_size` sizes the read and bounds it before anything is
// allocated.
// `check_header` runs right after the header is read, before the rest is.
using HeaderCheck = std::expected<void, StoreError> (*)(const TelemetryFileHeader&);
std::expected<Stored, StoreError> read_file(const std::filesystem::path& path,
                                            std::uint64_t file_size, const ReadTexts& texts,
                                            HeaderCheck check_header = nullptr);

// The payload decoded from its stored form (decompressed when flagged), bounded at `limit`
// bytes however much the frame would give; in this thread's second buffer, valid until the next
// read on the thread.
std::expected<std::span<const std::uint8_t>, StoreError> decoded_payload(
    const Stored& stored, const ReadTexts& texts, std::size_t limit = kMaxDecompressedSize);

// A file in a session's folder and its size as queried (0 when it is not a regular file, which
// the read then refuses): nullopt when it does not exist.
struct SessionFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
};
std::expected<std::optional<SessionFile>, StoreError> find_session_file(
    const std::filesystem::path& root, std::string_view session_id, std::string_view file_name);

// The extended or standings file `file_name` in a session's folder: nullopt when it does not
// exist, else its payload as decoded_payload gives it within `limit` bytes. A digest mismatch
// only logs a warning.
std::expected<std::optional<std::span<const std::uint8_t>>, StoreError> read_session_file(
    const std::filesystem::path& root, std::string_view session_id, std::string_view file_name,
    const ReadTexts& texts, std::size_t limit);

// Gives large read buffers back once a read is done; small ones stay for the next file.
void trim_buffers();

// A stored file's payload read from disk and inflated a block at a time, never holding more than
// a block of it and the decoder's window: for files whose decoded payload may be too large to
// hold once per concurrent reader. Pass it again after rewind(). The error texts are those of the
// whole-file read. The trailer's digest is not checked.
class PayloadSource {
 public:
  PayloadSource(PayloadSource&&) noexcept;
  PayloadSource& operator=(PayloadSource&&) noexcept;
  ~PayloadSource();

  static std::expected<PayloadSource, StoreError> open(const std::filesystem::path& path,
                                                       std::uint64_t file_size,
                                                       const ReadTexts& texts, std::size_t limit);
  // The payload's decoded size as its frame declares it (uncompressed: the payload's own size).
  std::optional<std::uint64_t> declared_size() const { return declared_; }
  // The next decoded bytes, valid until the next call; empty once the payload has ended.
  std::expected<std::span<const std::uint8_t>, StoreError> next();
  // Back to the payload's start.
  std::expected<void, StoreError> rewind();

 private:
  struct State;
  explicit PayloadSource(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
  std::optional<std::uint64_t> declared_;
};

}  // namespace activity_store::container
