// Clocks and sleeps that tests can drive by hand, and the time texts the system writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace support::time {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using SteadyTime = std::chrono::steady_clock::time_point;
using Nanos = std::chrono::nanoseconds;

// Wall-clock time (UTC).
class SystemClock {
 public:
  virtual ~SystemClock() = default;
  virtual SystemTime now() const = 0;
};

// Monotonic time, for deadlines and intervals.
class SteadyClock {
 public:
  virtual ~SteadyClock() = default;
  virtual SteadyTime now() const = 0;
};

// Waiting. Production code sleeps through this so that tests can skip the wait.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(Nanos d) = 0;
};

class RealSystemClock final : public SystemClock {
 public:
  SystemTime now() const override;
};
class RealSteadyClock final : public SteadyClock {
 public:
  SteadyTime now() const override;
};
class RealSleeper final : public Sleeper {
 public:
  void sleep_for(Nanos d) override;
};

// Process-wide real instances.
SystemClock& real_system_clock();
SteadyClock& real_steady_clock();
Sleeper& real_sleeper();

// Test clocks: time moves only when told to. Thread-safe.
class ManualSystemClock final : public SystemClock {
 public:
  explicit ManualSystemClock(SystemTime start = SystemTime{}) : now_(start) {}
  SystemTime now() const override;
  void set(SystemTime t);
  void advance(Nanos d);

 private:
  mutable std::mutex m_;
  SystemTime now_;
};

class ManualSteadyClock final : public SteadyClock {
 public:
  explicit ManualSteadyClock(SteadyTime start = SteadyTime{}) : now_(start) {}
  SteadyTime now() const override;
  void advance(Nanos d);

 private:
  mutable std::mutex m_;
  SteadyTime now_;
};

// A sleeper that returns at once, advancing the given clocks (either may be null) by the asked
// duration and recording every request.
class ManualSleeper final : public Sleeper {
 public:
  explicit ManualSleeper(ManualSteadyClock* steady = nullptr, ManualSystemClock* system = nullptr)
      : steady_(steady), system_(system) {}
  void sleep_for(Nanos d) override;
  std::vector<Nanos> requests() const;
  Nanos total() const;

 private:
  ManualSteadyClock* steady_;
  ManualSystemClock* system_;
  mutable std::mutex m_;
  std::vector<Nanos> requests_;
};

// RFC 3339 in UTC: "2026-12-14T18:12:03+00:00", with a point and 3, 6 or 9 fraction digits only
// when the fraction is not zero (the fewest of those that show it exactly).
std::string format_rfc3339(SystemTime t);
// As above but always with 6 fraction digits and "Z" (console log lines).
std::string format_rfc3339_micros_z(SystemTime t);
// SQLite's CURRENT_TIMESTAMP form: "2026-12-14 18:12:03" (UTC).
std::string format_sql_timestamp(SystemTime t);

// Parses RFC 3339 ("T", "t" or a blank between date and time; any number of fraction digits;
// "Z", "z" or ±HH:MM offset) into UTC. Errors: "premature end of input", "input contains invalid
// characters", "input is out of range", "trailing input".
std::expected<SystemTime, std::string> parse_rfc3339(std::string_view text);
// Parses "YYYY-MM-DD HH:MM:SS" as UTC.
std::expected<SystemTime, std::string> parse_sql_timestamp(std::string_view text);

std::int64_t unix_seconds(SystemTime t);  // floor
std::int64_t unix_millis(SystemTime t);   // floor
SystemTime from_unix_seconds(std::int64_t s);
SystemTime from_unix_millis(std::int64_t ms);

}  // namespace support::time
