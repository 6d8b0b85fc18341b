// What the adapter shares with its "acevo-capture" thread, and the thread's body.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "platform/process_list.hpp"
#include "platform/shared_memory.hpp"
#include "sim_bridge/adapters/ac_evo/acevo_pages.hpp"
#include "sim_bridge/provider/telemetry_broadcast.hpp"
#include "support/sync.hpp"

namespace sim_bridge::acevo {

inline constexpr std::string_view kAcEvoLogTarget = "sim_bridge::adapters::ac_evo";

using SampleRef = std::shared_ptr<const AcEvoSample>;

struct AcEvoShared {
  std::atomic<bool> connected{false};
  std::atomic<bool> stop{false};
  support::RwLock<SampleRef> latest;  // null while empty
  TelemetryPublisher stream{kNativeBroadcastCapacity};
};

// The three open pages; released (physics, graphics, static) when destroyed.
struct AcEvoPages {
  platform::SharedMemory physics;
  platform::SharedMemory graphics;
  platform::SharedMemory statics;

  // Each view as long as its page at most: the game may map more than this adapter reads.
  AcEvoPageViews views() const;
  void release();
};

struct AcEvoCaptureSettings {
  std::chrono::milliseconds pass_interval{8};
  // The pass interval while the frames are read: short enough to see each packet of the game.
  std::chrono::milliseconds stream_pass_interval{1};
  std::chrono::milliseconds idle_before_check{10000};
  std::chrono::milliseconds check_interval{2000};
  std::shared_ptr<const platform::ProcessLister> lister;
  AcEvoCopyHooks hooks;
};

// True when the list shows "assettocorsaevo.exe" (any case, quotes around it dropped), or when
// the list cannot be read.
bool acevo_game_running(const platform::ProcessLister& lister);

std::uint64_t wall_clock_ms();

void acevo_capture_loop(AcEvoPages pages, std::shared_ptr<AcEvoShared> shared,
                        AcEvoCaptureSettings settings);

}  // namespace sim_bridge::acevo
