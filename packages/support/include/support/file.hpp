// Files and folders by path, where someone else may have put something under the name: a FIFO, a
// device or a symbolic link to one must neither hang the program nor feed it without end. What
// the program creates is private to the user (folders 0700, files 0600) whatever the umask.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace support::file {

struct FileError {
  enum class Kind { not_found, not_regular, too_large, io };
  Kind kind = Kind::io;
  int os_code = 0;   // errno where the system reported the failure
  std::string text;  // "No such file or directory (os error 2)", "not a regular file", ...
};

// Opens `path` read-only without blocking (a FIFO's open would otherwise wait for a writer) and
// keeps it only when it is a regular file; symbolic links are followed, so a link to a device is
// refused too. Returns the descriptor (close-on-exec, blocking again), which the caller owns.
std::expected<int, FileError> open_regular(const std::filesystem::path& path);

// The whole content of a regular file of at most `max_bytes` bytes; `too_large` beyond that,
// found without reading further.
std::expected<std::string, FileError> read_regular_file(const std::filesystem::path& path,
                                                        std::size_t max_bytes);

// Opens `path` for writing, creating it when missing, truncated (or appended to, with `append`).
// Refuses anything but a regular file without blocking on it; the file's mode becomes 0600.
// Returns the descriptor (close-on-exec, blocking), which the caller owns.
std::expected<int, FileError> open_private_for_write(const std::filesystem::path& path,
                                                     bool append = false);

// Creates `folder` and any missing parents, each new one with mode 0700; folders already there
// are left as they are. Fails when a component is not a folder.
std::expected<void, FileError> create_private_folders(const std::filesystem::path& folder);

}  // namespace support::file
