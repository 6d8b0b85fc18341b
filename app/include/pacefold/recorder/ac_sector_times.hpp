// Assetto Corsa reports only the last completed sector's time and the current sector number; this
// table collects the sector times of the lap in progress.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace pacefold {

struct AcSectorTimes {
  std::optional<std::uint32_t> sector_count;
  std::vector<std::optional<double>> times;  // entry n-1 is sector n
  std::optional<double> split_total;
  std::optional<std::uint32_t> last_sector;
  std::optional<double> last_split;

  void record_sector(std::uint32_t sector, double time, std::optional<double> split);
  void update_from_extras(std::optional<std::int32_t> current_sector,
                          std::optional<double> last_sector_time, std::optional<double> split_time,
                          std::optional<std::int32_t> count);
  // Times emptied, split and last values gone; the sector count stays.
  void clear();
};

}  // namespace pacefold
