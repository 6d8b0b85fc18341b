// The Assetto Corsa EVO adapter: copies the game's three shared-memory pages on its own capture
// thread and answers every query from the latest decoded sample.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/process_list.hpp"
#include "sim_bridge/adapters/ac_evo/acevo_layout.hpp"
#include "sim_bridge/adapters/ac_evo/acevo_pages.hpp"
#include "sim_bridge/provider/sim_adapter.hpp"

namespace sim_bridge {

struct AcEvoPageNames {
  std::string physics = acevo::kPhysicsName;
  std::string graphics = acevo::kGraphicsName;
  std::string statics = acevo::kStaticName;

  // "Local\<prefix>acevo_pmf_physics" and so on: tests give every game its own names.
  static AcEvoPageNames with_prefix(std::string_view prefix);
};

struct AcEvoAdapterOptions {
  AcEvoPageNames names;
  std::chrono::milliseconds pass_interval{8};
  // The process list is read only after this long without a new physics packet, and then at most
  // once per check interval.
  std::chrono::milliseconds idle_before_check{10000};
  std::chrono::milliseconds check_interval{2000};
  // Where the capture looks for "assettocorsaevo.exe"; null means the system's list.
  std::shared_ptr<const platform::ProcessLister> process_lister;
  acevo::AcEvoCopyHooks copy_hooks;
};

// Registration: `SharedAdapter::adopt(make_ac_evo_adapter())`.
std::unique_ptr<SimAdapter> make_ac_evo_adapter(AcEvoAdapterOptions options = {});
SharedAdapter make_shared_ac_evo_adapter();

}  // namespace sim_bridge
