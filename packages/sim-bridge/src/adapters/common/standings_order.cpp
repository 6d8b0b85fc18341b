/*
 * Sorts standings by ascending position in place, keeping entries with equal positions in their
 * incoming order whichever of its two sorting paths is taken.
 */
#include "sim_bridge/adapters/common/standings_order.hpp"

#include <algorithm>
#include <utility>

namespace sim_bridge {

void sort_standings_by_position(std::span<DriverStanding> standings) {
  const std::size_t n = standings.size();
  if (n < 2) return;
  auto before = [](const DriverStanding& a, const DriverStanding& b) {
    return a.position < b.position;
  };
  if (n < 21) {
    // The common case (a grid of 20 or fewer): insertion sort, moving entries whole.
    for (std::size_t i = 1; i < n; ++i) {
      if (!before(standings[i], standings[i - 1])) continue;
      DriverStanding moving = std::move(standings[i]);
      std::size_t j = i;
      // The strict comparison stops at an equal position, which keeps this path as stable as the
      // std::stable_sort used for larger grids.
      while (j > 0 && before(moving, standings[j - 1])) {
        standings[j] = std::move(standings[j - 1]);
        --j;
      }
      standings[j] = std::move(moving);
    }
    return;
  }
  std::stable_sort(standings.begin(), standings.end(), before);
}

}  // namespace sim_bridge
