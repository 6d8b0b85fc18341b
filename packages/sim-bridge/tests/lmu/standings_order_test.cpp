// The adapters' shared standings order and track-name split.
#include "sim_bridge/adapters/common/standings_order.hpp"

#include <gtest/gtest.h>

namespace {

using sim_bridge::DriverStanding;
using sim_bridge::split_track_name;

// An empty layout means that nothing may be split off. PrintTo quotes the input so that blanks at
// its ends show up in a failure.
struct SplitCase {
  const char* text;
  const char* name;
  std::optional<std::string> layout;
  friend void PrintTo(const SplitCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class SplitTrackName : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTrackName, FindsTheLayout) {
  const auto parts = split_track_name(GetParam().text);
  EXPECT_EQ(parts.name, GetParam().name);
  EXPECT_EQ(parts.layout, GetParam().layout);
  // The display name is rebuilt with " - " whatever separator the input had, so "Spa (GP)" becomes
  // "Spa - GP".
  EXPECT_EQ(parts.displayName, GetParam().layout
                                   ? std::string(GetParam().name) + " - " + *GetParam().layout
                                   : std::string(GetParam().name));
}

// With repeated separators the last one splits: "A - B - C" gives "A - B" and "C". Empty brackets,
// an unclosed bracket, a missing name or a comma with no blank after it leave the text whole. The
// bytes C2 A0 are a UTF-8 no-break space, trimmed here like a plain blank.
INSTANTIATE_TEST_SUITE_P(
    Table, SplitTrackName,
    ::testing::Values(SplitCase{"Spa (GP)", "Spa", "GP"}, SplitCase{"  Spa  ( GP )  ", "Spa", "GP"},
                      SplitCase{"Le Mans (24h) (Test)", "Le Mans (24h)", "Test"},
                      SplitCase{"Monza ()", "Monza ()", std::nullopt},
                      SplitCase{"(GP)", "(GP)", std::nullopt},
                      SplitCase{"Track (GP", "Track (GP", std::nullopt},
                      SplitCase{"Silverstone - National", "Silverstone", "National"},
                      SplitCase{"A - B - C", "A - B", "C"}, SplitCase{"A - / B", "A", "/ B"},
                      SplitCase{"N\xC3\xBCrburgring, GP", "N\xC3\xBCrburgring", "GP"},
                      SplitCase{"Brands,Hatch", "Brands,Hatch", std::nullopt},
                      SplitCase{"X | ", "X |", std::nullopt}, SplitCase{"   ", "", std::nullopt},
                      SplitCase{"\xC2\xA0Road\xC2\xA0", "Road", std::nullopt}));

std::vector<DriverStanding> standings(std::initializer_list<std::pair<int, const char*>> rows) {
  std::vector<DriverStanding> out;
  for (auto [position, id] : rows) {
    DriverStanding s;
    s.position = position;
    s.driverId = id;
    out.push_back(s);
  }
  return out;
}

// The ids used here are single letters, so the joined string shows the whole order in one
// comparison.
std::string order(const std::vector<DriverStanding>& v) {
  std::string s;
  for (const auto& d : v) s += d.driverId;
  return s;
}

TEST(SortStandings, AscendingAndStableOnBothPaths) {
  // B and D share position 1 and must keep their input order, which gives B, D, C, A.
  auto small = standings({{3, "A"}, {1, "B"}, {2, "C"}, {1, "D"}});
  sim_bridge::sort_standings_by_position(small);
  EXPECT_EQ(order(small), "BDCA");

  // Zero and negative positions get no special place: -1 sorts before 0, and the two zeros keep
  // their order.
  auto ties = standings({{0, "A"}, {0, "B"}, {-1, "C"}});
  sim_bridge::sort_standings_by_position(ties);
  EXPECT_EQ(order(ties), "CAB");

  // 26 entries take the merge path: same order as a stable sort.
  std::vector<DriverStanding> big;
  for (int i = 0; i < 26; ++i) {
    DriverStanding s;
    // This runs 0, 2, 4, 1, 3 and repeats, so each position occurs at least five times and a merge
    // that is not stable would change the ids' order.
    s.position = (i * 7) % 5;
    s.driverId = std::string(1, static_cast<char>('a' + i));
    big.push_back(s);
  }
  auto expected = big;
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.position < b.position; });
  sim_bridge::sort_standings_by_position(big);
  EXPECT_EQ(order(big), order(expected));
}

}  // namespace
