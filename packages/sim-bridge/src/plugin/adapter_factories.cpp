#include "sim_bridge/plugin/adapter_factories.hpp"

#include <support/log.hpp>

#include "sim_bridge/adapters/standins/standin_adapters.hpp"

namespace sim_bridge {

// ---- Adapter registration: one line per adapter. ----
// When a real adapter lands, include its header above and replace its stand-in line, e.g.
//   f.le_mans_ultimate = [] { return SharedAdapter(make_shared_adapter<LeMansUltimateAdapter>());
//   };
// Nothing else in the bridge changes.
AdapterFactories default_adapter_factories() {
  AdapterFactories f;
  f.iracing = [] { return standins::make_iracing(); };
  f.le_mans_ultimate = [] { return standins::make_le_mans_ultimate(); };
  f.assetto_corsa_evo = [] { return standins::make_assetto_corsa_evo(); };
  f.forza_horizon_6 = [](std::uint16_t port) { return standins::make_forza_horizon_6(port); };
  f.rfactor2 = [](Simulator sim) { return standins::make_rfactor2(sim); };
  f.assetto_corsa = [] { return standins::make_assetto_corsa(); };
  return f;
}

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
