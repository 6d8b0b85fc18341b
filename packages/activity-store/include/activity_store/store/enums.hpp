// The simulators and sources every stored session, activity and telemetry file names. Each has a
// JSON name (records on the wire) and a stored code (text columns of activities.db); the two are
// never mixed up.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "support/json.hpp"

namespace activity_store {

// The store's own simulator enumeration; the bridge's sim_bridge::Simulator is a different type.
enum class Simulator : std::uint8_t {
  IRacing,                   // "i_racing", stored "iracing"
  LeMansUltimate,            // "le_mans_ultimate", "lmu"
  AssettoCorsaCompetizione,  // "assetto_corsa_competizione", "acc"
  AssettoCorsa,              // "assetto_corsa", "ac"
  AssettoCorsaEvo,           // "assetto_corsa_evo", "acevo"
  RFactor2,                  // "r_factor2", "rf2"
  Automobilista2,            // "automobilista2", "ams2"
  DirtRally2,                // "dirt_rally_2", "dr2"
  RaceRoom,                  // "race_room", "r3e"
  BeamNg,                    // "beam_ng", "beamng"
  ForzaHorizon6,             // "forza_horizon_6", "fh6"
  Other,                     // "other", stored "unknown"; every unrecognised stored text
};

// The application that produced a row. JSON name and stored code are the same text.
enum class ActivitySource : std::uint8_t { Lumen, Tutor, Hangar, Import };

// The maker's application kinds; kind i and source i name the same application.
enum class AppKind : std::uint8_t { Lumen, Tutor, Hangar };

// All values in index order (the order of the "unknown variant" lists).
std::span<const Simulator> all_simulators();
std::span<const ActivitySource> all_sources();

std::string_view json_name(Simulator sim);
std::string_view json_name(ActivitySource source);
std::string_view as_db_str(Simulator sim);
std::string_view as_db_str(ActivitySource source);
// "Lumen", "Tutor", "Hangar", "Import": the diagnostic form.
std::string_view debug_name(ActivitySource source);
// "lumen", "tutor", "hangar".
std::string_view as_str(AppKind kind);
ActivitySource source_of(AppKind kind);

// Full Unicode lower-casing, then the accepted texts; anything else is Simulator::Other. Never
// fails.
Simulator simulator_from_db_str(std::string_view stored);
// Exact, case-sensitive; readers of stored rows turn no value into Import.
std::optional<ActivitySource> source_from_db_str(std::string_view stored);

// JSON: the name as a string; read also from an object whose single key is a name and whose value
// is null.
void write_json(support::json::Writer& w, Simulator sim);
void write_json(support::json::Writer& w, ActivitySource source);
std::expected<void, support::json::Error> read_json(const support::json::Value& v, Simulator& out);
std::expected<void, support::json::Error> read_json(const support::json::Value& v,
                                                    ActivitySource& out);

}  // namespace activity_store
