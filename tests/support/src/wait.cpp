/*
 * Polls a condition until it holds or a timeout passes.
 */
#include "test_kit/wait.hpp"

#include <thread>

namespace test_kit {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(poll);
  }
  // One last look catches a condition that came true during the final sleep, and a zero timeout
  // still gets one check.
  return condition();
}

}  // namespace test_kit
