// The rFactor 2 adapter: reads the rFactor 2 shared memory map plugin's eight buffers through an
// update task on the caller's runtime and answers every query from the latest snapshot. Le Mans
// Ultimate can be served through the same plugin (only the capabilities' names change).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "sim_bridge/adapters/rfactor2/rf2_client.hpp"
#include "sim_bridge/provider/sim_adapter.hpp"

namespace sim_bridge {

struct RFactor2AdapterOptions {
  Simulator simulator = Simulator::RFactor2;
  rf2::Rf2ClientOptions client;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds update_interval{16};  // pause after each published snapshot
  std::chrono::milliseconds poll_interval{1};     // counter checks while nothing changed
};

struct Rf2Shared;

class RFactor2Adapter final : public SimAdapter {
 public:
  explicit RFactor2Adapter(RFactor2AdapterOptions options = {});
  ~RFactor2Adapter() override;

  Simulator simulator() const override;
  Capabilities capabilities() const override;
  BridgeTask<void> connect() override;
  BridgeTask<void> disconnect() override;
  SimConnection connection_status() const override;
  bool is_connected() const override;
  BridgeTask<TelemetryFrame> get_telemetry() const override;
  BridgeTask<ExtendedTelemetry> get_extended_telemetry() const override;
  BridgeTask<TelemetryReceiver> subscribe_telemetry() override;
  BridgeTask<void> unsubscribe_telemetry() override;
  BridgeTask<SessionInfo> get_session() const override;
  BridgeTask<Standings> get_standings() const override;
  BridgeTask<Driver> get_driver(std::int32_t car_idx) const override;
  BridgeTask<Driver> get_player() const override;
  BridgeTask<SimExtras> get_extras() const override;

  // Update tasks alive right now (0 or 1 once a disconnect or reconnect has settled).
  std::size_t running_update_tasks() const;

 private:
  RFactor2AdapterOptions options_;
  std::shared_ptr<Rf2Shared> shared_;
  std::shared_ptr<rf2::Rf2Client> client_;
};

// Registration: `SharedAdapter::adopt(make_rfactor2_adapter(...))`.
std::unique_ptr<SimAdapter> make_rfactor2_adapter(RFactor2AdapterOptions options = {});

}  // namespace sim_bridge
