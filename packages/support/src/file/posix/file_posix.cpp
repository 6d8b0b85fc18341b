/*
 * Opens, reads, creates and replaces files through POSIX calls, handing most failures back as a
 * FileError. Both openers check the descriptor they have just opened and return it for the caller
 * to close; reading and replacing build on them. A replacement is written to a temporary file
 * beside the target, flushed, then renamed over it, so a reader finds either the old content or
 * the new. New files get mode 0600 and new folders 0700.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/file.hpp"

namespace support::file {

namespace {

// ENOENT alone becomes not_found, so callers can tell an absent file from other failures. Callers
// save errno before any close or unlink, since those calls may overwrite it.
FileError os_error(int code) {
  FileError e;
  e.kind = code == ENOENT ? FileError::Kind::not_found : FileError::Kind::io;
  e.os_code = code;
  e.text = std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
  return e;
}

}  // namespace

std::expected<int, FileError> open_regular(const std::filesystem::path& path) {
  int fd = -1;
  do {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  // Asking the descriptor rather than the path means the answer holds for the file actually
  // opened, even if the name is moved meanwhile.
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(os_error(code));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // A folder reports EISDIR, while a FIFO, socket or device reports 0 because no system call
    // failed.
    return std::unexpected(FileError{FileError::Kind::not_regular, S_ISDIR(st.st_mode) ? EISDIR : 0,
                                     "not a regular file"});
  }
  // Non-blocking mode was needed just for the open; the caller gets an ordinary blocking
  // descriptor. A failure here is ignored.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::expected<std::string, FileError> read_regular_file(const std::filesystem::path& path,
                                                        std::size_t max_bytes) {
  auto fd = open_regular(path);
  if (!fd) return std::unexpected(fd.error());
  std::string out;
  struct stat st {};
  // The size is just a hint for the reservation: if it is unknown or 0, reading goes ahead all the
  // same. A 100-byte file with a bound of 10 reserves 11.
  if (::fstat(*fd, &st) == 0 && st.st_size > 0) {
    out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_bytes) + 1);
  }
  // One byte past the bound tells a file that is too large (or grew meanwhile) from one that fits.
  char buffer[16384];
  for (;;) {
    // With a bound of 10 and 8 bytes held, this asks for 3. The check below returns once the bound
    // is passed, so the request stays at least 1 and a result of 0 can mean end of file.
    const std::size_t want = std::min(sizeof buffer, max_bytes + 1 - out.size());
    const ssize_t got = ::read(*fd, buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(*fd);
      return std::unexpected(os_error(code));
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
    if (out.size() > max_bytes) {
      ::close(*fd);
      return std::unexpected(FileError{FileError::Kind::too_large, 0,
                                       "larger than " + std::to_string(max_bytes) + " bytes"});
    }
  }
  ::close(*fd);
  return out;
}

std::expected<int, FileError> open_private_for_write(const std::filesystem::path& path,
                                                     bool append) {
  const int flags =
      O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (append ? O_APPEND : O_TRUNC);
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  // ENXIO: a FIFO nobody reads, which a blocking open would have waited on.
  if (fd < 0 && errno == ENXIO) {
    return std::unexpected(FileError{FileError::Kind::not_regular, ENXIO, "not a regular file"});
  }
  if (fd < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(os_error(code));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(FileError{FileError::Kind::not_regular, 0, "not a regular file"});
  }
  // The creation mode passed through the umask; a file of ours is the user's alone.
  if ((st.st_mode & 07777) != 0600 && st.st_uid == ::geteuid()) (void)::fchmod(fd, 0600);
  const int now = ::fcntl(fd, F_GETFL);
  if (now >= 0) (void)::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
  return fd;
}

std::expected<void, FileError> create_private_folders(const std::filesystem::path& folder) {
  // A bare file name has an empty parent path, which needs no folder.
  if (folder.empty()) return {};
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(FileError{FileError::Kind::not_regular, ENOTDIR, "not a folder"});
  }
  const auto parent = folder.parent_path();
  // Parents come first: "a/b/c" makes "a", then "a/b", then itself. The root is its own parent, so
  // comparing the two ends the recursion there.
  if (!parent.empty() && parent != folder) {
    if (auto made = create_private_folders(parent); !made) return made;
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    const int code = errno;
    // Made by someone else meanwhile: as good as made here, if it is a folder.
    if (code == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(os_error(code));
  }
  // mkdir's mode passed through the umask.
  (void)::chmod(folder.c_str(), 0700);
  return {};
}

void create_private_file_if_missing(const std::filesystem::path& path) {
  // Exclusive and not through a link: only a name nobody holds becomes our file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    (void)::fchmod(fd, 0600);
    ::close(fd);
  }
}

std::expected<void, FileError> replace_private_file(const std::filesystem::path& path,
                                                    std::string_view bytes,
                                                    const std::function<void()>& before_rename) {
  // Staying in the target's folder keeps both names on one file system, which rename requires; the
  // process id keeps different processes off each other's temporary file.
  std::filesystem::path temp = path;
  temp += ".tmp-" + std::to_string(::getpid());
  auto opened = open_private_for_write(temp);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  auto fail = [&](int code) -> std::expected<void, FileError> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(os_error(code));
  };
  std::size_t written = 0;
  // A write may take fewer bytes than asked: if 4 of 10 go out, the next round starts at offset 4
  // and asks for 6.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the name moves, or a crash could leave the target pointing at
  // incomplete content.
  if (::fsync(fd) != 0) return fail(errno);
  // The fail helper is not used here because it would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error(code));
  }
  // At this point the temporary file is complete and closed, while the target still holds its old
  // content.
  if (before_rename) before_rename();
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error(code));
  }
  // The rename itself reaches the disk with the folder's entry.
  std::filesystem::path folder = path.parent_path();
  // A path such as "a.txt" has no folder part, so its entry lives in the current folder.
  if (folder.empty()) folder = ".";
  // The new content is already in place, so failing to open or flush the folder does not turn the
  // result into an error.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::expected<void, FileError> rename_over(const std::filesystem::path& from,
                                           const std::filesystem::path& to) {
  // An existing target is replaced in one step; names on different file systems fail with EXDEV.
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

void keep_private(const std::filesystem::path& path) {
  struct stat st {};
  // Changes the mode only if group or others hold some permission: 0644 & 077 is 044 and becomes
  // 0600, whereas 0700 gives 0 and stays.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) (void)::chmod(path.c_str(), 0600);
}

std::expected<void, FileError> remove_file_if_present(const std::filesystem::path& path) {
  // A file already absent counts as success, so removal can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace support::file
