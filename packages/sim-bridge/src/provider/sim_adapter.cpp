/*
 * Base behaviour for adapters: settings are ignored, lookups find nothing, and configure_status
 * just reports the current connection status.
 */
#include "sim_bridge/provider/sim_adapter.hpp"

namespace sim_bridge {

void SimAdapter::configure(std::string_view /*key*/, std::string_view /*value*/) {}

std::optional<std::string> SimAdapter::get_config(std::string_view /*key*/) const {
  return std::nullopt;
}

asio::awaitable<SimConnection> SimAdapter::configure_status() { co_return connection_status(); }

}  // namespace sim_bridge
