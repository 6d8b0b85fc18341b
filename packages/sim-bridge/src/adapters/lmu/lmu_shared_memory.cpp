#include "sim_bridge/adapters/lmu/lmu_shared_memory.hpp"

#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "platform/interlocked.hpp"

namespace sim_bridge::lmu {
namespace {

constexpr std::size_t kWaitersOffset = 0;
constexpr std::size_t kBusyOffset = 4;
constexpr std::size_t kLockSize = 8;

// Only the bytes a reader looks at: the header and the entries inside the vehicle and telemetry
// counts (every reader stops at those counts). With a typical grid that is a sixth of the region,
// and frames can come hundreds of times a second. Entries past the counts keep whatever the
// buffer held before (zeros in a fresh one). The counts are taken from the copy, never from the
// live mapping, so the spans below stay inside the region whatever a writer does meanwhile.
// A region cut short under the view reads as zeros instead of faulting; `lost()` tells.
void copy_used_bytes(const platform::SharedMemory& data, LmuData& copy) {
  auto* base = reinterpret_cast<std::byte*>(&copy);
  auto part = [&](std::size_t from, std::size_t to) {
    std::memcpy(base + from, data.data() + from, to - from);
  };
  constexpr std::size_t kScoring = offsetof(LmuData, scoring);
  constexpr std::size_t kTelemetryCount = offsetof(LmuData, telemetry_count);
  constexpr std::size_t kTelemetry = offsetof(LmuData, telemetry);
  part(0, kScoring);
  part(kScoring, kScoring + vehicle_count(copy) * sizeof(LmuScoringEntry));
  part(kTelemetryCount, kTelemetry);
  part(kTelemetry, kTelemetry + telemetry_count(copy) * sizeof(LmuTelemetryEntry));
}

std::string shrank_text(const platform::SharedMemory& data) {
  auto size = data.current_size();
  return "shared memory shrank to " + (size ? std::to_string(*size) : std::string("?")) +
         " bytes after it was mapped (" + std::to_string(data.size()) + " bytes)";
}

}  // namespace

LmuObjectNames LmuObjectNames::with_prefix(std::string_view prefix) {
  LmuObjectNames names;
  const std::string p(prefix);
  names.data = p + names.data;
  names.data_event = p + names.data_event;
  names.lock_data = p + names.lock_data;
  names.lock_event = p + names.lock_event;
  return names;
}

std::expected<LmuSharedObjects, LmuOpenFailure> lmu_open_shared_objects(
    const LmuObjectNames& names) {
  LmuSharedObjects objects;
  objects.names = names;
  // The whole region is copied in one go, so a shorter mapping (another game version, or one
  // still being set up) is refused here instead of faulting the copy.
  auto data = platform::open_readonly(names.data, kSnapshotSize);
  if (!data) {
    return std::unexpected(data.error().kind == platform::ErrorKind::too_small
                               ? LmuOpenFailure::too_small
                               : LmuOpenFailure::missing);
  }
  objects.data = std::move(*data);
  auto event = platform::NamedEvent::open(names.data_event);
  if (!event) return std::unexpected(LmuOpenFailure::missing);
  objects.data_event = std::move(*event);
  auto lock = platform::create_or_open(names.lock_data, kLockSize);
  if (!lock) return std::unexpected(LmuOpenFailure::missing);
  objects.lock = std::move(lock->view);
  auto lock_event = platform::NamedEvent::create(names.lock_event);
  if (!lock_event) return std::unexpected(LmuOpenFailure::missing);
  objects.lock_event = std::move(*lock_event);
  if (!lock->existed) {
    auto waiters = platform::interlocked_word(objects.lock, kWaitersOffset);
    auto busy = platform::interlocked_word(objects.lock, kBusyOffset);
    if (!waiters || !busy) return std::unexpected(LmuOpenFailure::missing);
    waiters->store(0);
    busy->store(0);
  }
  return objects;
}

std::expected<LmuSnapshot, std::string> lmu_copy_snapshot(LmuSharedObjects& objects,
                                                          LmuLockTiming timing,
                                                          std::shared_ptr<LmuData> reuse) {
  auto waiters = platform::interlocked_word(objects.lock, kWaitersOffset);
  auto busy = platform::interlocked_word(objects.lock, kBusyOffset);
  if (!waiters || !busy || objects.data.size() < kSnapshotSize) {
    return std::unexpected(std::string(kLockTimeoutText));
  }
  // The lock words are touched in place; an object cut short under its view reads as zeros
  // instead of faulting, and is caught after the touches.
  auto lost = [&]() -> std::optional<std::string> {
    if (objects.lock.lost() || objects.lock_event.lost()) {
      return std::string(kRegionLostText) + ": the lock object was cut short";
    }
    if (objects.data.lost()) return std::string(kRegionLostText) + ": " + shrank_text(objects.data);
    return std::nullopt;
  };
  platform::NamedEvent& lock_event = objects.lock_event;

  bool held = false;
  for (int i = 0; i < timing.spin_tries; ++i) {
    if (busy->compare_exchange(0, 1) == 0) {
      held = true;
      break;
    }
    platform::yield_processor();
  }
  if (!held) {
    waiters->increment();
    while (true) {
      if (busy->compare_exchange(0, 1) == 0) {
        waiters->decrement();
        break;
      }
      if (lock_event.wait(timing.wait_slice) != platform::WaitResult::signalled) {
        // Pass the wake-up on, so a signal meant for the next waiter is not lost with us.
        if (waiters->decrement() > 0) (void)lock_event.set();
        if (auto why = lost()) return std::unexpected(*why);
        return std::unexpected(std::string(kLockTimeoutText));
      }
    }
  }

  std::shared_ptr<LmuData> copy = reuse ? std::move(reuse) : std::make_shared<LmuData>();
  copy_used_bytes(objects.data, *copy);

  busy->store(0);
  if (waiters->load() > 0) (void)lock_event.set();
  if (auto why = lost()) return std::unexpected(*why);
  return LmuSnapshot(std::move(copy));
}

std::optional<std::string> lmu_check_objects(const LmuSharedObjects& objects) {
  const LmuObjectNames& n = objects.names;
  if (objects.data.replaced(n.data) || objects.data_event.replaced(n.data_event) ||
      objects.lock.replaced(n.lock_data) || objects.lock_event.replaced(n.lock_event)) {
    return std::string(kReplacedText);
  }
  auto data_size = objects.data.current_size();
  if (objects.data.lost() || !data_size || *data_size < kSnapshotSize) {
    return std::string(kRegionLostText) + ": " + shrank_text(objects.data);
  }
  auto lock_size = objects.lock.current_size();
  if (objects.lock.lost() || objects.lock_event.lost() || !lock_size || *lock_size < kLockSize) {
    return std::string(kRegionLostText) + ": the lock object was cut short";
  }
  return std::nullopt;
}

void lmu_release_mappings(LmuSharedObjects& objects) {
  objects.data.reset();
  objects.data_event.reset();
  objects.lock.reset();
  objects.lock_event.reset();
}

}  // namespace sim_bridge::lmu
