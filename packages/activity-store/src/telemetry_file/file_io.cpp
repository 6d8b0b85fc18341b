/*
 * Wraps C streams and filesystem calls so that failures come back as StoreError values. A file is
 * opened, read or written through its buffer, and, after writing, passed to close(), since
 * buffered bytes may fail to reach the disk only then. Calls that report through errno clear it
 * first, so a code left by earlier work is not mistaken for theirs.
 */
#include "file_io.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <support/file.hpp>
#include <system_error>

namespace activity_store::fileio {

// errno is the C library's code on every system; read as a system code, Windows would name EACCES
// "Invalid data".
StoreError last_io_error() {
  return StoreError::io(std::error_code(errno, std::generic_category()));
}
StoreError io_error(const std::error_code& ec) { return StoreError::io(ec); }

namespace {

// A path that is not a regular file has a text but no system code; other failures carry the
// platform's own code, hence system_category here and not the generic one.
StoreError file_error(const support::file::FileError& e) {
  if (e.kind == support::file::FileError::Kind::not_regular) return StoreError::io(e.text);
  return io_error(std::error_code(e.os_code, std::system_category()));
}

}  // namespace

std::expected<File, StoreError> open(const std::filesystem::path& path, const char* mode) {
  // Through our own open: reading never blocks on a FIFO placed under a file's name, and files
  // written are the user's alone.
  const bool reading = mode[0] == 'r';
  // Only the first letter of the mode picks the way of opening; 'a' asks for appending.
  auto fd = reading ? support::file::open_regular(path)
                    : support::file::open_private_for_write(path, mode[0] == 'a');
  if (!fd) return std::unexpected(file_error(fd.error()));
  errno = 0;
  File f(::fdopen(*fd, mode));
  if (!f) {
    // Saved before ::close, which may overwrite errno. The descriptor is still ours here, as a
    // failed fdopen does not take it over.
    const StoreError e = last_io_error();
    ::close(*fd);
    return std::unexpected(e);
  }
  // Has to precede any read or write on the stream.
  std::setvbuf(f.get(), nullptr, _IOFBF, kBufferSize);
  return f;
}

std::expected<void, StoreError> write_all(std::FILE* f, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    return std::unexpected(last_io_error());
  }
  return {};
}

// Takes ownership, and release() keeps the handle from being closed twice. fclose runs even after
// a failed flush, and the flush error, being the earlier one, is the one returned.
std::expected<void, StoreError> close(File file) {
  errno = 0;
  const bool flushed = std::fflush(file.get()) == 0;
  const StoreError flush_error = last_io_error();
  errno = 0;
  const bool closed = std::fclose(file.release()) == 0;
  if (!flushed) return std::unexpected(flush_error);
  if (!closed) return std::unexpected(last_io_error());
  return {};
}

std::expected<void, StoreError> read_exact(std::FILE* f, std::span<std::uint8_t> out) {
  errno = 0;
  const std::size_t got = std::fread(out.data(), 1, out.size(), f);
  if (got == out.size()) return {};
  // A short read is either a real error or the end of the file; the latter sets no errno, so it
  // gets a text of its own.
  if (std::ferror(f)) return std::unexpected(last_io_error());
  return std::unexpected(StoreError::io("failed to fill whole buffer"));
}

std::expected<std::vector<std::uint8_t>, StoreError> read_to_end(std::FILE* f,
                                                                 std::size_t expected_size) {
  // The expected size is just a first guess. If 100 is expected and 100 arrive, the full buffer
  // proves nothing, so it grows, the next read adds 0, and the result is cut back to 100.
  std::vector<std::uint8_t> out(expected_size);
  errno = 0;
  std::size_t filled = std::fread(out.data(), 1, out.size(), f);
  // The file may have changed size since it was measured: read on until the real end.
  while (filled == out.size()) {
    out.resize(out.size() + kBufferSize);
    filled += std::fread(out.data() + filled, 1, out.size() - filled, f);
  }
  if (std::ferror(f)) return std::unexpected(last_io_error());
  out.resize(filled);
  return out;
}

std::expected<void, StoreError> create_dirs(const std::filesystem::path& dir) {
  auto made = support::file::create_private_folders(dir);
  if (!made) return std::unexpected(file_error(made.error()));
  return {};
}

std::expected<std::uint64_t, StoreError> size_of(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(io_error(ec));
  return size;
}

// Links are followed, so a dangling one counts as missing, and a status that cannot be read also
// gives false.
bool exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

std::expected<void, StoreError> remove_file(const std::filesystem::path& path) {
  std::error_code ec;
  // remove() returns false without an error when nothing was there, so a missing file counts as
  // success.
  if (!std::filesystem::remove(path, ec) && ec) return std::unexpected(io_error(ec));
  return {};
}

}  // namespace activity_store::fileio
