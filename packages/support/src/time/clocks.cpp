/*
 * Supplies clocks and sleepers in two forms: real ones over std::chrono and the current thread,
 * and manual ones whose time moves only when told. The real_ functions hand out one shared
 * instance each, built on first use. A manual sleep returns without waiting, after logging the
 * request and advancing the attached clocks.
 */
#include <thread>

#include "support/time.hpp"

namespace support::time {

SystemTime RealSystemClock::now() const {
  return std::chrono::time_point_cast<Nanos>(std::chrono::system_clock::now());
}
SteadyTime RealSteadyClock::now() const { return std::chrono::steady_clock::now(); }
void RealSleeper::sleep_for(Nanos d) {
  if (d > Nanos::zero()) std::this_thread::sleep_for(d);
}

SystemClock& real_system_clock() {
  static RealSystemClock c;
  return c;
}
SteadyClock& real_steady_clock() {
  static RealSteadyClock c;
  return c;
}
Sleeper& real_sleeper() {
  static RealSleeper s;
  return s;
}

SystemTime ManualSystemClock::now() const {
  std::lock_guard l(m_);
  return now_;
}
void ManualSystemClock::set(SystemTime t) {
  std::lock_guard l(m_);
  now_ = t;
}
void ManualSystemClock::advance(Nanos d) {
  std::lock_guard l(m_);
  now_ += d;
}

SteadyTime ManualSteadyClock::now() const {
  std::lock_guard l(m_);
  return now_;
}
void ManualSteadyClock::advance(Nanos d) {
  std::lock_guard l(m_);
  now_ += d;
}

void ManualSleeper::sleep_for(Nanos d) {
  {
    std::lock_guard l(m_);
    requests_.push_back(d);
  }
  // Zero and negative requests are logged but move no clock, matching total(). The log's lock is
  // already released here, before the clocks take their own.
  if (d <= Nanos::zero()) return;
  if (steady_ != nullptr) steady_->advance(d);
  if (system_ != nullptr) system_->advance(d);
}

std::vector<Nanos> ManualSleeper::requests() const {
  std::lock_guard l(m_);
  return requests_;
}

Nanos ManualSleeper::total() const {
  std::lock_guard l(m_);
  Nanos sum{0};
  for (auto d : requests_) {
    if (d > Nanos::zero()) sum += d;
  }
  return sum;
}

}  // namespace support::time
