// The capture tool's entry: parse the command line, prepare the output folder, run the capture on
// an asynchronous runtime, and turn the outcome into the exit code and the error line.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <ostream>
#include <string>
#include <vector>

#include "pacefold/pitgrab/capture_error.hpp"

namespace pacefold::pitgrab {

enum class RunEnd {
  captured,      // the clean lap was written
  usage_printed  // "-h"/"--help"
};

// Threads of the tool's runtime. The calling thread alone drives the run, its timers and the
// adapter's monitor: a timer that fires then wakes that one thread, where a pool would also wake
// a second thread to take over the reactor after every pause.
inline constexpr int kRuntimeThreads = 1;

// One whole run with the real game, clock and process list; progress goes to `out`.
asio::awaitable<std::expected<RunEnd, CaptureError>> pitgrab_main(std::vector<std::string> args,
                                                                  std::ostream& out);

// Builds the runtime, runs pitgrab_main to its end; 0 on success or help, 1 after printing
// "Error: <debug form>" on `err`.
int pitgrab_entry(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace pacefold::pitgrab
