/*
 * Opens a file by name and vets it through the resulting descriptor, so swapping the name
 * afterwards cannot change what was checked. open_own_object picks the open calls for the
 * requested mode, then every successful open goes through checked_size before the object is
 * returned. The other two functions let a holder of the descriptor ask later for the current
 * length, or whether the path has come to name something else.
 */
#include "posix/own_object.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace platform::posix {

namespace {

Error not_available(std::string_view what, std::string_view why) {
  // The OS code is 0 because this refusal is a decision made here, not a failed system call.
  return Error{ErrorKind::access_denied,
               std::string(what) + " is not available: " + std::string(why), 0};
}

Result<std::size_t> checked_size(int fd, std::string_view what) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(os_error("cannot inspect " + std::string(what), errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_available(what, "not a regular file"));
  // Another user's object could be cut short or rewritten under us at any time.
  if (st.st_uid != ::geteuid()) {
    char mode[8];
    // The mask drops the file type bits, so 0100644 prints as "0644"; four digits and the
    // terminator fit the buffer.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::unexpected(not_available(
        what, "owned by another user (uid " + std::to_string(st.st_uid) + ", mode " + mode + ")"));
  }
  return static_cast<std::size_t>(st.st_size);
}

}  // namespace

Result<OwnObject> open_own_object(const std::string& path, ObjectOpen how, std::string_view what) {
  constexpr int kCommon = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  OwnObject object;
  if (how == ObjectOpen::create) {
    // Create exclusively first so the caller learns whether the object was already there; a
    // concurrent remove between the two opens is retried.
    for (int attempt = 0; attempt < 8 && !object.fd; ++attempt) {
      int created = retry_eintr(
          [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kCommon, 0600); });
      if (created >= 0) {
        object.fd = UniqueFd(created);
        object.created = true;
        break;
      }
      // O_EXCL reports EEXIST for a symbolic link too, even a dangling one, so links go on to the
      // second open and fail there with ELOOP.
      if (errno != EEXIST) {
        return std::unexpected(os_error("cannot create " + std::string(what), errno));
      }
      int opened = retry_eintr([&] { return ::open(path.c_str(), O_RDWR | kCommon); });
      if (opened >= 0) {
        object.fd = UniqueFd(opened);
        break;
      }
      if (errno == ELOOP) return std::unexpected(not_available(what, "a symbolic link"));
      // ENOENT means the name vanished after the first open saw it, so the loop goes round and
      // tries to create it again.
      if (errno != ENOENT) {
        return std::unexpected(os_error("cannot open " + std::string(what), errno));
      }
    }
    // Reached only when all eight rounds found the name taken and then gone.
    if (!object.fd) {
      return std::unexpected(
          Error{ErrorKind::io, "cannot create " + std::string(what) + ": keeps vanishing", 0});
    }
  } else {
    const int mode = how == ObjectOpen::read_only ? O_RDONLY : O_RDWR;
    object.fd = UniqueFd(retry_eintr([&] { return ::open(path.c_str(), mode | kCommon); }));
    if (!object.fd) {
      // Saved at once, since building the messages below could change errno.
      const int err = errno;
      if (err == ENOENT) {
        return std::unexpected(
            Error{ErrorKind::not_found, std::string(what) + " does not exist", err});
      }
      if (err == ELOOP) return std::unexpected(not_available(what, "a symbolic link"));
      // Opening a socket gives ENXIO. A FIFO can open without error and is refused by checked_size
      // instead.
      if (err == ENXIO) return std::unexpected(not_available(what, "not a regular file"));
      return std::unexpected(os_error("cannot open " + std::string(what), err));
    }
  }
  auto size = checked_size(object.fd.get(), what);
  if (!size) return std::unexpected(size.error());
  object.size = *size;
  // Regular files never block; later reads through the descriptor need no special handling.
  const int flags = ::fcntl(object.fd.get(), F_GETFL);
  // Only O_NONBLOCK is cleared and the other status flags are written back; a failure here is
  // ignored.
  if (flags >= 0) (void)::fcntl(object.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return object;
}

// Repeats neither the type check nor the owner check, so it relies on a descriptor that
// open_own_object has already accepted.
Result<std::size_t> own_object_size(int fd, std::string_view what) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(os_error("cannot inspect " + std::string(what), errno));
  }
  return static_cast<std::size_t>(st.st_size);
}

bool names_other_object(const std::string& path, int fd) {
  struct stat named {};
  struct stat open {};
  // lstat looks at a link itself, so a symbolic link put under the name counts as another object.
  // False also covers a failed call, so it does not prove that the path still names this file.
  if (::lstat(path.c_str(), &named) != 0 || ::fstat(fd, &open) != 0) return false;
  // Inode numbers are unique only within one device, so both must match. The open descriptor keeps
  // its inode from being reused.
  return named.st_dev != open.st_dev || named.st_ino != open.st_ino;
}

}  // namespace platform::posix
