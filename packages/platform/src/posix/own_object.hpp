// Opening the files behind named objects (mappings, events, lock words) in the shared-memory
// folder, which anyone on the machine may write to: only a regular file of this user is used.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "posix/system_error.hpp"

namespace platform::posix {

struct OwnObject {
  UniqueFd fd;
  std::size_t size = 0;
  bool created = false;  // true when this call made the file
};

enum class ObjectOpen {
  read_only,   // an existing object, for reading
  read_write,  // an existing object, for reading and writing
  create,      // create it (0600) or open the existing one, read-write
};

// `what` names the object in error texts ("shared memory \"LMU_Data\""). Opens without following
// a symbolic link and without blocking (a FIFO under the name would otherwise hang the open),
// then refuses anything that is not a regular file owned by this user with `access_denied`
// ("<what> is not available: ..."). A missing object is `not_found` ("<what> does not exist").
Result<OwnObject> open_own_object(const std::string& path, ObjectOpen how, std::string_view what);

// The length of the object behind `fd` now.
Result<std::size_t> own_object_size(int fd, std::string_view what);

// True when `path` names a file other than the one open as `fd` (compared by device and inode);
// false when it names the same file or nothing.
bool names_other_object(const std::string& path, int fd);

}  // namespace platform::posix
