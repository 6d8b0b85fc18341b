#pragma once

#include <expected>
#include <string>

namespace platform {

// What kind of failure an operating-system call met; callers branch on this, users read `text`.
enum class ErrorKind {
  not_found,         // the named object, file or process does not exist
  too_small,         // the object exists but is shorter than the caller needs
  already_exists,    // exclusive creation found the object
  access_denied,     // permissions, or a peer that is not who it must be
  invalid_argument,  // a name, size or offset that cannot be used
  busy,              // held by someone else (a lock)
  timed_out,         // a bounded wait ran out
  closed,            // the other end went away
  too_large,         // a frame or value over its limit
  unsupported,       // not available on this platform
  io,                // any other system failure
};

struct Error {
  ErrorKind kind = ErrorKind::io;
  std::string
      text;         // complete, human-readable; includes the system's own message when there is one
  int os_code = 0;  // errno (POSIX) or GetLastError (Win32); 0 when not from the system
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace platform
