// The iRacing adapter: connects the reader to the game, runs one updater thread per connection
// that keeps the newest snapshot and the replay and camera values in a shared record, and answers
// the contract's operations and iRacing's camera and replay operations from that record.
#pragma once

#include <chrono>
#include <memory>
#include <platform/window_broadcast.hpp>

#include "sim_bridge/adapters/iracing/iracing_reader.hpp"
#include "sim_bridge/provider/iracing_controls.hpp"

namespace support::time {
class SystemClock;
}

namespace sim_bridge {

struct IRacingAdapterOptions {
  iracing::IRacingReaderOptions reader;
  // Where camera and replay commands go; null means the system's window messages.
  platform::WindowMessenger* messenger = nullptr;
  // The updater's pause between two cycles.
  std::chrono::milliseconds update_pause{16};
  // Standings wait for a first snapshot: 10 looks this far apart.
  std::chrono::milliseconds standings_wait{500};
  // Connect waits up to this long for the updater's first snapshot, so that what is asked right
  // after it already sees the game's data; 0 returns at once.
  std::chrono::milliseconds first_snapshot_wait{1000};
  // Wall clock for the standings' updatedAt; null means the system clock.
  const support::time::SystemClock* clock = nullptr;
};

SharedIRacing make_iracing_adapter(IRacingAdapterOptions options = {});

}  // namespace sim_bridge
