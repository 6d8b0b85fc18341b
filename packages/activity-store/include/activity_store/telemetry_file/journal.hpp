// The crash journals of a recording session: append-only files of length-prefixed Zstandard
// chunks in the session folder. Layout in doc/journal_format.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "activity_store/store/store_error.hpp"
#include "activity_store/store/telemetry_sample.hpp"

namespace activity_store {

// Chunk lengths accepted by the samples and extended readers: 1 ..= 64 MiB.
inline constexpr std::size_t kMaxJournalChunk = 64ull * 1024 * 1024;
// Decompressed size of one standings chunk.
inline constexpr std::size_t kMaxStandingsChunk = 16ull * 1024 * 1024;

// An 8 KiB buffered writer over an open journal file. Dropping it writes out what is buffered
// (errors ignored) and closes the file.
class JournalWriter {
 public:
  explicit JournalWriter(std::FILE* file);
  ~JournalWriter();
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  std::expected<void, StoreError> write(std::span<const std::uint8_t> bytes);
  std::expected<void, StoreError> flush();

 private:
  std::FILE* file_;
  std::vector<std::uint8_t> buffer_;
};

JournalWriter new_journal_writer(std::FILE* file);

// Appends one chunk (u32 length, frame). If the append fails the file is cut back to its size
// before the append, so the chunks already there stay readable.
std::expected<void, StoreError> append_journal_chunk(const std::filesystem::path& path,
                                                     std::span<const std::uint8_t> frame,
                                                     bool buffered);

// Deletes the session's samples journal; a failure only logs a warning.
void cleanup_active_file(const std::filesystem::path& root, std::string_view session_id);

}  // namespace activity_store
