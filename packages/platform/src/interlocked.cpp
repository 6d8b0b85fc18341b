/*
 * Sequentially consistent atomic operations on 32-bit words inside a shared memory view, plus two
 * hints for spin loops. interlocked_word checks once that the view is writable and that the offset
 * is aligned and in range; the InterlockedWord it returns then works on a bare pointer without
 * further checks, so the mapping must outlive it. load_word serves read-only views too and repeats
 * the range check on each call.
 */
#include "platform/interlocked.hpp"

#include <atomic>
#include <thread>

namespace platform {

std::int32_t InterlockedWord::compare_exchange(std::int32_t expected, std::int32_t desired) {
  std::atomic_ref<std::int32_t>(*word_).compare_exchange_strong(expected, desired,
                                                                std::memory_order_seq_cst);
  return expected;  // on failure compare_exchange wrote the value it found here
}

std::int32_t InterlockedWord::increment() {
  // fetch_add returns the old value, so the 1 is added again: a word holding 4 becomes 5 and 5 is
  // returned.
  return std::atomic_ref<std::int32_t>(*word_).fetch_add(1, std::memory_order_seq_cst) + 1;
}

std::int32_t InterlockedWord::decrement() {
  return std::atomic_ref<std::int32_t>(*word_).fetch_sub(1, std::memory_order_seq_cst) - 1;
}

std::int32_t InterlockedWord::load() const {
  return std::atomic_ref<std::int32_t>(*word_).load(std::memory_order_seq_cst);
}

void InterlockedWord::store(std::int32_t value) {
  std::atomic_ref<std::int32_t>(*word_).store(value, std::memory_order_seq_cst);
}

Result<InterlockedWord> interlocked_word(const SharedMemory& view, std::size_t offset) {
  if (!view.writable()) {
    return std::unexpected(
        Error{ErrorKind::invalid_argument, "interlocked word needs a writable view", 0});
  }
  // Testing offset > size first keeps the unsigned subtraction from wrapping. In a 16-byte view
  // offset 12 leaves 4 bytes and fits, while 16 leaves 0 and is refused.
  if (offset % alignof(std::int32_t) != 0 || offset > view.size() ||
      view.size() - offset < sizeof(std::int32_t)) {
    return std::unexpected(Error{ErrorKind::invalid_argument,
                                 "interlocked word at offset " + std::to_string(offset) +
                                     " does not fit a view of " + std::to_string(view.size()) +
                                     " bytes",
                                 0});
  }
  return InterlockedWord(reinterpret_cast<std::int32_t*>(view.writable_data() + offset));
}

std::int32_t load_word(const SharedMemory& view, std::size_t offset) {
  if (offset % alignof(std::int32_t) != 0 || offset > view.size() ||
      view.size() - offset < sizeof(std::int32_t)) {
    // The caller cannot tell this 0 from a word that holds 0.
    return 0;
  }
  // A read-only mapping cannot go through atomic_ref (it needs a mutable object); the builtin
  // performs the same aligned atomic load.
  return __atomic_load_n(reinterpret_cast<const std::int32_t*>(view.data() + offset),
                         __ATOMIC_SEQ_CST);
}

void yield_processor() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

void yield_thread() { std::this_thread::yield(); }

}  // namespace platform
