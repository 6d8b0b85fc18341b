// The lap-consistency findings: items, texts and the thresholds between severities.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <ostream>
#include <pacefold/insights/lap_insights.hpp>

namespace pacefold {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in InsightItem's own
// namespace; inside the unnamed one below it would not be found.
void PrintTo(const InsightItem& item, std::ostream* os) {
  *os << "{" << item.label << " | " << item.value << " | " << item.severity << "}";
}

namespace {

using activity_store::LapTime;

// Builds laps numbered from 1 in the order given. isValid keeps its default, which the tests count
// as valid: ThreeCloseLaps expects all three in its average.
std::vector<LapTime> laps(std::initializer_list<double> times) {
  std::vector<LapTime> out;
  int n = 1;
  for (double t : times) {
    LapTime l;
    l.lapNumber = n++;
    l.lapTime = t;
    out.push_back(l);
  }
  return out;
}

// Returns a copy of the first match, so callers may pass a temporary vector and keep the result
// after it is gone.
std::optional<InsightItem> find(const std::vector<InsightItem>& items, std::string_view label) {
  for (const auto& item : items) {
    if (item.label == label) return item;
  }
  return std::nullopt;
}

TEST(FormatLapTime, Texts) {
  struct Case {
    double seconds;
    const char* text;
  };
  // The time is rounded to milliseconds before it is split into minutes and seconds: 119.9996
  // becomes 120.000 and prints as 2:00.000, never 1:60.000. Minutes appear from 60 s upwards and
  // do not roll into hours, so 7322.5 = 122 * 60 + 2.5 gives 122:02.500.
  for (const Case& c : std::vector<Case>{{83.456, "1:23.456"},
                                         {65.2, "1:05.200"},
                                         {59.1234, "59.123"},
                                         {45.5, "45.500"},
                                         {125.0, "2:05.000"},
                                         {-1.5, "-1.500"},
                                         {0.0, "0.000"},
                                         {60.0, "1:00.000"},
                                         // Rounding carries into the minutes.
                                         {119.9996, "2:00.000"},
                                         {59.9996, "1:00.000"},
                                         {3599.9999, "60:00.000"},
                                         {119.9994, "1:59.999"},
                                         {7322.5, "122:02.500"}}) {
    EXPECT_EQ(format_lap_time(c.seconds), c.text) << c.seconds;
  }
}

TEST(LapInsights, NoDataWithoutValidTimedLaps) {
  const std::vector<InsightItem> no_data = {{"No Data", "No valid laps with timing data", "info"}};
  EXPECT_EQ(compute_lap_insights({}), no_data);
  // Invalid laps with times and valid laps without times both lead to the same single item as an
  // empty list.
  auto invalid = laps({90.0, 91.0});
  for (auto& l : invalid) l.isValid = false;
  EXPECT_EQ(compute_lap_insights(invalid), no_data);  // not even Track Limits
  auto untimed = laps({90.0});
  untimed[0].lapTime.reset();
  EXPECT_EQ(compute_lap_insights(untimed), no_data);
}

TEST(LapInsights, ThreeCloseLaps) {
  // The mean is 90.2 and the squared deviations sum to 0.08. Dividing by 3 gives a deviation of
  // 0.163, or 0.18 % of the mean, shown as 0.2 %; dividing by n - 1 would give 0.200. The literal
  // is split after \xB1 because a hex escape would otherwise swallow the digits that follow it.
  const std::vector<InsightItem> expected = {
      {"Best Lap", "1:30.000", "good"},
      {"Average", "1:30.200 (3 valid laps)", "info"},
      {"Consistency",
       "\xC2\xB1"
       "0.163s std dev (0.2%) \xE2\x80\x94 Excellent consistency",
       "good"},
      {"Spread", "0.400s between best and worst", "good"},
  };
  EXPECT_EQ(compute_lap_insights(laps({90.0, 90.2, 90.4})), expected);
}

TEST(LapInsights, OneLapHasNoConsistencyAndNoSpread) {
  const auto items = compute_lap_insights(laps({84.1}));
  // With a single lap Consistency is left out, which moves Spread up to index 2. The word "laps"
  // stays plural even for one.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1], (InsightItem{"Average", "1:24.100 (1 valid laps)", "info"}));
  EXPECT_EQ(items[2], (InsightItem{"Spread", "0.000s between best and worst", "good"}));
}

TEST(LapInsights, ConsistencyBands) {
  struct Case {
    std::vector<LapTime> laps;
    const char* verdict;
    const char* severity;
  };
  // Two laps of mean 100 at ±d and a third at 100 give σ = d·√(2/3), p = σ %.
  auto spread = [](double p) {
    // For p = 0.49 this gives d = 0.600. With a mean of 100, the deviation in seconds and its
    // percentage are the same number.
    const double d = p / std::sqrt(2.0 / 3.0);
    return laps({100.0 - d, 100.0, 100.0 + d});
  };
  // The first two cases sit 0.01 on either side of the 0.5 % limit, because the square roots are
  // inexact and a case placed right on it could fall either way. Both sides are "good"; only the
  // verdict changes.
  for (const Case& c : std::vector<Case>{
           {spread(0.49), "Excellent consistency", "good"},
           {spread(0.51), "Good consistency", "good"},
           {spread(1.5), "Moderate consistency", "info"},
           {spread(2.5), "Inconsistent \xE2\x80\x94 large variance between laps", "warn"},
       }) {
    const std::optional<InsightItem> item = find(compute_lap_insights(c.laps), "Consistency");
    ASSERT_TRUE(item.has_value());
    EXPECT_TRUE(item->value.ends_with(c.verdict)) << item->value;
    EXPECT_EQ(item->severity, c.severity) << item->value;
  }
  // Exactly 2.0 % belongs to the upper band: laps 98, 102, 98, 102 have σ 2, mean 100.
  const std::optional<InsightItem> edge =
      find(compute_lap_insights(laps({98.0, 102.0, 98.0, 102.0})), "Consistency");
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(
      edge->value,
      "\xC2\xB1"
      "2.000s std dev (2.0%) \xE2\x80\x94 Inconsistent \xE2\x80\x94 large variance between laps");
  EXPECT_EQ(edge->severity, "warn");
}

TEST(LapInsights, SpreadBands) {
  struct Case {
    double worst;
    const char* severity;
  };
  // The spreads are 0.999, 1.0, 2.999 and 3.0 s, so a value exactly on a limit belongs to the more
  // severe band.
  for (const Case& c :
       std::vector<Case>{{90.999, "good"}, {91.0, "info"}, {92.999, "info"}, {93.0, "warn"}}) {
    const std::optional<InsightItem> item =
        find(compute_lap_insights(laps({90.0, c.worst})), "Spread");
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->severity, c.severity) << c.worst;
  }
}

TEST(LapInsights, Trend) {
  struct Case {
    std::vector<LapTime> laps;
    InsightItem trend;
  };
  // The trend compares the mean of the first half with that of the second: (92.0 + 91.5) / 2 =
  // 91.75 against (91.0 + 90.5) / 2 = 90.75 is 1.000 s faster. In the third case the means are
  // 90.02 and 90.08, and a change of 0.06 s still counts as stable.
  for (const Case& c : std::vector<Case>{
           {laps({92.0, 91.5, 91.0, 90.5}),
            {"Trend", "Improving \xE2\x80\x94 1.000s faster in second half", "good"}},
           {laps({90.5, 91.0, 91.5, 92.0}),
            {"Trend", "Pace dropping off \xE2\x80\x94 1.000s slower in second half", "warn"}},
           {laps({90.00, 90.04, 90.06, 90.10}),
            {"Trend", "Stable pace throughout session", "good"}},
           // An odd count gives the second half one lap more: (91+91)/2 - (90+90+90)/3 = 1.
           {laps({91.0, 91.0, 90.0, 90.0, 90.0}),
            {"Trend", "Improving \xE2\x80\x94 1.000s faster in second half", "good"}},
       }) {
    const std::optional<InsightItem> item = find(compute_lap_insights(c.laps), "Trend");
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(*item, c.trend);
  }
  // Three laps give no trend, even though each one here is a full second faster than the last.
  EXPECT_FALSE(find(compute_lap_insights(laps({92.0, 91.0, 90.0})), "Trend").has_value());
}

TEST(LapInsights, TrackLimits) {
  struct Case {
    int invalid;
    int total;
    const char* value;
    const char* severity;
  };
  // The share of invalid laps sets the severity, not their number: 3 of 5 is a warning while 3 of
  // 12 is only information.
  for (const Case& c :
       std::vector<Case>{{2, 5, "2 of 5 laps invalid (40%)", "info"},
                         {3, 5, "3 of 5 laps invalid (60%)", "warn"},
                         {1, 8, "1 of 8 laps invalid (12%)", "info"},  // tie to even
                         {3, 12, "3 of 12 laps invalid (25%)", "info"}}) {
    std::vector<LapTime> all;
    for (int i = 0; i < c.total; ++i) {
      LapTime l;
      l.lapNumber = i;
      l.lapTime = 90.0 + i;
      // The first c.invalid laps are the invalid ones. At least two valid laps remain in each
      // case, so the result is not the lone "No Data" item.
      l.isValid = i >= c.invalid;
      all.push_back(l);
    }
    const auto items = compute_lap_insights(all);
    EXPECT_EQ(items.back(), (InsightItem{"Track Limits", c.value, c.severity}));
  }
}

TEST(LapInsights, ItemOrderWithEverything) {
  // The fifth lap is made invalid, which leaves the four valid laps that Trend needs and adds
  // Track Limits at the end.
  auto all = laps({92.0, 91.5, 91.0, 90.5, 95.0});
  all.back().isValid = false;
  std::vector<std::string> labels;
  for (const auto& item : compute_lap_insights(all)) labels.push_back(item.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Best Lap", "Average", "Consistency", "Spread",
                                              "Trend", "Track Limits"}));
}

}  // namespace
}  // namespace pacefold
