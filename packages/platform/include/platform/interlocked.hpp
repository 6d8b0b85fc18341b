#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/error.hpp"
#include "platform/shared_memory.hpp"

namespace platform {

// A 32-bit word inside a writable view, changed only by full-barrier atomic operations, as the
// games' own lock words are. The view must outlive the word.
class InterlockedWord {
 public:
  explicit InterlockedWord(std::int32_t* word) : word_(word) {}

  // Stores `desired` when the word equals `expected`; returns the value found (like the Win32
  // call), so success is `result == expected`.
  std::int32_t compare_exchange(std::int32_t expected, std::int32_t desired);
  std::int32_t increment();  // returns the new value
  std::int32_t decrement();  // returns the new value
  std::int32_t load() const;
  void store(std::int32_t value);

 private:
  std::int32_t* word_;
};

// The word at `offset` of a writable view; `invalid_argument` when the view is read-only, the
// offset is not 4-aligned or the word does not fit.
Result<InterlockedWord> interlocked_word(const SharedMemory& view, std::size_t offset);

// An atomic read of a 32-bit word of any view (read-only ones included); `offset` must be
// 4-aligned and inside the view, else 0.
std::int32_t load_word(const SharedMemory& view, std::size_t offset);

// One processor spin-wait hint (x86 `pause`, ARM `yield`).
void yield_processor();
// Gives the rest of the time slice to another thread.
void yield_thread();

}  // namespace platform
