// Named shared memory as files in the shared-memory folder (tmpfs /dev/shm by default), where
// Linux bridges for games under Wine publish the games' mappings.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "platform/shared_memory.hpp"
#include "posix/fault_guard.hpp"
#include "posix/own_object.hpp"
#include "posix/system_error.hpp"

namespace platform {

namespace {

constexpr const char* kShmFolderVariable = "PACEFOLD_SHM_DIR";

// Null means a view that is not open.
void unmap(std::byte* data, std::size_t size) {
  if (data != nullptr) ::munmap(data, size);
}

// Maps all `size` bytes of `fd` under a fault guard: whoever else can write the file (its owner,
// and anyone its mode lets in) may cut it short at any moment, and a touch must not fault then.
Result<SharedMemory> map_guarded(int fd, std::size_t size, bool writable, std::string_view name) {
  const int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  // MAP_SHARED makes writes reach the file and the other processes that map it; a private mapping
  // would keep them here.
  void* data = ::mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    return std::unexpected(
        posix::os_error("cannot map shared memory " + posix::quoted(name), errno));
  }
  // The guard needs the mapped address, so it comes second, and a refusal undoes the mapping. The
  // descriptor remains the caller's on every failure.
  const std::int32_t guard = posix::guard_mapping(data, size, writable);
  if (guard < 0) {
    ::munmap(data, size);
    return std::unexpected(Error{ErrorKind::io,
                                 "cannot map shared memory " + posix::quoted(name) +
                                     ": too many views are open in this process",
                                 0});
  }
  // From here the view closes `fd`. Callers release their UniqueFd after success, or it would be
  // closed twice.
  return SharedMemory(static_cast<std::byte*>(data), size, writable, fd, guard);
}

}  // namespace

// The guard goes before the mapping: once unmapped, the same addresses may be given to an
// unrelated mapping. Every field returns to its closed value, so a second reset finds no mapping
// or descriptor to free.
void SharedMemory::reset() {
  posix::unguard_mapping(guard_);
  guard_ = -1;
  unmap(data_, size_);
  // The descriptor stays open with the view: sizes are checked and copies made through it.
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  data_ = nullptr;
  size_ = 0;
  writable_ = false;
  handle_ = -1;
}

bool SharedMemory::lost() const { return posix::mapping_lost(guard_); }

// Compares the object now under `name` with the one held open. A closed view or an invalid name
// counts as not replaced.
bool SharedMemory::replaced(std::string_view name) const {
  if (handle_ < 0) return false;
  auto path = shared_memory_path(name);
  return path && posix::names_other_object(*path, static_cast<int>(handle_));
}

// Asks the open descriptor, so the answer can differ from `size_`, which stays at the length that
// was mapped.
Result<std::size_t> SharedMemory::current_size() const {
  if (handle_ < 0) return std::unexpected(Error{ErrorKind::closed, "shared memory is not open", 0});
  return posix::own_object_size(static_cast<int>(handle_), "shared memory");
}

Result<void> SharedMemory::read(std::size_t offset, std::span<std::byte> out) const {
  if (handle_ < 0) return std::unexpected(Error{ErrorKind::closed, "shared memory is not open", 0});
  // Subtracting avoids overflow in offset + size. With size_ 100 and offset 90, 20 bytes fail
  // because 20 > 10; offset 100 with an empty span passes.
  if (offset > size_ || out.size() > size_ - offset) {
    return std::unexpected(
        Error{ErrorKind::invalid_argument, "read past the end of the shared memory view", 0});
  }
  // pread stops at the object's real end where the mapping would raise SIGBUS.
  std::size_t done = 0;
  // pread may return less than asked, so it loops. Reading 4096 bytes from offset 0 of a file cut
  // to 1000 gets 1000, then 0, and fails as closed; `out` has then been partly overwritten.
  while (done < out.size()) {
    const ssize_t got = posix::retry_eintr([&] {
      return ::pread(static_cast<int>(handle_), out.data() + done, out.size() - done,
                     static_cast<off_t>(offset + done));
    });
    if (got < 0) return std::unexpected(posix::os_error("cannot read shared memory", errno));
    if (got == 0) {
      return std::unexpected(Error{ErrorKind::closed,
                                   "shared memory shrank to " + std::to_string(offset + done) +
                                       " bytes after it was mapped (" + std::to_string(size_) +
                                       " bytes)",
                                   0});
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

std::string shared_memory_folder() {
  const char* value = std::getenv(kShmFolderVariable);
  // An empty variable counts as unset.
  if (value != nullptr && value[0] != '\0') return value;
  return "/dev/shm";
}

// Turns a Windows-style mapping name into one file in the folder: "Local\a/b" becomes
// "/dev/shm/a_b" by default. Names that differ only in prefix or separator share a file.
Result<std::string> shared_memory_path(std::string_view name) {
  for (std::string_view prefix : {std::string_view("Local\\"), std::string_view("Global\\")}) {
    if (name.starts_with(prefix)) {
      name.remove_prefix(prefix.size());
      // One prefix at most is removed: "Local\Global\x" gives "Global_x".
      break;
    }
  }
  std::string file(name);
  for (char& c : file) {
    if (c == '/' || c == '\\') c = '_';
  }
  // With separators already replaced, "." and ".." are the names left that could point outside a
  // plain file in the folder. An embedded NUL would cut the path short in the system calls.
  if (file.empty() || file == "." || file == ".." || file.find('\0') != std::string::npos ||
      file.size() > 240) {
    return std::unexpected(
        Error{ErrorKind::invalid_argument, "invalid shared-memory name " + posix::quoted(name), 0});
  }
  std::string path = shared_memory_folder();
  if (!path.ends_with('/')) path += '/';
  path += file;
  return path;
}

// Maps the object's whole length, not just `min_size`, which is a lower bound.
Result<SharedMemory> open_readonly(std::string_view name, std::size_t min_size) {
  auto path = shared_memory_path(name);
  if (!path) return std::unexpected(path.error());
  auto object = posix::open_own_object(*path, posix::ObjectOpen::read_only,
                                       "shared memory " + posix::quoted(name));
  if (!object) return std::unexpected(object.error());
  // Checked before mapping: touching bytes past the end of a short object would raise SIGBUS.
  const std::size_t size = object->size;
  // Zero is refused even when `min_size` is 0, because mmap rejects an empty length.
  if (size == 0 || size < min_size) {
    return std::unexpected(Error{ErrorKind::too_small,
                                 "shared memory " + posix::quoted(name) + " is " +
                                     std::to_string(size) + " bytes, smaller than the " +
                                     std::to_string(min_size) + " bytes needed",
                                 0});
  }
  auto view = map_guarded(object->fd.get(), size, false, name);
  if (!view) return std::unexpected(view.error());
  (void)object->fd.release();
  return view;
}

// Gives a writable view of exactly `size` bytes, whether the object is new or was there before.
Result<CreatedSharedMemory> create_or_open(std::string_view name, std::size_t size) {
  if (size == 0) {
    return std::unexpected(Error{ErrorKind::invalid_argument,
                                 "shared memory " + posix::quoted(name) + " needs a size above 0",
                                 0});
  }
  auto path = shared_memory_path(name);
  if (!path) return std::unexpected(path.error());
  auto object = posix::open_own_object(*path, posix::ObjectOpen::create,
                                       "shared memory " + posix::quoted(name));
  if (!object) return std::unexpected(object.error());
  const int fd = object->fd.get();
  // An existing 8192-byte object opened with size 4096 keeps its length and only its first 4096
  // bytes are mapped. In the other direction, the bytes that ftruncate adds read as zero.
  if (object->size < size) {
    // Growing only: readers of a longer object keep their bytes.
    if (posix::retry_eintr([&] { return ::ftruncate(fd, static_cast<off_t>(size)); }) != 0) {
      return std::unexpected(
          posix::os_error("cannot size shared memory " + posix::quoted(name), errno));
    }
  }
  auto view = map_guarded(fd, size, true, name);
  if (!view) return std::unexpected(view.error());
  (void)object->fd.release();
  // The second value is true when the object already existed, so its contents may come from
  // someone else.
  return CreatedSharedMemory{std::move(*view), !object->created};
}

// The requested size is returned as is, without rounding up to whole pages.
std::size_t visible_shared_memory_size(std::size_t size) { return size; }

Result<void> remove_shared_memory(std::string_view name) {
  auto path = shared_memory_path(name);
  if (!path) return std::unexpected(path.error());
  // A name that is already gone counts as success. Unlinking removes only the name: views that are
  // open keep their memory until they are reset.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(
        posix::os_error("cannot remove shared memory " + posix::quoted(name), errno));
  }
  return {};
}

}  // namespace platform
