#pragma once

// The named types of the bridge and the descriptions of its 22 commands.

#include <cstdint>
#include <string_view>
#include <vector>

#include "sim_bridge/types/type_description.hpp"

namespace sim_bridge {

// Stable 64-bit id of a declared type: FNV-1a of its qualified name.
constexpr std::uint64_t type_id(std::string_view qualified_name) noexcept {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (char c : qualified_name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

namespace type_keys {
#define PF_SIM_TYPE_KEY(Name) \
  inline constexpr TypeKey k##Name{#Name, type_id("sim_bridge::" #Name)};
PF_SIM_TYPE_KEY(SimConnection)
PF_SIM_TYPE_KEY(Simulator)
PF_SIM_TYPE_KEY(BridgeError)
PF_SIM_TYPE_KEY(TelemetryFrame)
PF_SIM_TYPE_KEY(NearbyCarInfo)
PF_SIM_TYPE_KEY(ExtendedTelemetry)
PF_SIM_TYPE_KEY(TireData)
PF_SIM_TYPE_KEY(TireCorner)
PF_SIM_TYPE_KEY(EnergyTelemetry)
PF_SIM_TYPE_KEY(StrategyTelemetry)
PF_SIM_TYPE_KEY(TimingGapTelemetry)
PF_SIM_TYPE_KEY(SessionInfo)
PF_SIM_TYPE_KEY(SessionType)
PF_SIM_TYPE_KEY(SessionState)
PF_SIM_TYPE_KEY(TrackInfo)
PF_SIM_TYPE_KEY(WeatherInfo)
PF_SIM_TYPE_KEY(FlagState)
PF_SIM_TYPE_KEY(SessionProperties)
PF_SIM_TYPE_KEY(Standings)
PF_SIM_TYPE_KEY(Driver)
PF_SIM_TYPE_KEY(CarInfo)
PF_SIM_TYPE_KEY(LicenseInfo)
PF_SIM_TYPE_KEY(DriverMeta)
PF_SIM_TYPE_KEY(IRacingDriverMeta)
PF_SIM_TYPE_KEY(ACDriverMeta)
PF_SIM_TYPE_KEY(LMUDriverMeta)
PF_SIM_TYPE_KEY(RF2DriverMeta)
PF_SIM_TYPE_KEY(DriverStanding)
PF_SIM_TYPE_KEY(SimExtras)
PF_SIM_TYPE_KEY(IRacingExtras)
PF_SIM_TYPE_KEY(ACExtras)
PF_SIM_TYPE_KEY(ACCExtras)
PF_SIM_TYPE_KEY(RF2Extras)
PF_SIM_TYPE_KEY(GenericExtras)
PF_SIM_TYPE_KEY(Capabilities)
PF_SIM_TYPE_KEY(ReplayPositionInfo)
PF_SIM_TYPE_KEY(CameraGroupInfo)
PF_SIM_TYPE_KEY(CameraInfo)
PF_SIM_TYPE_KEY(CameraStateInfo)
#undef PF_SIM_TYPE_KEY
}  // namespace type_keys

// References to named types, registering each on first use.
TypeDescription reference_simulator(TypeRegistry& registry);
TypeDescription reference_sim_connection(TypeRegistry& registry);
TypeDescription reference_bridge_error(TypeRegistry& registry);
TypeDescription reference_tire_corner(TypeRegistry& registry);
TypeDescription reference_driver(TypeRegistry& registry);
TypeDescription reference_capabilities(TypeRegistry& registry);

// Bodies that their callers register (or, for the frame, also write out in place).
TypeDescription describe_telemetry_frame(TypeRegistry& registry);  // registers NearbyCarInfo
TypeDescription describe_session_info(TypeRegistry& registry);     // registers its 6 companions
TypeDescription describe_driver(TypeRegistry& registry);      // CarInfo, LicenseInfo, DriverMeta
TypeDescription describe_sim_extras(TypeRegistry& registry);  // the 5 payload records
TypeDescription describe_fixed_list4(const TypeDescription& element);

// Registers the 39 named types (those present are left alone) and returns the 22 command
// descriptions in command-table order.
std::vector<CommandDescription> export_bridge_types(TypeRegistry& registry);

}  // namespace sim_bridge
