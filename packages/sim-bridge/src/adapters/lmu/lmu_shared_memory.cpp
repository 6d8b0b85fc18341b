#include "sim_bridge/adapters/lmu/lmu_shared_memory.hpp"

#include <cstddef>
#include <cstring>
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
// buffer held before (zeros in a fresh one).
// Read through the object, not the mapping: a region cut short after connect ends the read
// instead of raising SIGBUS.
platform::Result<void> copy_used_bytes(const platform::SharedMemory& data, LmuData& copy) {
  auto* base = reinterpret_cast<std::byte*>(&copy);
  auto part = [&](std::size_t from, std::size_t to) {
    return data.read(from, std::span<std::byte>(base + from, to - from));
  };
  constexpr std::size_t kScoring = offsetof(LmuData, scoring);
  constexpr std::size_t kTelemetryCount = offsetof(LmuData, telemetry_count);
  constexpr std::size_t kTelemetry = offsetof(LmuData, telemetry);
  // The scoring entries come with the header, guessed to be as many as the buffer held last
  // time (none in a fresh one): a grid rarely changes between two updates.
  const std::size_t guessed = vehicle_count(copy);
  const std::size_t scoring_read = kScoring + guessed * sizeof(LmuScoringEntry);
  if (auto r = part(0, scoring_read); !r) return r;
  const std::size_t vehicles = vehicle_count(copy);
  if (vehicles > guessed) {
    if (auto r = part(scoring_read, kScoring + vehicles * sizeof(LmuScoringEntry)); !r) return r;
  }
  // The telemetry count comes with the first entries, guessed to be as many as the vehicles.
  std::size_t done = kTelemetry + vehicles * sizeof(LmuTelemetryEntry);
  if (auto r = part(kTelemetryCount, done); !r) return r;
  const std::size_t wanted = kTelemetry + telemetry_count(copy) * sizeof(LmuTelemetryEntry);
  if (wanted > done) {
    if (auto r = part(done, wanted); !r) return r;
  }
  // A region cut short past the bytes read is lost all the same.
  auto size = data.current_size();
  if (!size) return std::unexpected(size.error());
  if (*size < kSnapshotSize) {
    return std::unexpected(platform::Error{platform::ErrorKind::closed,
                                           "shared memory shrank to " + std::to_string(*size) +
                                               " bytes after it was mapped (" +
                                               std::to_string(data.size()) + " bytes)",
                                           0});
  }
  return {};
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
  // The lock words are touched in place, so a lock object cut short since connect is caught
  // before they are.
  if (auto lock_size = objects.lock.current_size(); !lock_size || *lock_size < kLockSize) {
    return std::unexpected(std::string(kRegionLostText) + ": the lock object was cut short");
  }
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
        return std::unexpected(std::string(kLockTimeoutText));
      }
    }
  }

  std::shared_ptr<LmuData> copy = reuse ? std::move(reuse) : std::make_shared<LmuData>();
  auto read = copy_used_bytes(objects.data, *copy);

  busy->store(0);
  if (waiters->load() > 0) (void)lock_event.set();
  if (!read) return std::unexpected(std::string(kRegionLostText) + ": " + read.error().text);
  return LmuSnapshot(std::move(copy));
}

void lmu_release_mappings(LmuSharedObjects& objects) {
  objects.data.reset();
  objects.data_event.reset();
  objects.lock.reset();
  objects.lock_event.reset();
}

}  // namespace sim_bridge::lmu
