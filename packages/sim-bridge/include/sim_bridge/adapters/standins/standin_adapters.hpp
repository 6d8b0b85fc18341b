// Stand-ins for the adapters this build does not have yet. Each takes the real adapter's place in
// the registration: same simulator, names, configuration keys and broadcast capacity, but it
// opens nothing, so connect fails and every data query answers with the adapter's own
// not-connected error.
#pragma once

#include <cstdint>

#include "sim_bridge/provider/sim_adapter.hpp"

namespace sim_bridge::standins {

SharedAdapter make_le_mans_ultimate();
SharedAdapter make_assetto_corsa_evo();
// Keeps the "udp_port" setting like the real adapter (get_config answers it).
SharedAdapter make_forza_horizon_6(std::uint16_t udp_port);
// Accepts "install_dir"; detects nothing, so "detected_install_dir" stays empty.
SharedAdapter make_assetto_corsa();

}  // namespace sim_bridge::standins
