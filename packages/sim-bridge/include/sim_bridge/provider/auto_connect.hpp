// The background task that repeats the auto-connect pass until a simulator is connected.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>

#include "sim_bridge/provider/provider.hpp"

namespace sim_bridge {

struct AutoConnectTaskOptions {
  std::chrono::steady_clock::duration period = std::chrono::seconds(2);
  // Waits `period`; false ends the task (the runtime is stopping). Empty: an Asio timer on the
  // task's executor.
  std::function<asio::awaitable<bool>(std::chrono::steady_clock::duration)> sleep;
};

// Runs passes with kAutoDetectSimulators under the provider's write lock, releasing it before
// each sleep, and ends after the first connected result. Returns the number of passes made.
asio::awaitable<std::uint32_t> auto_connect_task(Locked<SimProvider> provider,
                                                 AutoConnectTaskOptions options = {});

// The waiting lines are INFO on the first attempt and every 15th, DEBUG otherwise.
bool waiting_line_is_info(std::uint32_t attempt);
// attempt + 1, saturating at the largest 32-bit value.
std::uint32_t next_attempt(std::uint32_t attempt);

}  // namespace sim_bridge
