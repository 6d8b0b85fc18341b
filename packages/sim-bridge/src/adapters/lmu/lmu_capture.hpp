// What the adapter shares with its capture thread and its state monitor, and their bodies.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/process_list.hpp"
#include "sim_bridge/adapters/lmu/lmu_shared_memory.hpp"
#include "sim_bridge/adapters/lmu/lmu_text.hpp"
#include "sim_bridge/provider/telemetry_broadcast.hpp"
#include "support/sync.hpp"

namespace sim_bridge::lmu {

inline constexpr std::string_view kLmuLogTarget = "sim_bridge::adapters::lmu";

struct LmuShared {
  std::atomic<bool> connected{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> worker_panicked{false};
  // Game updates that came and went between two copies (the capture thread woke too late).
  std::atomic<std::uint64_t> missed_updates{0};
  support::RwLock<LmuSnapshot> cache;  // null while empty
  VehicleLookup lookup;
  TelemetryPublisher stream{kNativeBroadcastCapacity};
};

// The player's identity in a snapshot; a change of id or of the raw elapsed-time bits marks new
// player telemetry.
struct LmuPlayerRecord {
  bool found = false;
  std::int32_t id = 0;
  std::uint64_t elapsed_bits = 0;
};

LmuPlayerRecord lmu_player_record(const LmuData& data);
// Updates `last` from `data`; true when the player's telemetry is new.
bool lmu_player_changed(LmuPlayerRecord& last, const LmuData& data);

// Body of the "lmu-capture" thread; owns the objects and releases them when it ends.
void lmu_capture_worker(LmuSharedObjects objects, LmuPlayerRecord last,
                        std::shared_ptr<LmuShared> shared, LmuLockTiming timing);

// The state monitor task: every `interval` it looks at the update counters; after 5 unchanged
// checks it asks `lister` whether the game still runs and disconnects when it does not.
asio::awaitable<void> lmu_state_monitor(std::shared_ptr<LmuShared> shared,
                                        std::chrono::milliseconds interval,
                                        std::shared_ptr<const platform::ProcessLister> lister);

}  // namespace sim_bridge::lmu
