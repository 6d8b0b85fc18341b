// Files and folders by path, where someone else may have put something under the name: a FIFO, a
// device or a symbolic link to one must neither hang the program nor feed it without end. What
// the program creates is private to the user (folders 0700, files 0600) whatever the umask.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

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

// Creates `path` as an empty private file when nothing is under the name; anything already there
// (a file, a link, a folder) is left untouched. Failures are ignored: a later open reports them.
void create_private_file_if_missing(const std::filesystem::path& path);

// Replaces the content of `path` as one step: the bytes go to a private temporary file beside it
// (named for this process), are flushed to disk, and the temporary file is renamed over `path`;
// `before_rename` runs just before the rename. On failure the temporary file is removed and
// whatever was under `path` stays as it was.
std::expected<void, FileError> replace_private_file(
    const std::filesystem::path& path, std::string_view bytes,
    const std::function<void()>& before_rename = {});

// Renames `from` over `to` in one step, replacing it. A reader that holds `to` open keeps reading
// what it opened (Windows: where the file system offers POSIX rename semantics; elsewhere there
// the system refuses while `to` is open, and that refusal is the error).
std::expected<void, FileError> rename_over(const std::filesystem::path& from,
                                           const std::filesystem::path& to);

// A file of the user's that others may read or write is closed to them (POSIX: mode 0600);
// failures are ignored. Windows: files under the user's profile are private by the folder's own
// permissions, so nothing is changed.
void keep_private(const std::filesystem::path& path);

// Removes the file; a missing file is no failure.
std::expected<void, FileError> remove_file_if_present(const std::filesystem::path& path);

}  // namespace support::file
