// Named shared memory as files in the shared-memory folder (tmpfs /dev/shm by default), where
// Linux bridges for games under Wine publish the games' mappings.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "platform/shared_memory.hpp"
#include "posix/system_error.hpp"

namespace platform {

namespace {

constexpr const char* kShmFolderVariable = "PACEFOLD_SHM_DIR";

void unmap(std::byte* data, std::size_t size) {
  if (data != nullptr) ::munmap(data, size);
}

std::string quoted(std::string_view name) {
  std::string q = "\"";
  q += name;
  q += '"';
  return q;
}

// The size of the object behind `fd`, which must be a regular file: a folder or device placed
// under the name is refused rather than mapped.
Result<std::size_t> regular_object_size(int fd, std::string_view name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(posix::os_error("cannot inspect shared memory " + quoted(name), errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(Error{ErrorKind::invalid_argument,
                                 "shared memory " + quoted(name) + " is not a regular object", 0});
  }
  return static_cast<std::size_t>(st.st_size);
}

}  // namespace

SharedMemory::SharedMemory(std::byte* data, std::size_t size, bool writable, std::intptr_t handle)
    : data_(data), size_(size), writable_(writable), handle_(handle) {}

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      writable_(std::exchange(other.writable_, false)),
      handle_(std::exchange(other.handle_, -1)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    writable_ = std::exchange(other.writable_, false);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

SharedMemory::~SharedMemory() { reset(); }

void SharedMemory::reset() {
  unmap(data_, size_);
  // The mapping keeps the object alive on POSIX, so the descriptor is closed right after mmap
  // and `handle_` stays -1; it is there for backends whose handle must outlive the view.
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  data_ = nullptr;
  size_ = 0;
  writable_ = false;
  handle_ = -1;
}

std::string shared_memory_folder() {
  const char* value = std::getenv(kShmFolderVariable);
  if (value != nullptr && value[0] != '\0') return value;
  return "/dev/shm";
}

Result<std::string> shared_memory_path(std::string_view name) {
  for (std::string_view prefix : {std::string_view("Local\\"), std::string_view("Global\\")}) {
    if (name.starts_with(prefix)) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  std::string file(name);
  for (char& c : file) {
    if (c == '/' || c == '\\') c = '_';
  }
  if (file.empty() || file == "." || file == ".." || file.find('\0') != std::string::npos ||
      file.size() > 240) {
    return std::unexpected(
        Error{ErrorKind::invalid_argument, "invalid shared-memory name " + quoted(name), 0});
  }
  std::string path = shared_memory_folder();
  if (!path.ends_with('/')) path += '/';
  path += file;
  return path;
}

Result<SharedMemory> open_readonly(std::string_view name, std::size_t min_size) {
  auto path = shared_memory_path(name);
  if (!path) return std::unexpected(path.error());
  posix::UniqueFd fd(
      posix::retry_eintr([&] { return ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }));
  if (!fd) {
    int err = errno;
    if (err == ENOENT) {
      return std::unexpected(
          Error{ErrorKind::not_found, "shared memory " + quoted(name) + " does not exist", err});
    }
    return std::unexpected(posix::os_error("cannot open shared memory " + quoted(name), err));
  }
  auto object_size = regular_object_size(fd.get(), name);
  if (!object_size) return std::unexpected(object_size.error());
  // Checked before mapping: touching bytes past the end of a short object would raise SIGBUS.
  const std::size_t size = *object_size;
  if (size == 0 || size < min_size) {
    return std::unexpected(Error{ErrorKind::too_small,
                                 "shared memory " + quoted(name) + " is " + std::to_string(size) +
                                     " bytes, smaller than the " + std::to_string(min_size) +
                                     " bytes needed",
                                 0});
  }
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (data == MAP_FAILED) {
    return std::unexpected(posix::os_error("cannot map shared memory " + quoted(name), errno));
  }
  return SharedMemory(static_cast<std::byte*>(data), size, false, -1);
}

Result<CreatedSharedMemory> create_or_open(std::string_view name, std::size_t size) {
  if (size == 0) {
    return std::unexpected(Error{ErrorKind::invalid_argument,
                                 "shared memory " + quoted(name) + " needs a size above 0", 0});
  }
  auto path = shared_memory_path(name);
  if (!path) return std::unexpected(path.error());

  bool existed = false;
  posix::UniqueFd fd;
  // Create exclusively first so the caller learns whether the object was already there; a
  // concurrent remove between the two opens is retried.
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    int created = posix::retry_eintr([&] {
      return ::open(path->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    });
    if (created >= 0) {
      fd = posix::UniqueFd(created);
      existed = false;
      break;
    }
    if (errno != EEXIST) {
      return std::unexpected(posix::os_error("cannot create shared memory " + quoted(name), errno));
    }
    int opened =
        posix::retry_eintr([&] { return ::open(path->c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW); });
    if (opened >= 0) {
      fd = posix::UniqueFd(opened);
      existed = true;
      break;
    }
    if (errno != ENOENT) {
      return std::unexpected(posix::os_error("cannot open shared memory " + quoted(name), errno));
    }
  }
  if (!fd) {
    return std::unexpected(Error{
        ErrorKind::io, "cannot create shared memory " + quoted(name) + ": keeps vanishing", 0});
  }
  auto object_size = regular_object_size(fd.get(), name);
  if (!object_size) return std::unexpected(object_size.error());
  if (*object_size < size) {
    // Growing only: readers of a longer object keep their bytes.
    if (posix::retry_eintr([&] { return ::ftruncate(fd.get(), static_cast<off_t>(size)); }) != 0) {
      return std::unexpected(posix::os_error("cannot size shared memory " + quoted(name), errno));
    }
  }
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (data == MAP_FAILED) {
    return std::unexpected(posix::os_error("cannot map shared memory " + quoted(name), errno));
  }
  return CreatedSharedMemory{SharedMemory(static_cast<std::byte*>(data), size, true, -1), existed};
}

Result<void> remove_shared_memory(std::string_view name) {
  auto path = shared_memory_path(name);
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(posix::os_error("cannot remove shared memory " + quoted(name), errno));
  }
  return {};
}

}  // namespace platform
