/*
 * Converts simulators, activity sources and app kinds between enum values, JSON names and database
 * text. Writing casts the enum value to a table index, so the tables must keep enumerator order.
 * Reading JSON goes the other way: a name becomes a table position, and that position picks the
 * enum value from a parallel list. Stored simulator text instead goes through an alias table and
 * falls back to the catch-all, while an unknown stored source gives an empty result. The tables
 * are compile-time constants, so nothing has to be set up before the first call.
 */
#include "activity_store/store/enums.hpp"

#include <array>
#include <string>

namespace activity_store {

namespace json = support::json;

namespace {

struct SimRow {
  Simulator value;
  std::string_view json;
  std::string_view db;
};

// A row's position must equal the numeric value of its simulator, because json_name and as_db_str
// index by the cast value without comparing the value member. RaceRoom, for example, must be 8 to
// reach "race_room" and "r3e".
constexpr std::array<SimRow, 12> kSims = {{
    {Simulator::IRacing, "i_racing", "iracing"},
    {Simulator::LeMansUltimate, "le_mans_ultimate", "lmu"},
    {Simulator::AssettoCorsaCompetizione, "assetto_corsa_competizione", "acc"},
    {Simulator::AssettoCorsa, "assetto_corsa", "ac"},
    {Simulator::AssettoCorsaEvo, "assetto_corsa_evo", "acevo"},
    {Simulator::RFactor2, "r_factor2", "rf2"},
    {Simulator::Automobilista2, "automobilista2", "ams2"},
    {Simulator::DirtRally2, "dirt_rally_2", "dr2"},
    {Simulator::RaceRoom, "race_room", "r3e"},
    {Simulator::BeamNg, "beam_ng", "beamng"},
    {Simulator::ForzaHorizon6, "forza_horizon_6", "fh6"},
    {Simulator::Other, "other", "unknown"},
}};

// Every stored text that reads back as a simulator other than the catch-all.
struct StoredAlias {
  std::string_view text;
  Simulator value;
};
// Texts here must be lower case, since the lookup lowers its input before comparing. A db code
// from kSims that had no entry would be written by as_db_str but read back as Other; "unknown" can
// be left out because the fallback already gives Other.
constexpr std::array<StoredAlias, 23> kStoredAliases = {{
    {"iracing", Simulator::IRacing},
    {"ir", Simulator::IRacing},
    {"lmu", Simulator::LeMansUltimate},
    {"lemansultimate", Simulator::LeMansUltimate},
    {"le_mans_ultimate", Simulator::LeMansUltimate},
    {"acc", Simulator::AssettoCorsaCompetizione},
    {"assettocorsacompetizione", Simulator::AssettoCorsaCompetizione},
    {"ac", Simulator::AssettoCorsa},
    {"assettocorsa", Simulator::AssettoCorsa},
    {"acevo", Simulator::AssettoCorsaEvo},
    {"assettocorsaevo", Simulator::AssettoCorsaEvo},
    {"rf2", Simulator::RFactor2},
    {"rfactor2", Simulator::RFactor2},
    {"ams2", Simulator::Automobilista2},
    {"automobilista2", Simulator::Automobilista2},
    {"dr2", Simulator::DirtRally2},
    {"dirtrally2", Simulator::DirtRally2},
    {"dirt_rally_2", Simulator::DirtRally2},
    {"r3e", Simulator::RaceRoom},
    {"raceroom", Simulator::RaceRoom},
    {"beamng", Simulator::BeamNg},
    {"fh6", Simulator::ForzaHorizon6},
    {"forzahorizon6", Simulator::ForzaHorizon6},
}};

// Must follow the order of kSims: read_json finds a position in kSimNames and takes the simulator
// at the same position here.
constexpr std::array<Simulator, 12> kAllSims = {
    Simulator::IRacing,        Simulator::LeMansUltimate,  Simulator::AssettoCorsaCompetizione,
    Simulator::AssettoCorsa,   Simulator::AssettoCorsaEvo, Simulator::RFactor2,
    Simulator::Automobilista2, Simulator::DirtRally2,      Simulator::RaceRoom,
    Simulator::BeamNg,         Simulator::ForzaHorizon6,   Simulator::Other};

constexpr std::array<ActivitySource, 4> kAllSources = {
    ActivitySource::Lumen, ActivitySource::Tutor, ActivitySource::Hangar, ActivitySource::Import};
// Shares its order with kAllSources and kSourceDebug, and as_str also indexes it by AppKind.
// Moving an entry means moving it in the parallel tables too.
constexpr std::array<std::string_view, 4> kSourceNames = {"lumen", "tutor", "hangar", "import"};
constexpr std::array<std::string_view, 4> kSourceDebug = {"Lumen", "Tutor", "Hangar", "Import"};

// Extracts the JSON column of kSims as the plain list that read_name_index takes, so the names are
// spelled in one place. Evaluated at compile time, where a write past the twelfth slot would fail
// the build.
constexpr std::array<std::string_view, 12> sim_names() {
  std::array<std::string_view, 12> out{};
  for (std::size_t i = 0; i < kSims.size(); ++i) out[i] = kSims[i].json;
  return out;
}
constexpr std::array<std::string_view, 12> kSimNames = sim_names();

// The one JSON form of both enumerations: the name as a string, or an object whose single key is
// a name with a null value.
std::expected<std::size_t, json::Error> read_name_index(const json::Value& v,
                                                        std::span<const std::string_view> names) {
  if (v.is_string()) return json::read_variant_index(v, names);
  if (const auto* obj = v.as_object()) {
    if (obj->size() != 1) return std::unexpected(json::invalid_value(v, "map with a single key"));
    const auto& member = obj->front();
    // One past the last position means "not found", as no real match can produce it.
    std::size_t index = names.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == member.key) index = i;
    }
    if (index == names.size()) {
      return std::unexpected(json::unknown_variant(member.key, names, member.key_end));
    }
    // The key is checked before its value, so an unknown name with a non-null value is reported as
    // an unknown name. With the simulator names, {"race_room": null} passes both checks and gives
    // 8.
    if (!member.value.is_null()) return std::unexpected(json::invalid_type(member.value, "unit"));
    return index;
  }
  return std::unexpected(json::invalid_type(v, "string or map"));
}

}  // namespace

// The span views a constant array with static storage, so callers may keep it.
std::span<const Simulator> all_simulators() { return kAllSims; }
std::span<const ActivitySource> all_sources() { return kAllSources; }

std::string_view json_name(Simulator sim) { return kSims[static_cast<std::size_t>(sim)].json; }
std::string_view as_db_str(Simulator sim) { return kSims[static_cast<std::size_t>(sim)].db; }
std::string_view json_name(ActivitySource source) {
  return kSourceNames[static_cast<std::size_t>(source)];
}
// Sources are stored under their JSON names, so renaming one in kSourceNames also changes which
// database text is written and recognised.
std::string_view as_db_str(ActivitySource source) { return json_name(source); }
std::string_view debug_name(ActivitySource source) {
  return kSourceDebug[static_cast<std::size_t>(source)];
}
std::string_view as_str(AppKind kind) { return kSourceNames[static_cast<std::size_t>(kind)]; }
// Converts by number alone, so the values of AppKind must agree with those of ActivitySource.
ActivitySource source_of(AppKind kind) { return static_cast<ActivitySource>(kind); }

// Never reports failure: text that matches no alias becomes Other. "LMU" is lowered to "lmu" and
// gives LeMansUltimate.
Simulator simulator_from_db_str(std::string_view stored) {
  // Full Unicode lower-casing maps only one non-ASCII character to ASCII (KELVIN SIGN to "k"),
  // and no accepted text holds a "k"; so lower-casing ASCII letters gives the same answers, and
  // any other non-ASCII byte means no match.
  std::string lower(stored);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& alias : kStoredAliases) {
    if (alias.text == lower) return alias.value;
  }
  return Simulator::Other;
}

// Matching is case-sensitive, unlike the simulator lookup: "tutor" is found, "Tutor" gives
// nullopt.
std::optional<ActivitySource> source_from_db_str(std::string_view stored) {
  for (std::size_t i = 0; i < kSourceNames.size(); ++i) {
    if (kSourceNames[i] == stored) return kAllSources[i];
  }
  return std::nullopt;
}

void write_json(json::Writer& w, Simulator sim) { w.value(json_name(sim)); }
void write_json(json::Writer& w, ActivitySource source) { w.value(json_name(source)); }

// Assigns out after the name has been resolved, so a failed read leaves the caller's value as it
// was.
std::expected<void, json::Error> read_json(const json::Value& v, Simulator& out) {
  auto index = read_name_index(v, kSimNames);
  if (!index) return std::unexpected(std::move(index.error()));
  out = kAllSims[*index];
  return {};
}

std::expected<void, json::Error> read_json(const json::Value& v, ActivitySource& out) {
  auto index = read_name_index(v, kSourceNames);
  if (!index) return std::unexpected(std::move(index.error()));
  out = kAllSources[*index];
  return {};
}

}  // namespace activity_store
