// The loop a kit game's program runs while its game publishes: a line per completed lap, until it
// is told to stop, its time is up or its laps are done.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <thread>
#include <utility>

namespace test_kit {

// When a game's program ends by itself.
struct ProgramEnd {
  std::int32_t laps = 0;  // with `quit_when_done`, once this many laps are completed (0: never)
  bool quit_when_done = false;
  double quit_after_s = 0.0;  // this long after "ready" (0: never)
};

// Prints "ready", then "lap <number> <time>" for each lap `completed()` lists (`time_of` gives the
// time it prints), until `stop` is set or `end` has come. `each_pass` is given the number of laps
// completed on every pass, before the end is looked at.
template <class Completed, class TimeOf, class Pass>
void report_laps_until_end(const std::atomic<bool>& stop, const ProgramEnd& end,
                           Completed completed, TimeOf time_of, Pass each_pass) {
  std::cout << "ready" << std::endl;
  const auto started = std::chrono::steady_clock::now();
  std::size_t reported = 0;
  while (!stop.load()) {
    const auto laps = completed();
    for (; reported < laps.size(); ++reported) {
      std::cout << "lap " << laps[reported].lap << " " << time_of(laps[reported]) << std::endl;
    }
    each_pass(laps.size());
    if (end.quit_when_done && end.laps > 0 && static_cast<std::int32_t>(laps.size()) >= end.laps) {
      break;
    }
    if (end.quit_after_s > 0 && std::chrono::steady_clock::now() - started >=
                                    std::chrono::duration<double>(end.quit_after_s)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The same with nothing to do on each pass.
template <class Completed, class TimeOf>
void report_laps_until_end(const std::atomic<bool>& stop, const ProgramEnd& end,
                           Completed completed, TimeOf time_of) {
  report_laps_until_end(stop, end, std::move(completed), std::move(time_of), [](std::size_t) {});
}

}  // namespace test_kit
