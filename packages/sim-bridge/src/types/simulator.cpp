/*
 * Maps the Simulator enum to its names and back, and reads and writes it as JSON. A single table,
 * kNames, feeds the forward lookups and, through kWireNames, the reverse lookup and the list of
 * names given in the unknown-variant error. The enum values, kNames and kAllSimulators must keep
 * the same order, because one index is used across them.
 */
#include "sim_bridge/types/simulator.hpp"

#include <cstddef>

namespace sim_bridge {

namespace {

struct SimulatorNames {
  std::string_view wire;
  std::string_view identifier;
  std::string_view display;
};

// Indexed by the enum value, so row 4 is "acc". The unknown row has to stay last because names_of
// falls back to back().
constexpr std::array<SimulatorNames, 12> kNames = {{
    {"iRacing", "IRacing", "iRacing"},
    {"leMansUltimate", "LeMansUltimate", "Le Mans Ultimate"},
    {"assettoCorsa", "AssettoCorsa", "Assetto Corsa"},
    {"assettoCorsaEvo", "AssettoCorsaEvo", "Assetto Corsa EVO"},
    {"acc", "Acc", "Assetto Corsa Competizione"},
    {"rFactor2", "RFactor2", "rFactor 2"},
    {"automobilista2", "Automobilista2", "Automobilista 2"},
    {"dirtRally2", "DirtRally2", "Dirt Rally 2.0"},
    {"raceRoom", "RaceRoom", "RaceRoom Racing Experience"},
    {"beamNG", "BeamNG", "BeamNG.drive"},
    {"forzaHorizon6", "ForzaHorizon6", "Forza Horizon 6"},
    {"unknown", "Unknown", "Unknown"},
}};

// Derived at compile time, so the wire names cannot drift from kNames. The size 12 is repeated
// here and must grow with that table.
constexpr std::array<std::string_view, 12> kWireNames = [] {
  std::array<std::string_view, 12> names{};
  for (std::size_t i = 0; i < kNames.size(); ++i) names[i] = kNames[i].wire;
  return names;
}();

const SimulatorNames& names_of(Simulator sim) noexcept {
  const auto code = static_cast<std::size_t>(sim);
  // A value outside the enumeration (a corrupt byte) is reported as the unknown simulator.
  return code < kNames.size() ? kNames[code] : kNames.back();
}

}  // namespace

std::string_view wire_name(Simulator sim) noexcept { return names_of(sim).wire; }
std::string_view display_name(Simulator sim) noexcept { return names_of(sim).display; }
std::string_view identifier_name(Simulator sim) noexcept { return names_of(sim).identifier; }

// Compares exactly, case included: "acc" gives the address of kAllSimulators[4], "ACC" gives null.
// The pointer refers into that array, so the caller does not own it.
const Simulator* simulator_from_wire_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kWireNames.size(); ++i) {
    if (kWireNames[i] == name) return &kAllSimulators[i];
  }
  return nullptr;
}

void write_json(support::json::Writer& out, Simulator sim) { out.value(wire_name(sim)); }

support::json::Error simulator_unknown_variant_error(std::string_view received) {
  return support::json::unknown_variant(received, kWireNames);
}

// Accepts a plain string or a map with one key and a null value: "acc" and {"acc": null} read the
// same. The name is checked before the content, so {"foo": 1} is reported as an unknown variant.
std::expected<void, support::json::Error> read_json(const support::json::Value& value,
                                                    Simulator& out) {
  std::string_view name;
  const support::json::Value* content = nullptr;
  if (const std::string* text = value.as_string()) {
    name = *text;
  } else if (const auto* object = value.as_object()) {
    if (object->size() != 1) {
      return std::unexpected(support::json::invalid_value(value, "map with a single key"));
    }
    name = object->front().key;
    content = &object->front().value;
  } else {
    return std::unexpected(support::json::invalid_type(value, "string or map"));
  }
  const Simulator* sim = simulator_from_wire_name(name);
  if (sim == nullptr) return std::unexpected(simulator_unknown_variant_error(name));
  if (content != nullptr && !content->is_null()) {
    return std::unexpected(support::json::invalid_type(*content, "unit"));
  }
  // Assigned only after all checks have passed, so a failed read leaves the caller's value as it
  // was.
  out = *sim;
  return {};
}

}  // namespace sim_bridge
