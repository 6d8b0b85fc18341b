/*
 * Pins the text forms of the simulator and activity source enums. Each has a JSON name and a
 * separate code for the database, and the two need not match: LeMansUltimate is "le_mans_ultimate"
 * in JSON and "lmu" when stored. Reading differs by form as well. A stored simulator text that is
 * not recognised falls back to Other, a stored source text that is not recognised gives nullopt,
 * and JSON decoding refuses an unknown name with a message that lists the accepted ones.
 */
#include "activity_store/store/enums.hpp"

#include <gtest/gtest.h>

namespace activity_store {
namespace {

namespace json = support::json;

TEST(SimulatorCodes, JsonNamesAndStoredCodesFollowTheTable) {
  // The rows stand in the order of all_simulators(), because the loop compares entry i of that
  // list with row i. A new simulator needs its row at the same position.
  const std::vector<std::tuple<Simulator, std::string_view, std::string_view>> rows = {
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
  };
  // An ASSERT, so that a length mismatch ends the test before the loop indexes past the shorter
  // list.
  ASSERT_EQ(all_simulators().size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [sim, name, code] = rows[i];
    EXPECT_EQ(all_simulators()[i], sim);
    EXPECT_EQ(json_name(sim), name);
    EXPECT_EQ(as_db_str(sim), code);
    EXPECT_EQ(simulator_from_db_str(code), sim) << code;
    EXPECT_EQ(json::to_json(sim), "\"" + std::string(name) + "\"");
  }
}

// Letter case is ignored, but nothing is trimmed: " lmu" becomes Other. Being a JSON name is not
// enough either, since "le_mans_ultimate" and "dirt_rally_2" are accepted while "i_racing" and
// "assetto_corsa" fall back to Other.
TEST(SimulatorCodes, StoredTextsReadBackCaseInsensitivelyAndOnlyFromTheAcceptedList) {
  const std::vector<std::pair<std::string_view, Simulator>> cases = {
      {"IRacing", Simulator::IRacing},
      {"IR", Simulator::IRacing},
      {"LMU", Simulator::LeMansUltimate},
      {"LeMansUltimate", Simulator::LeMansUltimate},
      {"le_mans_ultimate", Simulator::LeMansUltimate},
      {"dirt_rally_2", Simulator::DirtRally2},
      {"RaceRoom", Simulator::RaceRoom},
      {" lmu", Simulator::Other},
      {"other", Simulator::Other},
      {"unknown", Simulator::Other},
      {"assetto_corsa", Simulator::Other},
      {"i_racing", Simulator::Other},
      {"forza_horizon_6", Simulator::Other},
      {"ForzaHorizon6", Simulator::ForzaHorizon6},
      {"forzahorizon6", Simulator::ForzaHorizon6},
      {"FH6", Simulator::ForzaHorizon6},
      {"", Simulator::Other},
      {"lmu\xE2\x84\xAA", Simulator::Other},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(simulator_from_db_str(text), want) << '"' << text << '"';
  }
}

// Sources get neither case folding nor trimming, and a miss is nullopt, so the caller has to
// handle it.
TEST(ActivitySourceCodes, StoredNamesAreExactAndCaseSensitive) {
  EXPECT_EQ(source_from_db_str("hangar"), ActivitySource::Hangar);
  EXPECT_EQ(source_from_db_str("import"), ActivitySource::Import);
  EXPECT_EQ(source_from_db_str("Hangar"), std::nullopt);
  EXPECT_EQ(source_from_db_str("hangar "), std::nullopt);
  EXPECT_EQ(as_db_str(ActivitySource::Lumen), "lumen");
  EXPECT_EQ(debug_name(ActivitySource::Tutor), "Tutor");
  EXPECT_EQ(as_str(AppKind::Hangar), "hangar");
  EXPECT_EQ(source_of(AppKind::Hangar), ActivitySource::Hangar);
  EXPECT_EQ(source_of(AppKind::Lumen), ActivitySource::Lumen);
}

struct DecodeCase {
  std::string text;
  std::string error;  // empty: decodes to Lumen
};

// A unit variant may come as a bare string or as an object with that single key and a null value.
// An object with no key or two keys is refused before its names matter.
TEST(ActivitySourceCodes, JsonFormsAcceptedAndRefused) {
  const std::vector<DecodeCase> cases = {
      {R"("lumen")", ""},
      {R"({"lumen":null})", ""},
      {R"("Lumen")",
       "unknown variant `Lumen`, expected one of `lumen`, `tutor`, `hangar`, `import`"},
      {R"("HANGAR")",
       "unknown variant `HANGAR`, expected one of `lumen`, `tutor`, `hangar`, `import`"},
      {R"({"lumen":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"lumen":null,"tutor":null})", "invalid value: map, expected map with a single key"},
      {R"(3)", "invalid type: integer `3`, expected string or map"},
      {R"([])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    // Each text is valid JSON, so a refusal further down comes from the decoder and not the
    // parser.
    ASSERT_TRUE(v) << c.text;
    auto r = json::decode<ActivitySource>(*v);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_EQ(*r, ActivitySource::Lumen);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
}

TEST(SimulatorCodes, UnknownJsonNameListsAllTwelveNames) {
  // The name differs from "i_racing" and is refused, though the stored-text reader would take it
  // in any letter case.
  auto r = json::decode<Simulator>(json::Value("iRacing"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "unknown variant `iRacing`, expected one of `i_racing`, `le_mans_ultimate`, "
            "`assetto_corsa_competizione`, `assetto_corsa`, `assetto_corsa_evo`, `r_factor2`, "
            "`automobilista2`, `dirt_rally_2`, `race_room`, `beam_ng`, `forza_horizon_6`, "
            "`other`");
}

}  // namespace
}  // namespace activity_store
