// The contract every simulator adapter implements, and the handle the bridge keeps it behind.
//
// Operations come in two kinds. Immediate ones return their value directly and must not wait.
// Asynchronous ones are Asio coroutines that the caller awaits on the shared runtime while it holds
// the adapter's lock. Shared operations (const here) run under the handle's read lock and may run
// concurrently with each other; exclusive ones (non-const) run under its write lock. An adapter
// never takes its own handle's lock; state its background work shares with the operations lives in
// the adapter's own reference-counted state.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sim_bridge/provider/capabilities.hpp"
#include "sim_bridge/provider/locked.hpp"
#include "sim_bridge/provider/telemetry_broadcast.hpp"
#include "sim_bridge/types/connection.hpp"
#include "sim_bridge/types/driver.hpp"
#include "sim_bridge/types/error.hpp"
#include "sim_bridge/types/extended.hpp"
#include "sim_bridge/types/extras.hpp"
#include "sim_bridge/types/session.hpp"
#include "sim_bridge/types/simulator.hpp"
#include "sim_bridge/types/standings.hpp"
#include "sim_bridge/types/telemetry.hpp"

namespace sim_bridge {

template <class T>
using BridgeResult = std::expected<T, BridgeError>;

// What an asynchronous fallible operation returns.
template <class T>
using BridgeTask = asio::awaitable<BridgeResult<T>>;

class SimAdapter {
 public:
  virtual ~SimAdapter() = default;

  // 0. The constant simulator this adapter serves.
  virtual Simulator simulator() const = 0;
  // 1. Feature flags, telemetry rate and the adapter's name.
  virtual Capabilities capabilities() const = 0;
  // 2. Opens the simulator's interface and starts the background work (exclusive).
  virtual BridgeTask<void> connect() = 0;
  // 3. Stops the background work and releases the interface (exclusive).
  virtual BridgeTask<void> disconnect() = 0;
  // 4. The adapter's status now.
  virtual SimConnection connection_status() const = 0;
  // 5. The shared connected flag; must return at once (read by every auto-connect pass).
  virtual bool is_connected() const = 0;
  // 6.-7. Latest data from the background work's snapshot; never waits for the simulator.
  virtual BridgeTask<TelemetryFrame> get_telemetry() const = 0;
  virtual BridgeTask<ExtendedTelemetry> get_extended_telemetry() const = 0;
  // 8. A receiver of the adapter's frame broadcast (exclusive). The first call creates the
  // channel with the adapter's capacity; later calls hand out receivers of the same channel.
  virtual BridgeTask<TelemetryReceiver> subscribe_telemetry() = 0;
  // 9. Drops the kept sender and stops publishing (exclusive).
  virtual BridgeTask<void> unsubscribe_telemetry() = 0;
  // 10.-14. Session, standings, one driver by car index, the local player, sim-specific extras.
  virtual BridgeTask<SessionInfo> get_session() const = 0;
  virtual BridgeTask<Standings> get_standings() const = 0;
  virtual BridgeTask<Driver> get_driver(std::int32_t car_idx) const = 0;
  virtual BridgeTask<Driver> get_player() const = 0;
  virtual BridgeTask<SimExtras> get_extras() const = 0;
  // 15. Hands a runtime setting to the adapter (exclusive). Default: ignores every key.
  virtual void configure(std::string_view key, std::string_view value);
  // 16. A runtime setting as text. Default: nothing for every key.
  virtual std::optional<std::string> get_config(std::string_view key) const;
  // 17. Status after configure, awaited right after it under the same write lock.
  // Default: connection_status() at once.
  virtual asio::awaitable<SimConnection> configure_status();
};

// Every adapter is held as one of these: copies share the lock and the adapter.
using SharedAdapter = Locked<SimAdapter>;

// Wraps a new adapter in its own handle. The typed handle converts to SharedAdapter and keeps
// sharing the same lock, so the provider can hold one adapter both ways.
template <class Adapter, class... Args>
Locked<Adapter> make_shared_adapter(Args&&... args) {
  return Locked<Adapter>::make(std::forward<Args>(args)...);
}

}  // namespace sim_bridge
