// The four named objects of Le Mans Ultimate's interface and the game's reader/writer lock: every
// read is one whole copy of the region taken while holding that lock.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/named_event.hpp"
#include "platform/shared_memory.hpp"
#include "sim_bridge/adapters/lmu/lmu_layout.hpp"

namespace sim_bridge::lmu {

struct LmuObjectNames {
  std::string data = "LMU_Data";
  std::string data_event = "LMU_Data_Event";
  std::string lock_data = "LMU_SharedMemoryLockData";
  std::string lock_event = "LMU_SharedMemoryLockEvent";

  // Every name with `prefix` in front (tests run many games side by side).
  static LmuObjectNames with_prefix(std::string_view prefix);
};

// One immutable locked copy of the region, shared by every reader.
using LmuSnapshot = std::shared_ptr<const LmuData>;

// The objects of one connection. Moving them hands ownership to the capture worker.
struct LmuSharedObjects {
  LmuObjectNames names;             // the names they were opened under
  platform::SharedMemory data;      // read-only, at least kSnapshotSize bytes
  platform::NamedEvent data_event;  // signalled by the game after each update
  platform::SharedMemory lock;      // 8 bytes: i32 waiters, i32 busy
  platform::NamedEvent lock_event;  // auto-reset; wakes a sleeping waiter
};

enum class LmuOpenFailure {
  missing,    // an object is absent or could not be created
  too_small,  // "LMU_Data" exists but is shorter than the region
};

// One opening attempt; whatever opened is closed again on failure.
std::expected<LmuSharedObjects, LmuOpenFailure> lmu_open_shared_objects(
    const LmuObjectNames& names);

struct LmuLockTiming {
  int spin_tries = 4000;
  std::chrono::milliseconds wait_slice{100};
};

inline constexpr std::string_view kLockTimeoutText = "timed out acquiring LMU shared-memory lock";
// Begins the error of a copy whose region or lock object was cut short after connect: the
// connection is lost, not merely busy.
inline constexpr std::string_view kRegionLostText = "LMU shared memory is no longer readable";

// Begins the error of a connection whose objects were removed and made anew under the same names
// (the game restarted): the connection reads a dead copy and must be made again.
inline constexpr std::string_view kReplacedText =
    "LMU shared memory was replaced by a new one under the same name";

// The checks too costly for every copy: the region and the lock still long enough (cut short
// beyond the bytes a copy reads), and every name still standing for the object opened. Nothing
// when all is well, else the reason, beginning with kRegionLostText or kReplacedText.
std::optional<std::string> lmu_check_objects(const LmuSharedObjects& objects);

// The locked copy: spins, then sleeps on the lock event as a registered waiter; fails with
// kLockTimeoutText after an unsignalled wait slice. A failed copy never holds the lock.
// `reuse`, when given, is a buffer nobody else holds any more; it saves a fresh allocation (and
// its page faults) per copy.
std::expected<LmuSnapshot, std::string> lmu_copy_snapshot(LmuSharedObjects& objects,
                                                          LmuLockTiming timing = {},
                                                          std::shared_ptr<LmuData> reuse = nullptr);

// Unmaps and closes everything (also what destroying the objects does).
void lmu_release_mappings(LmuSharedObjects& objects);

}  // namespace sim_bridge::lmu
