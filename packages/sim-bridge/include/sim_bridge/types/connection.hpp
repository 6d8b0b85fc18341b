#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim_bridge/types/json_fwd.hpp"
#include "sim_bridge/types/simulator.hpp"

namespace sim_bridge {

// Connection status of one adapter, built anew on every request.
struct SimConnection {
  Simulator simulator = Simulator::Unknown;
  bool detected = false;
  bool connected = false;
  float quality = 0.0f;                     // 0.0 to 1.0
  std::optional<std::uint64_t> lastUpdate;  // ms since the Unix epoch
  std::optional<std::string> error;
  std::vector<std::string> warnings;  // left out of the JSON when empty
  std::string adapter;

  bool operator==(const SimConnection&) const = default;
};

void write_json(support::json::Writer& out, const SimConnection& status);

}  // namespace sim_bridge
