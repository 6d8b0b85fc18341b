#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>
#include <support/json.hpp>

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

// Reads a simulator from a JSON string holding a wire name, or from a one-member object whose key
// is the wire name and whose value is null. Anything else fails with the JSON reader's error.
std::expected<void, support::json::Error> read_json(const support::json::Value& value,
                                                    Simulator& out);

// The reader's error for a name that is none of the twelve wire names (no line or column).
support::json::Error simulator_unknown_variant_error(std::string_view received);

}  // namespace sim_bridge
