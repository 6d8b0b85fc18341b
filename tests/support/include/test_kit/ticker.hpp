#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace test_kit {

// Calls `tick` at a fixed rate on its own thread, as a game's update loop does, until destroyed
// or stopped. Ticks are scheduled on absolute times, so a slow tick does not shift the rest.
// `tick` receives the tick number (from 1) and the time since the start; returning false ends it.
class Ticker {
 public:
  using Tick = std::function<bool(std::uint64_t tick, std::chrono::duration<double> elapsed)>;

  Ticker(std::chrono::nanoseconds period, Tick tick);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker() { stop(); }

  static std::chrono::nanoseconds hz(double rate);

  void stop();
  std::uint64_t ticks() const;

 private:
  std::chrono::nanoseconds period_;
  Tick tick_;
  std::atomic<std::uint64_t> ticks_{0};
  std::jthread thread_;
};

}  // namespace test_kit
