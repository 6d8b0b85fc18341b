/*
 * Separates making adapters from registering them. One function returns a set of callables, and
 * the other calls each of them once and hands the result to the provider. Because the set is a
 * parameter, a caller can pass different factories without changing the registration.
 */
#include "sim_bridge/plugin/adapter_factories.hpp"

#include <support/log.hpp>

#include "sim_bridge/adapters/ac_evo/acevo_adapter.hpp"
#include "sim_bridge/adapters/assetto_corsa/ac_adapter.hpp"
#include "sim_bridge/adapters/forza_horizon_6/fh6_adapter.hpp"
#include "sim_bridge/adapters/iracing/iracing_adapter.hpp"
#include "sim_bridge/adapters/lmu/lmu_adapter.hpp"
#include "sim_bridge/adapters/rfactor2/rf2_adapter.hpp"
#include "sim_bridge/adapters/standins/standin_adapters.hpp"

namespace sim_bridge {

// ---- Adapter registration: one line per adapter. ----
// Every adapter is real now; a new one includes its header above and adds its line.
AdapterFactories default_adapter_factories() {
  AdapterFactories f;
  // Its result is not passed through adopt() like the others, and it is registered through a call
  // of its own.
  f.iracing = [] { return make_iracing_adapter(); };
  f.le_mans_ultimate = [] { return SharedAdapter::adopt(make_lmu_adapter()); };
  f.assetto_corsa_evo = [] { return SharedAdapter::adopt(make_ac_evo_adapter()); };
  f.forza_horizon_6 = [](std::uint16_t port) {
    return SharedAdapter::adopt(make_fh6_adapter(port));
  };
  // The caller picks the simulator id, which reaches the adapter through its options.
  f.rfactor2 = [](Simulator sim) {
    RFactor2AdapterOptions options;
    options.simulator = sim;
    return SharedAdapter::adopt(make_rfactor2_adapter(std::move(options)));
  };
  f.assetto_corsa = [] { return SharedAdapter::adopt(make_ac_adapter()); };
  return f;
}

// The factories are called unchecked, so all six must be set. Each log line follows its
// registration, so if one throws, the last line shows how far it got.
void register_sim_adapters(SimProvider& provider, const AdapterFactories& factories) {
  auto log = support::log::get("sim_bridge::plugin");
  provider.register_iracing(factories.iracing());
  log->info("Registered iRacing adapter");
  provider.register_adapter(factories.le_mans_ultimate());
  log->info("Registered Le Mans Ultimate adapter (native)");
  provider.register_adapter(factories.assetto_corsa_evo());
  log->info("Registered Assetto Corsa EVO adapter (native shared memory)");
  provider.register_adapter(factories.forza_horizon_6(kForzaHorizon6DefaultPort));
  log->info("Registered Forza Horizon 6 adapter (Data Out UDP)");
  provider.register_adapter(factories.rfactor2(Simulator::RFactor2));
  log->info("Registered rFactor 2 adapter");
  provider.register_adapter(factories.assetto_corsa());
  log->info("Registered Assetto Corsa adapter");
}

}  // namespace sim_bridge
