// Waiting in real time for what another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>

#include "support/sync.hpp"

namespace test_kit {

// How long the kit waits for something that normally comes within milliseconds: another process's
// answer, a thread's result. Only a failure ever waits this long, so it is sized for a two-core
// machine running sanitizer builds of every test at once, not for the usual case.
inline constexpr std::chrono::seconds kPatience{120};

// Asks `condition` every `poll` until it holds or `timeout` has passed, then once more: true as
// soon as it holds. Only for waits on real threads and processes; rules of time take a manual
// clock instead.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = kPatience,
                std::chrono::milliseconds poll = std::chrono::milliseconds(2));

// Takes what a broadcast receiver still holds until it reports its end: true when that end is
// Closed, false on any other error (nothing within `wait`, or items lost to lag).
template <class Receiver>
bool drains_to_closed(Receiver& rx, std::chrono::milliseconds wait = std::chrono::seconds(2)) {
  for (;;) {
    auto item = rx.recv_for(wait);
    if (!item) return item.error().kind == support::RecvError::Kind::Closed;
  }
}

}  // namespace test_kit
