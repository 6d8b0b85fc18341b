// The Forza Horizon 6 adapter: listens for the game's Data Out datagrams on 127.0.0.1 and answers
// every query from the latest one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "sim_bridge/provider/sim_adapter.hpp"
#include "support/time.hpp"

namespace sim_bridge {

inline constexpr std::uint16_t kFh6DefaultPort = 5300;

struct Fh6AdapterOptions {
  std::uint16_t udp_port = kFh6DefaultPort;
  // Wall clock for datagram times and the 2000 ms freshness rule; null means the real one. Must
  // outlive the adapter.
  const support::time::SystemClock* clock = nullptr;
  // Anyone on the machine can send datagrams: of each kind of dropped datagram one warning per
  // interval, the next one with the count of those not logged.
  std::chrono::nanoseconds repeated_warning_interval = std::chrono::seconds(10);
};

// Registration: `SharedAdapter(make_shared_fh6_adapter(port))`, or adopt `make_fh6_adapter`.
std::unique_ptr<SimAdapter> make_fh6_adapter(std::uint16_t udp_port = kFh6DefaultPort);
std::unique_ptr<SimAdapter> make_fh6_adapter(Fh6AdapterOptions options);
SharedAdapter make_shared_fh6_adapter(std::uint16_t udp_port = kFh6DefaultPort);

}  // namespace sim_bridge
