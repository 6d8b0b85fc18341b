/*
 * Rebuilds sector times from polled values: the current sector, the last sector's time and a
 * running split. update_from_extras compares the sector with the one from the previous call and
 * hands a finished one to record_sector. Sectors count from 1 and are stored at index sector - 1;
 * clear drops the times and progress but keeps sector_count.
 */
#include "pacefold/recorder/ac_sector_times.hpp"

#include <algorithm>
#include <cmath>

namespace pacefold {
namespace {
bool usable_time(const std::optional<double>& t) { return t && std::isfinite(*t) && *t > 0.0; }
std::optional<std::uint32_t> usable_index(const std::optional<std::int32_t>& v) {
  if (!v || *v < 0) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}
}  // namespace

void AcSectorTimes::record_sector(std::uint32_t sector, double time, std::optional<double> split) {
  if (sector == 0 || !std::isfinite(time) || time <= 0.0) return;
  if (times.size() < sector) times.resize(sector);
  times[sector - 1] = time;
  // Without a usable split the total is summed: 30.0 and then 35.5 give 65.5.
  const double total = usable_time(split) ? *split : split_total.value_or(0.0) + time;
  split_total = total;
  last_split = total;
}

void AcSectorTimes::update_from_extras(std::optional<std::int32_t> current_sector,
                                       std::optional<double> last_sector_time,
                                       std::optional<double> split_time,
                                       std::optional<std::int32_t> count_in) {
  if (auto count = usable_index(count_in); count && *count != 0) {
    sector_count = std::max(sector_count.value_or(0), *count);
    if (times.size() < *count) times.resize(*count);
  }
  std::optional<std::uint32_t> d = usable_index(current_sector);
  if (d && *d == 0) d.reset();
  const std::optional<double> t = usable_time(last_sector_time) ? last_sector_time : std::nullopt;
  const std::optional<double> s = usable_time(split_time) ? split_time : std::nullopt;
  if (d) {
    bool skip_fill = false;
    if (last_sector) {
      const std::uint32_t l = *last_sector;
      if (!t) {
        last_sector = d;
        skip_fill = true;
      } else if (*d != l) {
        // Going from 1 to 2 records sector 1; falling back from 3 to 1 records sector 3.
        record_sector(l < *d ? *d - 1 : l, *t, s);
      } else if (last_split && s && *d > 1 && *s - *last_split > 0.001) {
        record_sector(*d - 1, *t, s);
      }
    }
    if (!skip_fill) {
      if (t && *d > 1 && (times.size() < *d - 1 || !times[*d - 2])) record_sector(*d - 1, *t, s);
      last_sector = d;
    }
  }
  if (s) last_split = s;
}

void AcSectorTimes::clear() {
  times.clear();
  split_total.reset();
  last_sector.reset();
  last_split.reset();
}

}  // namespace pacefold
