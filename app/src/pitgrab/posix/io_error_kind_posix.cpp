/*
 * Maps a POSIX errno value to a fixed error-kind name, with "Uncategorized" for a code that has no
 * case.
 */
#include <cerrno>

#include "io_error_kind.hpp"

namespace pacefold::pitgrab {

// The returned views point at string literals, so they stay valid after the call and need no
// owner.
std::string_view io_kind_name(int os_code) {
  switch (os_code) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EEXIST:
      return "AlreadyExists";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ENOSPC:
      return "StorageFull";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case ELOOP:
      return "FilesystemLoop";
    case EINVAL:
      return "InvalidInput";
    case EINTR:
      return "Interrupted";
    case ENOMEM:
      return "OutOfMemory";
    default:
      return "Uncategorized";
  }
}

}  // namespace pacefold::pitgrab
