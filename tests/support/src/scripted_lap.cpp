/*
 * Turns elapsed time into a position on a lap driven at constant speed, and builds names that
 * differ between calls and between running processes.
 */
#include <atomic>
#include <cmath>
#include <string>

#include "platform/process.hpp"
#include "test_kit/shared_memory_publisher.hpp"

namespace test_kit {

LapPoint ScriptedLap::at(std::chrono::duration<double> since_start) const {
  LapPoint p;
  const double t = std::max(0.0, since_start.count());
  p.session_time_s = t;
  // Without a positive lap time and length only the session time is filled in; the divisions below
  // need both.
  if (lap_time_s_ <= 0.0 || track_length_m_ <= 0.0) return p;
  const double laps = t / lap_time_s_;
  // At 250 s with 100 s laps, `laps` is 2.5: lap 2, fraction 0.5, so 2500 m into a 5000 m track.
  p.lap = static_cast<std::int32_t>(std::floor(laps));
  p.lap_fraction = laps - std::floor(laps);
  p.lap_time_s = p.lap_fraction * lap_time_s_;
  p.lap_distance_m = p.lap_fraction * track_length_m_;
  p.speed_mps = track_length_m_ / lap_time_s_;
  return p;
}

std::string unique_name(std::string_view base) {
  static std::atomic<unsigned> counter{0};
  std::string name(base);
  name += "_pf";
  name += std::to_string(platform::current_pid());
  name += '_';
  name += std::to_string(counter.fetch_add(1));
  return name;
}

}  // namespace test_kit
