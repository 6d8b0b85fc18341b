#include "answer_buffer.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace activity_store::plugin_detail {

namespace {
// Below this the 4 KiB pages are few and the hint is not worth a system call.
constexpr std::size_t kHugePageHintFrom = std::size_t{4} << 20;
}  // namespace

std::string answer_buffer(std::size_t bytes) {
  std::string out;
  out.reserve(bytes);
#if defined(MADV_HUGEPAGE)
  if (bytes >= kHugePageHintFrom) {
    // Only whole 2 MiB pages inside the buffer; a refusal leaves ordinary pages.
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (begin + out.capacity()) & ~(kHuge - 1);
    if (last > first) {
      (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
  }
#endif
  return out;
}

}  // namespace activity_store::plugin_detail
