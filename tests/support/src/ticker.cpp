/*
 * Runs a callback on its own thread at a fixed period until it returns false or a stop is
 * requested, and keeps a count of ticks that other threads can read.
 */
#include "test_kit/ticker.hpp"

#include <condition_variable>
#include <mutex>

namespace test_kit {

Ticker::Ticker(std::chrono::nanoseconds period, Tick tick)
    : period_(period), tick_(std::move(tick)) {
  thread_ = std::jthread([this](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    for (std::uint64_t n = 1; !stop.stop_requested(); ++n) {
      // The first tick runs at once. A tick that returns false ends the thread and is not counted.
      if (!tick_(n, std::chrono::steady_clock::now() - start)) break;
      ticks_.store(n);
      // Counting from the previous deadline, not from now, keeps slow ticks from shifting the
      // schedule; an overdue deadline makes the next tick follow at once.
      next += period_;
      std::unique_lock lock(m);
      // Wakes early on stop, so destruction never waits out a long period.
      cv.wait_until(lock, stop, next, [] { return false; });
    }
  });
}

// The rate must be above zero; hz(4) gives 250,000,000 ns.
std::chrono::nanoseconds Ticker::hz(double rate) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(1.0 / rate));
}

void Ticker::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

std::uint64_t Ticker::ticks() const { return ticks_.load(); }

}  // namespace test_kit
