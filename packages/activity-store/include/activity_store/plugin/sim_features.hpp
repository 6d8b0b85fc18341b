// What each simulator offers the analysis views, its name for people, and the loose parsing of a
// simulator name.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "activity_store/store/enums.hpp"
#include "support/json.hpp"

namespace activity_store {

enum class SimFeature : std::uint8_t {
  ReplayFrameSeek,
  SectorTiming,
  TelemetryApi,
  OpponentData,
  IncidentTracking,
  FuelData,
  TireData,
  WeatherData,
  OfficialResults,
  DriverRatings,
  PitStrategy,
  FlagState,
  SetupData,
  SessionType,
  TrackMap,
  DeltaTiming,
  BrakeBias,
  ElectronicsData,
  MultiClass,
  DriverSwap,
};

inline constexpr std::size_t kSimFeatureCount = 20;

// All features in order.
std::span<const SimFeature> all_sim_features();
// "replay_frame_seek" ... "driver_swap".
std::string_view json_name(SimFeature feature);

bool sim_feature_supported(Simulator sim, SimFeature feature);
// "iRacing", "Le Mans Ultimate", ..., "Unknown" for Simulator::Other.
std::string_view sim_display_name(Simulator sim);

// The order in which the front-end lists the simulators (Assetto Corsa EVO after BeamNG).
std::span<const Simulator> listed_simulators();

void write_json(support::json::Writer& w, SimFeature feature);
// The exact name, or an object whose one key is the name.
std::expected<void, support::json::Error> read_json(const support::json::Value& v, SimFeature& out);

}  // namespace activity_store
