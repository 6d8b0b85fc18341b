/*
 * Turns errno values into the platform's Error, with a kind that callers can test and a message
 * that ends in the system's own text. The two-argument os_error derives the kind and passes it on
 * to the other.
 */
#include "posix/system_error.hpp"

#include <unistd.h>

#include <cstring>

namespace platform::posix {

std::string quoted(std::string_view name) {
  std::string q = "\"";
  q += name;
  q += '"';
  return q;
}

ErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT:
    case ESRCH:
    case ENOTDIR:
      return ErrorKind::not_found;
    case EACCES:
    case EPERM:
      return ErrorKind::access_denied;
    case EEXIST:
    case EADDRINUSE:
      return ErrorKind::already_exists;
    case EINVAL:
    case ENAMETOOLONG:
    case ELOOP:
      return ErrorKind::invalid_argument;
    // EAGAIN has the same value on Linux, so listing both would be a duplicate case.
    case EWOULDBLOCK:
      return ErrorKind::busy;
    case ETIMEDOUT:
      return ErrorKind::timed_out;
    case EPIPE:
    case ECONNRESET:
      return ErrorKind::closed;
    case ENOSYS:
    case EOPNOTSUPP:
      return ErrorKind::unsupported;
    default:
      return ErrorKind::io;
  }
}

Error os_error(std::string_view what, int err) { return os_error(kind_of_errno(err), what, err); }

Error os_error(ErrorKind kind, std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += std::strerror(err);
  return Error{kind, std::move(text), err};
}

// Setting -1 makes a repeated reset harmless.
void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace platform::posix
