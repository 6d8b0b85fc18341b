// Frames a capture did not see: a game that numbers its frames shows, on the next frame the
// capture copies, how many came and went in between.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim_bridge {

class FrameGaps {
 public:
  // `game` names the game in the log line, `target` is the adapter's log target.
  FrameGaps(std::string game, std::string_view target);

  // The frames missed before the frame numbered `count`; 0 for the first one, for a counter
  // that did not move or went back, and for a jump so large that the counter started again.
  // Missed frames are logged, at most once per ten seconds with their count.
  std::uint32_t step(std::uint64_t count);
  // Forgets the last number (a new connection, a counter known to start again).
  void reset() { last_.reset(); }
  std::uint64_t total() const { return total_; }

 private:
  std::string game_;
  std::string target_;
  std::optional<std::uint64_t> last_;
  std::uint64_t total_ = 0;
  std::uint64_t unlogged_ = 0;
  std::optional<std::chrono::steady_clock::time_point> logged_at_;
};

}  // namespace sim_bridge
