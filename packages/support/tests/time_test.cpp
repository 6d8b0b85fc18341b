#include "support/time.hpp"

#include <gtest/gtest.h>

namespace t = support::time;
using namespace std::chrono_literals;

namespace {

t::SystemTime at(std::int64_t secs, std::int64_t nanos = 0) {
  return t::from_unix_seconds(secs) + std::chrono::nanoseconds(nanos);
}

TEST(Time, Rfc3339FormatUsesFewestFractionGroups) {
  const std::pair<t::SystemTime, const char*> cases[] = {
      {at(0), "1970-01-01T00:00:00+00:00"},
      {at(1797272523), "2026-12-14T18:22:03+00:00"},
      {at(1797272523, 123'000'000), "2026-12-14T18:22:03.123+00:00"},
      {at(1797272523, 123'456'000), "2026-12-14T18:22:03.123456+00:00"},
      {at(1797272523, 123'456'700), "2026-12-14T18:22:03.123456700+00:00"},
      {at(1797272523, 1), "2026-12-14T18:22:03.000000001+00:00"},
      {at(-1, 500'000'000), "1969-12-31T23:59:59.500+00:00"},
      {at(951782400), "2000-02-29T00:00:00+00:00"},
  };
  for (const auto& [tp, want] : cases) {
    EXPECT_EQ(t::format_rfc3339(tp), want);
    auto back = t::parse_rfc3339(want);
    ASSERT_TRUE(back) << want;
    EXPECT_EQ(*back, tp) << want;
  }
  EXPECT_EQ(t::format_rfc3339_micros_z(at(1797272523, 123'456'789)), "2026-12-14T18:22:03.123456Z");
  EXPECT_EQ(t::format_sql_timestamp(at(1797272523, 999'000'000)), "2026-12-14 18:22:03");
}

TEST(Time, Rfc3339ParseFormsAndErrors) {
  EXPECT_EQ(*t::parse_rfc3339("2026-12-14T20:22:03+02:00"), at(1797272523));
  EXPECT_EQ(*t::parse_rfc3339("2026-12-14 18:22:03Z"), at(1797272523));
  EXPECT_EQ(*t::parse_rfc3339("2026-12-14t13:22:03.5-05:00"), at(1797272523, 500'000'000));
  EXPECT_EQ(*t::parse_rfc3339("2026-12-14T18:22:03.1234567891Z"), at(1797272523, 123'456'789));
  const std::pair<const char*, const char*> bad[] = {
      {"", "premature end of input"},
      {"2026-12-14", "premature end of input"},
      {"2026-12-14T18:22:03", "premature end of input"},
      {"2026/12/14T18:22:03Z", "input contains invalid characters"},
      {"2026-13-14T18:22:03Z", "input is out of range"},
      {"2026-02-30T18:22:03Z", "input is out of range"},
      {"2026-12-14T24:00:00Z", "input is out of range"},
      {"2026-12-14T18:22:03Zjunk", "trailing input"},
      {"2026-12-14T18:22:03.Z", "input contains invalid characters"},
  };
  for (const auto& [text, err] : bad) {
    auto r = t::parse_rfc3339(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), err) << text;
  }
  EXPECT_EQ(*t::parse_sql_timestamp("2026-12-14 18:22:03"), at(1797272523));
}

TEST(Time, UnixHelpersFloor) {
  EXPECT_EQ(t::unix_seconds(at(-1, 500'000'000)), -1);
  EXPECT_EQ(t::unix_millis(at(1, 999'999)), 1000);
  EXPECT_EQ(t::from_unix_millis(1500), at(1, 500'000'000));
}

TEST(Time, ManualClocksMoveOnlyWhenTold) {
  t::ManualSteadyClock steady;
  t::ManualSystemClock wall(at(100));
  t::ManualSleeper sleeper(&steady, &wall);
  const auto start = steady.now();
  sleeper.sleep_for(120s);
  sleeper.sleep_for(-5s);
  EXPECT_EQ(steady.now() - start, 120s);
  EXPECT_EQ(wall.now(), at(220));
  EXPECT_EQ(sleeper.requests().size(), 2u);
  EXPECT_EQ(sleeper.total(), 120s);
  wall.set(at(5));
  EXPECT_EQ(t::unix_seconds(wall.now()), 5);
  // The real clocks are real.
  EXPECT_GT(t::unix_seconds(t::real_system_clock().now()), 1'700'000'000);
}

}  // namespace
