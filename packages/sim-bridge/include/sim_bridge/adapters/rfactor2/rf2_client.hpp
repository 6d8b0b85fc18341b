// The rFactor 2 client: the eight mapped buffers, the latest snapshot, and the change detection
// the adapter's update task runs. Nothing is ever written to the buffers.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shared_memory.hpp"
#include "sim_bridge/adapters/rfactor2/rf2_buffers.hpp"

namespace sim_bridge::rf2 {

inline constexpr std::string_view kRf2LogTarget = "sim_bridge::adapters::rfactor2";

struct Rf2ClientOptions {
  // "<prefix>$rFactor2SMMP_<buffer>$<suffix>": the adapter uses neither; tests give each game its
  // own suffix.
  std::string prefix;
  std::string suffix;
  std::chrono::milliseconds retry_interval{250};
  Rf2CopyHooks hooks;
};

std::string rf2_mapping_name(Rf2Buffer buffer, const Rf2ClientOptions& options);

// Why a buffer could not be opened this round.
enum class Rf2OpenState { opened, missing, too_short };

class Rf2Client {
 public:
  // Opens whatever of the eight is still missing; a mapping shorter than the plugin's size counts
  // as not there yet (logged once per buffer). True when all eight are open.
  bool open_missing();
  // Reads all eight once (the first snapshot). Needs open_missing() to have returned true.
  void read_all();
  // Opens all eight, retrying every retry interval until `deadline`, then reads them once. Empty
  // when the deadline came first: everything mapped so far is released with the client.
  static asio::awaitable<std::shared_ptr<Rf2Client>> open(
      Rf2ClientOptions options, std::chrono::steady_clock::time_point deadline);

  explicit Rf2Client(Rf2ClientOptions options);

  // Looks at every buffer's counters in the mapping and re-reads those that moved (ForceFeedback
  // with any change). True when something changed; the snapshot then holds the new copies.
  bool poll_changes();

  // poll_changes() every `poll` until it finds a change, or (then empty) until `keep_going` turns
  // false or a buffer is lost.
  asio::awaitable<std::optional<Rf2Snapshot>> wait_for_change(
      std::function<bool()> keep_going,
      std::chrono::milliseconds poll = std::chrono::milliseconds(1));

  const Rf2Snapshot& snapshot() const { return snapshot_; }
  // Why the buffers can no longer be read (one was cut short after it was mapped); nothing is
  // read again once it is set.
  const std::optional<std::string>& lost() const { return lost_; }
  Rf2OpenState state(Rf2Buffer buffer) const { return slots_[index(buffer)].state; }

 private:
  struct Slot {
    platform::SharedMemory view;
    Rf2OpenState state = Rf2OpenState::missing;
    bool warned_short = false;
    std::vector<std::byte> scratch;     // the private copy, reused
    std::optional<std::uint32_t> held;  // version of the held copy; none for a placeholder
    std::optional<Rf2Counters> stuck;   // counters of a write that never settled
  };
  static std::size_t index(Rf2Buffer b) { return static_cast<std::size_t>(b); }
  // Copies and decodes one buffer into the snapshot; false (old copy kept, WARN logged) when every
  // attempt was torn.
  bool read(Rf2Buffer buffer);
  // Records why the buffers became unreadable; false, for the read that found it.
  bool lose(const platform::Error& error);

  Rf2ClientOptions options_;
  std::array<Slot, kBufferCount> slots_;
  Rf2Snapshot snapshot_ = Rf2Snapshot::empty();
  std::optional<std::string> lost_;
};

}  // namespace sim_bridge::rf2
