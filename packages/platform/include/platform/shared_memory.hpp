#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform {

// A mapped view of a named shared-memory object. Move-only; unmapping and closing happen on
// destruction. Views from `open_readonly` are read-only: `writable_data()` is null for them.
// Touching a view never faults, even when another process cuts the object short while it is
// mapped (POSIX files can shrink; Windows sections cannot): the view's bytes then read as zeros,
// writes go nowhere, and `lost()` turns true. Callers check `lost()` after a touch.
class SharedMemory {
 public:
  SharedMemory() = default;
  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  ~SharedMemory();

  const std::byte* data() const { return data_; }
  std::byte* writable_data() const { return writable_ ? data_ : nullptr; }
  std::size_t size() const { return size_; }
  bool writable() const { return writable_; }
  bool valid() const { return data_ != nullptr; }
  std::span<const std::byte> bytes() const { return {data_, size_}; }
  std::span<std::byte> writable_bytes() const {
    return writable_ ? std::span<std::byte>{data_, size_} : std::span<std::byte>{};
  }

  // Unmaps and closes now; the view becomes empty.
  void reset();

  // True once a touch of the view found the object cut short under it: what was read since may
  // be zeros, what was written is gone. The object is lost to this view for good.
  bool lost() const;

  // True when `name` now stands for another object than the one mapped here (its publisher
  // removed it and made a new one, as a game that restarted does); false while it is the same
  // object or while nothing stands under the name.
  bool replaced(std::string_view name) const;

  // The object's length now. Its owner can cut it short after it was mapped.
  Result<std::size_t> current_size() const;

  // Copies `out.size()` bytes from `offset` through the object itself rather than the mapping,
  // so an object cut short after it was mapped gives `closed` instead of a fault.
  Result<void> read(std::size_t offset, std::span<std::byte> out) const;

  // Backend use only.
  SharedMemory(std::byte* data, std::size_t size, bool writable, std::intptr_t handle,
               std::int32_t guard = -1);

 private:
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  bool writable_ = false;
  std::intptr_t handle_ = -1;
  std::int32_t guard_ = -1;  // POSIX: the fault guard of the mapping
};

// Opens an existing object read-only and maps all of it. Fails with `not_found` when absent, with
// `access_denied` ("... is not available") when it is not a regular file of this user (another
// user's object, a FIFO or device placed under the name), and with `too_small` when it is shorter
// than `min_size` (so a short object never faults a reader). Its length is the one
// `visible_shared_memory_size` gives.
Result<SharedMemory> open_readonly(std::string_view name, std::size_t min_size = 0);

struct CreatedSharedMemory {
  SharedMemory view;     // read-write, `size` bytes
  bool existed = false;  // true when the object was there before this call
};

// Creates the object, or opens it when it exists (growing a shorter one to `size`, never
// shrinking). New objects are zero-filled. An existing object must be a regular file of this user.
Result<CreatedSharedMemory> create_or_open(std::string_view name, std::size_t size);

// The length a reader sees of an object its publisher made `size` bytes long. POSIX: `size`, the
// object being a file. Windows: `size` rounded up to whole pages, since a section is made of
// pages (the paging file's are zero-filled) and nothing tells a reader how many of its bytes the
// publisher asked for; the bytes past them read as zeros and never fault.
std::size_t visible_shared_memory_size(std::size_t size);

// Removes the name so later opens fail; views already mapped stay valid. Missing is not an error.
Result<void> remove_shared_memory(std::string_view name);

// Where a name lives on this system. POSIX: a leading "Local\" or "Global\" is dropped, any other
// '/' or '\' becomes '_', and the file sits in the shared-memory folder: $PACEFOLD_SHM_DIR when
// set (tests), else /dev/shm. An empty name (or one that maps to "." or "..") is rejected.
Result<std::string> shared_memory_path(std::string_view name);

// The folder name-mapped objects live in (see above).
std::string shared_memory_folder();

}  // namespace platform
