// Plain-language findings about a driver's pace over one session's laps: best lap, average,
// consistency, spread, trend and track-limit violations, each with a severity for colouring.
#pragma once

#include <activity_store/store/lap_time.hpp>
#include <span>
#include <string>
#include <vector>

namespace pacefold {

struct InsightItem {
  std::string label;     // "Best Lap", "Average", "Consistency", "Spread", "Trend", ...
  std::string value;     // ready to show
  std::string severity;  // "good", "info" or "warn"

  bool operator==(const InsightItem&) const = default;
};

// The laps in ascending lap number. Between three and six items, or the single "No Data" item.
std::vector<InsightItem> compute_lap_insights(std::span<const activity_store::LapTime> laps);

// "1:23.456" from 83.456, "59.123" below a minute, "-1.500" for negative times. The time is
// rounded to milliseconds before minutes are split off, so 119.9996 gives "2:00.000".
std::string format_lap_time(double seconds);

}  // namespace pacefold
