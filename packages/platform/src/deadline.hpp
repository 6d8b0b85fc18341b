#pragma once

#include <algorithm>
#include <chrono>
#include <climits>

namespace platform::detail {

// Longest wait honoured; anything longer (e.g. milliseconds::max() for "no limit") is capped so
// that adding it to the clock cannot overflow.
inline constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(24 * 365 * 10);

inline std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  return std::chrono::steady_clock::now() +
         std::clamp(timeout, std::chrono::milliseconds::zero(), kLongestWait);
}

// Milliseconds left until `deadline`, as poll() takes them (0 when past).
inline int poll_millis(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

}  // namespace platform::detail
