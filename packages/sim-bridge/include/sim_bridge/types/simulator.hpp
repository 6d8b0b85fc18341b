#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "sim_bridge/types/json_fwd.hpp"

namespace sim_bridge {

// The bridge's own simulator identifier. The codes (declaration order) are stored in fixed
// tables such as the detection priorities, so the order must never change.
enum class Simulator : std::uint8_t {
  IRacing,
  LeMansUltimate,
  AssettoCorsa,
  AssettoCorsaEvo,
  Acc,
  RFactor2,
  Automobilista2,
  DirtRally2,
  RaceRoom,
  BeamNG,
  ForzaHorizon6,
  Unknown,
};

inline constexpr std::array<Simulator, 12> kAllSimulators = {
    Simulator::IRacing,
    Simulator::LeMansUltimate,
    Simulator::AssettoCorsa,
    Simulator::AssettoCorsaEvo,
    Simulator::Acc,
    Simulator::RFactor2,
    Simulator::Automobilista2,
    Simulator::DirtRally2,
    Simulator::RaceRoom,
    Simulator::BeamNG,
    Simulator::ForzaHorizon6,
    Simulator::Unknown,
};

// camelCase name used in JSON, both written and read ("leMansUltimate", "acc").
std::string_view wire_name(Simulator sim) noexcept;
// Name for people ("Le Mans Ultimate", "Assetto Corsa Competizione").
std::string_view display_name(Simulator sim) noexcept;
// PascalCase name for log lines and "No adapter for <name>" ("LeMansUltimate", "Acc").
std::string_view identifier_name(Simulator sim) noexcept;

// The simulator whose wire name is exactly `name` (case-sensitive, no trimming).
const Simulator* simulator_from_wire_name(std::string_view name) noexcept;

// Writes the wire name as a JSON string.
void write_json(support::json::Writer& out, Simulator sim);

}  // namespace sim_bridge
