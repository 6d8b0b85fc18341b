#include "fh6_lap_times.hpp"

#include <cmath>

namespace sim_bridge::fh6 {
namespace {

// Frames lost around the line and float rounding: the clock may stand this far ahead of the time.
constexpr float kClockSlack = 0.5f;

// The longest race clock believed: no event runs for a day.
constexpr float kMaxRaceClock = 86400.0f;
// A finished lap takes at least this long: the smallest floats a broken sender writes are no lap.
constexpr float kMinLapTime = 0.1f;
// How far the wall clock may lag the game's between two datagrams.
constexpr double kWallSlack = 2.0;

// A time no event of `race_time` seconds, running for `wall` seconds, can hold.
bool believable(float time, float race_time, double wall) {
  if (!std::isfinite(time) || time <= 0.0f) return false;
  return time <= race_time + kClockSlack && static_cast<double>(time) <= wall + kWallSlack;
}

float or_none(float time, float race_time, double wall) {
  return believable(time, race_time, wall) ? time : 0.0f;
}

// A finished lap's time: believable, and not one of the tiny floats a broken sender writes.
float lap_or_none(float time, float race_time, double wall) {
  return time > kMinLapTime ? or_none(time, race_time, wall) : 0.0f;
}

}  // namespace

void Fh6LapTimes::apply(Fh6Sample& s, std::uint64_t now_ms) {
  if (!s.long_form) return;
  const bool clock_known =
      std::isfinite(s.race_time) && s.race_time > 0.0f && s.race_time <= kMaxRaceClock;
  if (!clock_known) s.race_time = 0.0f;
  // A new event (or the first one heard) starts its wall time now.
  if (!seen_ || s.lap < lap_) event_start_ms_ = now_ms;
  const double wall =
      now_ms > event_start_ms_ ? static_cast<double>(now_ms - event_start_ms_) / 1000.0 : 0.0;
  s.best_lap = clock_known ? lap_or_none(s.best_lap, s.race_time, wall) : 0.0f;
  s.current_lap = clock_known ? or_none(s.current_lap, s.race_time, wall) : 0.0f;
  float last = clock_known ? lap_or_none(s.last_lap, s.race_time, wall) : 0.0f;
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
