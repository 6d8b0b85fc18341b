/*
 * Turns a list of laps into short findings, each with a title, a text and a severity. Valid laps
 * with a time feed the statistics, while invalid ones are only counted. Consistency needs three
 * timed laps and the trend four, so short sessions give fewer items.
 */
#include "pacefold/insights/lap_insights.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

namespace pacefold {

namespace {

constexpr std::string_view kEmDash = "\xE2\x80\x94";

// Fixed decimals, correctly rounded from the exact binary value (ties to even); the special
// values read as the viewer has always shown them.
std::string fixed(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return fmt::format("{:.{}f}", v, decimals);
}

// The values must not be empty, or this divides zero by zero. compute_lap_insights() returns early
// without times, and splits them only from four laps on.
double mean_of(std::span<const double> values) {
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

}  // namespace

std::string format_lap_time(double seconds) {
  constexpr double kMaxMinutes = 4294967295.0;
  // Negative and non-finite times have no minutes form and stay plain seconds: -1.5 gives
  // "-1.500".
  if (!std::isfinite(seconds) || seconds < 0.0) return fixed(seconds, 3);
  if (seconds >= (kMaxMinutes + 1.0) * 60.0) {
    // Beyond the minute counter: the rest stays in the seconds.
    return fmt::format("{}:{:06.3f}", static_cast<std::uint32_t>(kMaxMinutes),
                       seconds - kMaxMinutes * 60.0);
  }
  // Round the whole time first so that a carry reaches the minutes (119.9996 is 2:00.000, and
  // 59.9996 is 1:00.000).
  std::string text = fmt::format("{:.3f}", seconds);
  // Reading the digits and skipping the point turns the rounded text into whole milliseconds:
  // "83.457" becomes 83457, which prints as "1:23.457". The limit above keeps the number far
  // inside 64 bits.
  std::uint64_t millis = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') millis = millis * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (millis < 60000) return text;
  const std::uint64_t rest = millis % 60000;
  return fmt::format("{}:{:02}.{:03}", millis / 60000, rest / 1000, rest % 1000);
}

std::vector<InsightItem> compute_lap_insights(std::span<const activity_store::LapTime> laps) {
  std::vector<double> times;
  std::size_t invalid = 0;
  for (const auto& lap : laps) {
    // A valid lap without a time enters neither count, but it is still part of laps.size() below.
    if (!lap.isValid) {
      ++invalid;
    } else if (lap.lapTime) {
      times.push_back(*lap.lapTime);
    }
  }
  if (times.empty()) return {{"No Data", "No valid laps with timing data", "info"}};

  const std::size_t n = times.size();
  // NaN stands for "none yet". NaN times are skipped, because one taken as the first best would
  // never compare as slower than a later lap.
  double best = std::numeric_limits<double>::quiet_NaN();
  double worst = best;
  for (double t : times) {
    if (std::isnan(t)) continue;
    if (std::isnan(best) || t < best) best = t;
    if (std::isnan(worst) || t > worst) worst = t;
  }
  const double mean = mean_of(times);

  std::vector<InsightItem> items;
  items.push_back({"Best Lap", format_lap_time(best), "good"});
  items.push_back({"Average", fmt::format("{} ({} valid laps)", format_lap_time(mean), n), "info"});

  if (n >= 3) {
    double squares = 0.0;
    for (double t : times) squares += (t - mean) * (t - mean);
    const double sigma = std::sqrt(squares / static_cast<double>(n));
    // Relative to the mean, so one set of limits serves short and long laps. Times of 90, 91 and
    // 92 give a sigma of 0.816 and 0.9%, which is "Good consistency".
    const double pct = sigma / mean * 100.0;
    std::string_view verdict = "Inconsistent \xE2\x80\x94 large variance between laps";
    std::string_view severity = "warn";
    if (pct < 0.5) {
      verdict = "Excellent consistency";
      severity = "good";
    } else if (pct < 1.0) {
      verdict = "Good consistency";
      severity = "good";
    } else if (pct < 2.0) {
      verdict = "Moderate consistency";
      severity = "info";
    }
    items.push_back({"Consistency",
                     fmt::format("\xC2\xB1{}s std dev ({}%) {} {}", fixed(sigma, 3), fixed(pct, 1),
                                 kEmDash, verdict),
                     std::string(severity)});
  }

  const double spread = worst - best;
  items.push_back({"Spread", fixed(spread, 3) + "s between best and worst",
                   spread < 1.0 ? "good" : (spread < 3.0 ? "info" : "warn")});

  if (n >= 4) {
    // With an odd count the middle lap falls in the second half: five laps split into two and
    // three. The laps must come in driving order for this to be a trend. For 92, 91, 90, 90, 90
    // the delta is 91.5 - 90 = 1.5, so "Improving".
    const std::size_t half = n / 2;
    const std::span<const double> all(times);
    const double delta = mean_of(all.first(half)) - mean_of(all.subspan(half));
    if (std::abs(delta) > 0.1) {
      const bool improving = delta > 0;
      items.push_back(
          {"Trend",
           fmt::format("{} {} {}s {} in second half", improving ? "Improving" : "Pace dropping off",
                       kEmDash, fixed(std::abs(delta), 3), improving ? "faster" : "slower"),
           improving ? "good" : "warn"});
    } else {
      items.push_back({"Trend", "Stable pace throughout session", "good"});
    }
  }

  if (invalid > 0) {
    // The share is of all laps given, and the unrounded value picks the severity: 19 of 47 shows
    // as 40% but is 40.4, so it warns.
    const double pct = static_cast<double>(invalid) / static_cast<double>(laps.size()) * 100.0;
    items.push_back(
        {"Track Limits",
         fmt::format("{} of {} laps invalid ({}%)", invalid, laps.size(), fixed(pct, 0)),
         pct > 40.0 ? "warn" : "info"});
  }
  return items;
}

}  // namespace pacefold
