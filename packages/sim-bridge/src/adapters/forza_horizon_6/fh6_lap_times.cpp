#include "fh6_lap_times.hpp"

#include <cmath>

namespace sim_bridge::fh6 {
namespace {

// Frames lost around the line and float rounding: the clock may stand this far ahead of the time.
constexpr float kClockSlack = 0.5f;

// A time no event of `race_time` seconds can hold.
bool believable(float time, float race_time) {
  if (!std::isfinite(time) || time <= 0.0f) return false;
  return !std::isfinite(race_time) || race_time <= 0.0f || time <= race_time + kClockSlack;
}

float or_none(float time, float race_time) { return believable(time, race_time) ? time : 0.0f; }

}  // namespace

void Fh6LapTimes::apply(Fh6Sample& s) {
  if (!s.long_form) return;
  const bool clock_known = std::isfinite(s.race_time) && s.race_time > 0.0f;
  s.best_lap = clock_known ? or_none(s.best_lap, s.race_time) : 0.0f;
  s.current_lap = clock_known ? or_none(s.current_lap, s.race_time) : 0.0f;
  float last = clock_known ? or_none(s.last_lap, s.race_time) : 0.0f;
  if (!seen_ || s.lap != lap_) {
    // The lap number moved: the time shown now is the finished lap's, which its own clock ran
    // up to. A new event (lap number back to 1) starts afresh.
    if (seen_ && s.lap > lap_ && lap_clock_ > 0.0f && last < lap_clock_ - kClockSlack) last = 0.0f;
    last_lap_ = last;
    lap_clock_ = 0.0f;
  }
  seen_ = true;
  lap_ = s.lap;
  s.last_lap = last_lap_;
  if (s.current_lap > lap_clock_) lap_clock_ = s.current_lap;
}

}  // namespace sim_bridge::fh6
