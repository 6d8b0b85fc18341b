// How the plug-in makes its six adapters. Each adapter comes from a factory, so a real adapter
// replaces its stand-in by changing one line of default_adapter_factories() (in
// src/plugin/adapter_factories.cpp) and tests can register fakes in the same order.
#pragma once

#include <cstdint>
#include <functional>

#include "sim_bridge/provider/provider.hpp"

namespace sim_bridge {

struct AdapterFactories {
  std::function<SharedIRacing()> iracing;
  std::function<SharedAdapter()> le_mans_ultimate;
  std::function<SharedAdapter()> assetto_corsa_evo;
  std::function<SharedAdapter(std::uint16_t udp_port)> forza_horizon_6;
  std::function<SharedAdapter(Simulator simulator)> rfactor2;
  std::function<SharedAdapter()> assetto_corsa;
};

// The adapters of this build: the real ones where they exist, stand-ins for the rest.
AdapterFactories default_adapter_factories();

// The Forza Horizon 6 Data Out port registered at start-up (the setup hook may change it later).
inline constexpr std::uint16_t kForzaHorizon6DefaultPort = 5300;

// Registers, in this order: iRacing (also as the provider's iRacing handle), Le Mans Ultimate,
// Assetto Corsa EVO, Forza Horizon 6 on port 5300, rFactor 2, Assetto Corsa. Logs each one.
void register_sim_adapters(SimProvider& provider, const AdapterFactories& factories);

}  // namespace sim_bridge
