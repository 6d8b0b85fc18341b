// The Le Mans Ultimate adapter: reads the game's own shared-memory interface ("LMU_Data", its
// update event and its reader/writer lock) through locked whole-region copies.
#pragma once

#include <chrono>
#include <memory>

#include "platform/process_list.hpp"
#include "sim_bridge/adapters/lmu/lmu_shared_memory.hpp"
#include "sim_bridge/provider/sim_adapter.hpp"

namespace sim_bridge {

struct LmuAdapterOptions {
  lmu::LmuObjectNames names;
  int open_attempts = 10;
  std::chrono::milliseconds open_retry_interval{500};
  std::chrono::milliseconds monitor_interval{2000};
  lmu::LmuLockTiming lock_timing;
  // Where the state monitor looks for the game's process; null means the system's list.
  std::shared_ptr<const platform::ProcessLister> process_lister;
};

// Registration: `SharedAdapter::adopt(make_lmu_adapter())`.
std::unique_ptr<SimAdapter> make_lmu_adapter(LmuAdapterOptions options = {});

}  // namespace sim_bridge
