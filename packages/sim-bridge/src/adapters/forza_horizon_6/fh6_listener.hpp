// The receiving side of the adapter: one UDP socket on 127.0.0.1 read by a receive loop on a
// private io_context and thread, so the listener's life never depends on the caller's runtime.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "fh6_lap_times.hpp"
#include "sim_bridge/adapters/forza_horizon_6/fh6_sample.hpp"
#include "sim_bridge/provider/telemetry_broadcast.hpp"
#include "support/log.hpp"
#include "support/sync.hpp"
#include "support/time.hpp"

namespace sim_bridge::fh6 {

inline constexpr std::string_view kFh6LogTarget = "sim_bridge::adapters::forza_horizon_6";

using SampleRef = std::shared_ptr<const Fh6Sample>;

// What the adapter shares with its receive loop.
struct Fh6Shared {
  Fh6Shared(const support::time::SystemClock& c, std::chrono::nanoseconds warning_interval)
      : clock(c), warnings(warning_interval) {}
  const support::time::SystemClock& clock;
  support::log::Throttle warnings;
  Fh6LapTimes lap_times;               // the receive loop's own
  std::atomic<bool> connected{false};  // the socket is bound
  // A datagram was taken since the socket was bound: only then is the game there. A bind alone
  // succeeds whether or not anything sends, and must not keep another running game from being
  // connected.
  std::atomic<bool> heard{false};
  std::atomic<std::uint64_t> last_packet_ms{0};  // 0 = none
  support::RwLock<SampleRef> latest;             // null while empty
  TelemetryPublisher stream{kNativeBroadcastCapacity};

  std::uint64_t now_ms() const;
};

// Handles one received datagram: decode, time, cache, publish. The receive loop's body, public
// for the benchmark. False when the length was invalid (and the warning was logged).
bool fh6_handle_datagram(Fh6Shared& shared, std::span<const std::byte> datagram,
                         std::size_t received_length);

class Fh6Listener {
 public:
  // Binds 127.0.0.1:port and starts receiving. The error is the system's text.
  static std::expected<std::unique_ptr<Fh6Listener>, std::string> start(
      std::uint16_t port, std::shared_ptr<Fh6Shared> shared);
  ~Fh6Listener();  // stop()
  Fh6Listener(const Fh6Listener&) = delete;
  Fh6Listener& operator=(const Fh6Listener&) = delete;

  // Ends the receive loop and releases the socket before returning, so the port is free again.
  void stop();

  struct Impl;

 private:
  explicit Fh6Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim_bridge::fh6
