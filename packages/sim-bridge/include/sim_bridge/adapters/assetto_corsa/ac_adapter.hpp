// The Assetto Corsa adapter: opens the game's three pages within a connect deadline, keeps the
// latest snapshot through one update task per connection, and answers every query from it, with
// car and track names from the game's content folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "sim_bridge/adapters/assetto_corsa/ac_client.hpp"
#include "sim_bridge/adapters/assetto_corsa/ac_content.hpp"
#include "sim_bridge/provider/sim_adapter.hpp"

namespace sim_bridge {

struct AcAdapterOptions {
  ac::AcPageNames names;
  ac::AcClientTiming timing;
  std::chrono::milliseconds connect_deadline{5000};
  // The update task gives up after this long without a new packet, or after `off_limit`
  // consecutive status-off reads `off_retry` apart.
  std::chrono::milliseconds stale_deadline{10000};
  std::chrono::milliseconds off_retry{50};
  std::uint32_t off_limit = 50;
  std::chrono::milliseconds publish_interval{16};
  // Where the install folder is looked for; default AcDiscovery::system().
  std::optional<ac::AcDiscovery> discovery;
  // The folder holding "Documents\Assetto Corsa\setups"; default the user profile.
  std::optional<std::filesystem::path> setups_profile;
};

// Registration: `SharedAdapter::adopt(make_ac_adapter())`.
std::unique_ptr<SimAdapter> make_ac_adapter(AcAdapterOptions options = {});

}  // namespace sim_bridge
