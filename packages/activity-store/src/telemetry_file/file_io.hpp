// Small file helpers over C streams with 8 KiB buffers: errors become StoreError::io with the
// system's text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "activity_store/store/store_error.hpp"

namespace activity_store::fileio {

inline constexpr std::size_t kBufferSize = 8192;

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

StoreError last_io_error();
StoreError io_error(const std::error_code& ec);

// mode "wb" (create or truncate), "ab" (append, create when missing) or "rb"; 8 KiB buffered.
std::expected<File, StoreError> open(const std::filesystem::path& path, const char* mode);
std::expected<void, StoreError> write_all(std::FILE* f, std::span<const std::uint8_t> bytes);
// Flushes and closes, reporting what either of them reports.
std::expected<void, StoreError> close(File file);
// Reads exactly n bytes; a short file is an Io error ("failed to fill whole buffer").
std::expected<void, StoreError> read_exact(std::FILE* f, std::span<std::uint8_t> out);
// The rest of the stream; `expected_size` only sizes the first allocation.
std::expected<std::vector<std::uint8_t>, StoreError> read_to_end(std::FILE* f,
                                                                 std::size_t expected_size);

std::expected<void, StoreError> create_dirs(const std::filesystem::path& dir);
std::expected<std::uint64_t, StoreError> size_of(const std::filesystem::path& path);
// True when the path's metadata can be read.
bool exists(const std::filesystem::path& path);
// Removes a file; the error text when that fails.
std::expected<void, StoreError> remove_file(const std::filesystem::path& path);

}  // namespace activity_store::fileio
