// Waiting in real time for what another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>

namespace test_kit {

// Asks `condition` every `poll` until it holds or `timeout` has passed, then once more: true as
// soon as it holds. Only for waits on real threads and processes; rules of time take a manual
// clock instead.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(5),
                std::chrono::milliseconds poll = std::chrono::milliseconds(2));

}  // namespace test_kit
