/*
 * Holds the feature table: which simulator supports which feature, and the names both go by. Names
 * are found by using the enum's value as an array index, without a range check, so the arrays have
 * to follow the order of the enums. The support rules are code, not data: two simulators are
 * settled up front and a switch over the feature decides for the rest. Reading a feature from JSON
 * goes the other way, from a name to its index and from there to the enum.
 */
#include "activity_store/plugin/sim_features.hpp"

#include <array>

namespace activity_store {
namespace {

namespace json = support::json;
using S = Simulator;
using F = SimFeature;

// Entry i must name the same feature as entry i of kAllFeatures: json_name indexes this array by
// enum value, and read_json takes an index found here into the other one. A new feature needs an
// entry at the same place in both.
constexpr std::array<std::string_view, kSimFeatureCount> kFeatureNames = {
    "replay_frame_seek", "sector_timing",    "telemetry_api", "opponent_data",
    "incident_tracking", "fuel_data",        "tire_data",     "weather_data",
    "official_results",  "driver_ratings",   "pit_strategy",  "flag_state",
    "setup_data",        "session_type",     "track_map",     "delta_timing",
    "brake_bias",        "electronics_data", "multi_class",   "driver_swap",
};

constexpr std::array<SimFeature, kSimFeatureCount> kAllFeatures = {
    F::ReplayFrameSeek,  F::SectorTiming,    F::TelemetryApi, F::OpponentData,
    F::IncidentTracking, F::FuelData,        F::TireData,     F::WeatherData,
    F::OfficialResults,  F::DriverRatings,   F::PitStrategy,  F::FlagState,
    F::SetupData,        F::SessionType,     F::TrackMap,     F::DeltaTiming,
    F::BrakeBias,        F::ElectronicsData, F::MultiClass,   F::DriverSwap,
};

// Indexed by the simulator's enum value, so entries cannot be reordered for display; that is what
// kListed is for.
constexpr std::array<std::string_view, 12> kDisplayNames = {
    "iRacing",         "Le Mans Ultimate",  "Assetto Corsa Competizione",
    "Assetto Corsa",   "Assetto Corsa EVO", "rFactor 2",
    "Automobilista 2", "Dirt Rally 2.0",    "RaceRoom Racing Experience",
    "BeamNG.drive",    "Forza Horizon 6",   "Unknown",
};

// The order in which simulators are offered, free of the enum's order: Assetto Corsa EVO is fifth
// among the display names but tenth here.
constexpr std::array<Simulator, 12> kListed = {
    S::IRacing,         S::LeMansUltimate, S::AssettoCorsaCompetizione,
    S::AssettoCorsa,    S::RFactor2,       S::Automobilista2,
    S::DirtRally2,      S::RaceRoom,       S::BeamNg,
    S::AssettoCorsaEvo, S::ForzaHorizon6,  S::Other,
};

template <std::size_t N>
constexpr bool one_of(Simulator sim, const std::array<Simulator, N>& set) {
  for (Simulator s : set) {
    if (s == sim) return true;
  }
  return false;
}

}  // namespace

std::span<const SimFeature> all_sim_features() { return kAllFeatures; }

std::string_view json_name(SimFeature feature) {
  return kFeatureNames[static_cast<std::size_t>(feature)];
}

bool sim_feature_supported(Simulator sim, SimFeature feature) {
  // These two come before the switch, so the cases below speak only of the remaining simulators. A
  // feature that returns true there is still unsupported for Other.
  if (sim == S::Other) return false;
  if (sim == S::IRacing) return true;
  // Every feature has its own case and there is no default, which lets a compiler warn about a new
  // one left out. For RaceRoom, WeatherData gives false and TrackMap gives true, as only the
  // second set names it.
  switch (feature) {
    case F::ReplayFrameSeek:
    case F::DriverRatings:
      return false;  // iRacing only
    case F::IncidentTracking:
    case F::OfficialResults:
      return sim == S::AssettoCorsaCompetizione;
    case F::SectorTiming:
    case F::TelemetryApi:
    case F::FuelData:
    case F::SessionType:
      return true;
    case F::OpponentData:
    case F::TireData:
    case F::PitStrategy:
    case F::FlagState:
    case F::SetupData:
    case F::DeltaTiming:
    case F::BrakeBias:
      return sim != S::DirtRally2;
    case F::WeatherData:
      return one_of(sim, std::array{S::LeMansUltimate, S::AssettoCorsaCompetizione, S::RFactor2,
                                    S::Automobilista2});
    case F::TrackMap:
      return one_of(sim, std::array{S::LeMansUltimate, S::AssettoCorsaCompetizione, S::RFactor2,
                                    S::RaceRoom});
    case F::ElectronicsData:
      return one_of(sim,
                    std::array{S::LeMansUltimate, S::AssettoCorsaCompetizione, S::Automobilista2});
    case F::MultiClass:
      return one_of(sim, std::array{S::LeMansUltimate, S::RFactor2, S::Automobilista2});
    case F::DriverSwap:
      return one_of(sim, std::array{S::LeMansUltimate, S::AssettoCorsaCompetizione, S::RFactor2});
  }
  // Reached only by a value that matches no case; it counts as unsupported.
  return false;
}

std::string_view sim_display_name(Simulator sim) {
  return kDisplayNames[static_cast<std::size_t>(sim)];
}

std::span<const Simulator> listed_simulators() { return kListed; }

void write_json(json::Writer& w, SimFeature feature) { w.value(json_name(feature)); }

// Accepts a feature in two forms, "fuel_data" or {"fuel_data": null}; both give index 5 and so
// FuelData. The output is written only on success and keeps its old value on an error.
std::expected<void, json::Error> read_json(const json::Value& v, SimFeature& out) {
  // One past the last index stands for not found; the map branch tests for it after its search.
  std::size_t index = kFeatureNames.size();
  if (v.is_string()) {
    auto found = json::read_variant_index(v, kFeatureNames);
    if (!found) return std::unexpected(std::move(found.error()));
    index = *found;
  } else if (const auto* obj = v.as_object()) {
    // Checked before front() is called, which needs at least one member. An empty map is refused
    // here as well as one with several keys.
    if (obj->size() != 1) return std::unexpected(json::invalid_value(v, "map with a single key"));
    const auto& member = obj->front();
    for (std::size_t i = 0; i < kFeatureNames.size(); ++i) {
      if (kFeatureNames[i] == member.key) index = i;
    }
    if (index == kFeatureNames.size()) {
      return std::unexpected(json::unknown_variant(member.key, kFeatureNames, member.key_end));
    }
    // The name is checked before the value, so a map with an unknown key and a value other than
    // null is reported for its key.
    if (!member.value.is_null()) return std::unexpected(json::invalid_type(member.value, "unit"));
  } else {
    return std::unexpected(json::invalid_type(v, "string or map"));
  }
  out = kAllFeatures[index];
  return {};
}

}  // namespace activity_store
