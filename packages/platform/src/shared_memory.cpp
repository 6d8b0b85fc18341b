// What every backend's views share: construction and moves (each backend unmaps in reset()).
#include "platform/shared_memory.hpp"

#include <utility>

namespace platform {

SharedMemory::SharedMemory(std::byte* data, std::size_t size, bool writable, std::intptr_t handle,
                           std::int32_t guard)
    : data_(data), size_(size), writable_(writable), handle_(handle), guard_(guard) {}

// The source is left with the empty values (null, 0, false, -1, -1), so the view has one owner and
// the source's destructor finds none of it to release.
SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      writable_(std::exchange(other.writable_, false)),
      handle_(std::exchange(other.handle_, -1)),
      guard_(std::exchange(other.guard_, -1)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    // The old view goes first, while the members still describe it. A self-move must not get here,
    // as it would release the view being kept.
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    writable_ = std::exchange(other.writable_, false);
    handle_ = std::exchange(other.handle_, -1);
    guard_ = std::exchange(other.guard_, -1);
  }
  return *this;
}

SharedMemory::~SharedMemory() { reset(); }

}  // namespace platform
