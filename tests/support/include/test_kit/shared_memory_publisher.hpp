#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/named_event.hpp"
#include "platform/shared_memory.hpp"

namespace test_kit {

// The game's side of an rFactor-style reader/writer lock: an 8-byte mapping holding
// {i32 waiters, i32 busy} and an auto-reset event. `busy` goes 0 -> 1 only by compare-and-swap and
// back to 0 only by its holder, which then signals the event once if anyone waits.
class GameLock {
 public:
  // Creates or opens both objects; fresh lock words start at 0, existing ones are left alone.
  static platform::Result<GameLock> open(std::string_view mapping_name,
                                         std::string_view event_name);

  // Spins (with a processor hint) until the lock is taken, sleeping on the event after
  // `spin_tries` failures as a reader would; false when `timeout` ran out.
  bool acquire(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000),
               int spin_tries = 4000);
  void release();

  std::int32_t waiters() const;
  std::int32_t busy() const;
  // Test hooks: force the words, e.g. to leave busy set like a crashed game.
  void set_words(std::int32_t waiters, std::int32_t busy);
  platform::NamedEvent& event() { return event_; }
  bool created() const { return created_; }

 private:
  platform::SharedMemory words_;
  platform::NamedEvent event_;
  bool created_ = false;
};

// Owns a game's named objects for as long as the simulated game "runs": mappings, events and an
// optional lock. Objects this publisher created are removed again on destruction, so a test leaves
// nothing behind in the shared-memory folder.
class Publisher {
 public:
  Publisher() = default;
  Publisher(Publisher&&) noexcept = default;
  Publisher& operator=(Publisher&& other) noexcept;
  ~Publisher();

  // Creates (or opens) a mapping of `size` bytes; its bytes are returned for direct writes.
  platform::Result<std::span<std::byte>> add_mapping(std::string_view name, std::size_t size);
  platform::Result<void> add_event(std::string_view name);
  platform::Result<void> add_lock(std::string_view mapping_name, std::string_view event_name);

  std::span<std::byte> mapping(std::string_view name);
  platform::NamedEvent* event(std::string_view name);
  GameLock* lock() { return lock_ ? &*lock_ : nullptr; }

  // Copies `bytes` into the mapping at `offset` (under the lock when one was added); false when
  // the mapping is unknown or the bytes do not fit.
  bool write(std::string_view mapping, std::size_t offset, std::span<const std::byte> bytes);
  template <class T>
  bool write_value(std::string_view mapping_name, std::size_t offset, const T& value) {
    return write(mapping_name, offset,
                 std::as_bytes(std::span<const T, 1>(std::addressof(value), 1)));
  }
  platform::Result<void> signal(std::string_view event_name);

  // Removes every object now (as a game that quits); later calls see an empty publisher.
  void shut_down();

 private:
  struct OwnedMapping {
    platform::SharedMemory view;
    bool created = false;
  };
  std::map<std::string, OwnedMapping, std::less<>> mappings_;
  std::map<std::string, platform::NamedEvent, std::less<>> events_;
  std::optional<GameLock> lock_;
  std::vector<std::string> created_mappings_;
  std::vector<std::string> created_events_;
};

// Lap progress over time for a car lapping at a constant pace: what a scripted "game" writes.
struct LapPoint {
  std::int32_t lap = 0;         // completed laps
  double lap_distance_m = 0.0;  // distance into the current lap
  double lap_fraction = 0.0;    // 0 <= f < 1
  double lap_time_s = 0.0;      // time into the current lap
  double session_time_s = 0.0;  // time since the scripted start
  double speed_mps = 0.0;
};

class ScriptedLap {
 public:
  ScriptedLap(double track_length_m, double lap_time_s)
      : track_length_m_(track_length_m), lap_time_s_(lap_time_s) {}

  LapPoint at(std::chrono::duration<double> since_start) const;
  double track_length_m() const { return track_length_m_; }
  double lap_time_s() const { return lap_time_s_; }

 private:
  double track_length_m_;
  double lap_time_s_;
};

// A name unique to this process and call, e.g. "LMU_Data" -> "LMU_Data_pf12345_3", so parallel
// tests never share an object.
std::string unique_name(std::string_view base);

}  // namespace test_kit
