// The owner of the registered adapters and of the choice of the active one, and the bridge's
// managed state around it.
//
// Lock order: the provider's lock first, then at most one adapter's lock, then that adapter's
// inner locks; never the reverse. Operations that need the provider's write lock are non-const
// and so reachable only through Locked<SimProvider>::write().
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "sim_bridge/provider/detection.hpp"
#include "sim_bridge/provider/iracing_controls.hpp"
#include "sim_bridge/provider/locked.hpp"
#include "sim_bridge/provider/sim_adapter.hpp"

namespace sim_bridge {

// What the auto-connect task and the auto_connect command enable.
inline constexpr std::array<Simulator, 8> kAutoDetectSimulators = {
    Simulator::IRacing,        Simulator::Acc,           Simulator::AssettoCorsaEvo,
    Simulator::LeMansUltimate, Simulator::RFactor2,      Simulator::AssettoCorsa,
    Simulator::Automobilista2, Simulator::ForzaHorizon6,
};
// The fixed order in which one detection is chosen; the enabled list only filters it.
inline constexpr std::array<Simulator, 8> kDetectionPriority = kAutoDetectSimulators;

class SimProvider {
 public:
  SimProvider() = default;
  // Detection through `detection` instead of the system's process list and mappings.
  explicit SimProvider(DetectionEnv detection) : detection_(std::move(detection)) {}

  // Appends; adapters are never removed or reordered, so a stored index stays valid.
  void register_adapter(SharedAdapter adapter);
  // Keeps the typed handle and appends the same adapter to the list.
  void register_iracing(SharedIRacing adapter);

  const std::vector<SharedAdapter>& adapters() const { return adapters_; }
  const std::optional<SharedIRacing>& iracing() const { return iracing_; }
  // The active index; an index not below the number of adapters counts as unset.
  std::optional<std::size_t> active() const;
  std::optional<SharedAdapter> active_adapter() const;
  // For callers that hold the write lock and chose an adapter themselves (the recorder).
  void set_active(std::optional<std::size_t> index) { active_ = index; }

  // The named-adapter walk: each adapter's write lock is taken in turn and its simulator asked;
  // the first match is returned still locked. Empty when no adapter serves `sim`.
  struct LockedAdapter {
    std::size_t index = 0;
    WriteGuard<SimAdapter> guard;
  };
  asio::awaitable<std::optional<LockedAdapter>> lock_adapter_for(Simulator sim) const;

  // Connects the adapter for `sim` and makes it active. Failure: the adapter's error unchanged
  // and `active` kept; no adapter: notConnected "No adapter for <IdentifierName>".
  BridgeTask<SimConnection> connect(Simulator sim);

  // One pass of reuse, detection, choice and connection over the enabled simulators. A success
  // need not be connected: read its `connected`.
  BridgeTask<SimConnection> auto_connect(std::span<const Simulator> enabled);

  const DetectionEnv& detection() const { return detection_; }

 private:
  std::optional<std::size_t> active_;
  std::vector<SharedAdapter> adapters_;
  std::optional<SharedIRacing> iracing_;
  DetectionEnv detection_;
};

// The "sim-bridge" plug-in's managed state: the one provider behind its async lock.
struct SimBridgeState {
  Locked<SimProvider> provider;
};

// The status auto-connect reports for a detection it did not (or could not) connect.
SimConnection not_connected_status(const DetectedSim& detected);

}  // namespace sim_bridge
