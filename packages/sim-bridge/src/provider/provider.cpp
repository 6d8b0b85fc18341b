#include "sim_bridge/provider/provider.hpp"

#include <algorithm>
#include <string>
#include <support/log.hpp>

namespace sim_bridge {
namespace {

constexpr std::string_view kProviderLog = "sim_bridge::provider";

bool is_enabled(std::span<const Simulator> enabled, Simulator sim) {
  return std::find(enabled.begin(), enabled.end(), sim) != enabled.end();
}

// The detected simulators in the order they are chosen: an interface that is up beats one that
// is not; among equals the priority decides.
std::vector<DetectedSim> in_choice_order(const std::vector<DetectedSim>& detected,
                                         std::span<const Simulator> enabled) {
  std::vector<DetectedSim> order;
  for (bool with_api : {true, false}) {
    for (Simulator sim : kDetectionPriority) {
      if (!is_enabled(enabled, sim)) continue;
      for (const DetectedSim& d : detected) {
        if (d.simulator == sim && d.api_available == with_api) {
          order.push_back(d);
          break;
        }
      }
    }
  }
  return order;
}

}  // namespace

void SimProvider::register_adapter(SharedAdapter adapter) {
  adapters_.push_back(std::move(adapter));
}

void SimProvider::register_iracing(SharedIRacing adapter) {
  iracing_ = adapter;
  adapters_.push_back(SharedAdapter(adapter));
}

std::optional<std::size_t> SimProvider::active() const {
  if (active_ && *active_ < adapters_.size()) return active_;
  return std::nullopt;
}

std::optional<SharedAdapter> SimProvider::active_adapter() const {
  if (auto index = active()) return adapters_[*index];
  return std::nullopt;
}

asio::awaitable<std::optional<SimProvider::LockedAdapter>> SimProvider::lock_adapter_for(
    Simulator sim) const {
  // Copy the handles first: the walk suspends, and the caller's lock keeps the list stable, but
  // this frame should not depend on that.
  std::vector<SharedAdapter> adapters = adapters_;
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    auto guard = co_await adapters[i].write();
    if (guard->simulator() == sim) co_return LockedAdapter{i, std::move(guard)};
  }
  co_return std::nullopt;
}

BridgeTask<SimConnection> SimProvider::connect(Simulator sim) {
  auto found = co_await lock_adapter_for(sim);
  if (!found) {
    co_return std::unexpected(
        BridgeError::not_connected("No adapter for " + std::string(identifier_name(sim))));
  }
  auto connected = co_await found->guard->connect();
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  SimConnection status = found->guard->connection_status();
  active_ = found->index;
  co_return status;
}

BridgeTask<SimConnection> SimProvider::auto_connect(std::span<const Simulator> enabled) {
  auto log = support::log::get(kProviderLog);
  if (adapters_.empty())
    co_return std::unexpected(BridgeError::not_connected("No adapters registered"));
  if (enabled.empty()) {
    co_return std::unexpected(
        BridgeError::not_connected("No simulators enabled for auto-detection"));
  }

  std::vector<SharedAdapter> adapters = adapters_;
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    auto guard = co_await adapters[i].read();
    if (is_enabled(enabled, guard->simulator()) && guard->is_connected()) {
      active_ = i;
      co_return guard->connection_status();
    }
  }
  active_.reset();

  Detection detection = co_await detect_running_sims(detection_);
  if (!detection)
    log->debug("Auto-connect could not list processes: {}", detection.error().message);
  const std::vector<DetectedSim> none;
  const std::vector<DetectedSim> order = in_choice_order(detection ? *detection : none, enabled);
  if (order.empty()) {
    co_return std::unexpected(BridgeError::not_connected("No simulator detected or running"));
  }
  // A game whose interface is up but that never gets ready (iRacing in its menus) must not keep
  // the other running games from being connected: after a failed connect the next one with its
  // interface up is tried.
  for (const DetectedSim& detected : order) {
    if (&detected != &order.front() && !detected.api_available) break;
    log->info("Detected {} (api_available={})", detected.name, detected.api_available);
    if (!detected.api_available) break;
    bool tried = false;
    for (std::size_t i = 0; i < adapters.size() && !tried; ++i) {
      auto guard = co_await adapters[i].write();
      if (guard->simulator() != detected.simulator) continue;
      tried = true;
      auto connected = co_await guard->connect();
      if (connected) {
        active_ = i;
        log->info("Connected to {}", detected.name);
        co_return guard->connection_status();
      }
      log->warn("Failed to connect to {}: {}", detected.name, connected.error().display());
      // A game that sends to a port cannot be reached while someone else holds it; the status
      // says so instead of asking the user to go on track.
      if (detected.simulator == Simulator::ForzaHorizon6 && &detected == &order.front()) {
        SimConnection status = not_connected_status(detected);
        status.error = connected.error().message;
        co_return status;
      }
    }
    if (!tried) break;  // no adapter for it: reported as it is
  }
  co_return not_connected_status(order.front());
}

SimConnection not_connected_status(const DetectedSim& detected) {
  SimConnection status;
  status.simulator = detected.simulator;
  status.detected = true;
  status.connected = false;
  status.quality = 0.0f;
  status.adapter = detected.name;
  std::string error(display_name(detected.simulator));
  if (detected.api_available) {
    error +=
        " is running but not in an active session yet. Recording will start automatically when "
        "you go on track.";
  } else if (detected.simulator == Simulator::LeMansUltimate ||
             detected.simulator == Simulator::RFactor2) {
    error +=
        " process detected but shared memory API unavailable. Install the "
        "rF2SharedMemoryMapPlugin in the Plugins folder.";
  } else {
    error += " process detected but shared memory is not available yet.";
  }
  status.error = std::move(error);
  return status;
}

}  // namespace sim_bridge
