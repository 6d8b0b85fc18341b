/*
 * Drives the simulator capability commands through StoreApp and compares their JSON answers as
 * exact text. The first test calls the feature table directly, without an application, so a wrong
 * table shows up apart from a wrong command. The fixture tests then send the same kind of
 * questions as command arguments, which adds argument decoding and the "ok:" or "err:" prefix to
 * what is checked.
 */
#include <gtest/gtest.h>

#include "activity_store/plugin/sim_features.hpp"
#include "plugin_harness.hpp"

namespace activity_store::testing {
namespace {

// Members are built in declaration order and each needs the one before: the lister takes the
// sandbox's marker, and the application's options take both. Reordering them would hand out
// references to unbuilt objects.
class SimCommands : public ::testing::Test {
 protected:
  Sandbox sandbox_;
  SandboxLister lister_{sandbox_.marker()};
  StoreApp app_{StoreApp::default_options(sandbox_, lister_)};
};

TEST(SimFeatureTable, CountsPerSimulatorAndCrossChecks) {
  // Number of supported features per simulator. A feature added to or removed from any set changes
  // a total here, and the row for Other pins that an unknown simulator supports nothing.
  const std::pair<Simulator, int> counts[] = {
      {Simulator::IRacing, 20},        {Simulator::AssettoCorsaCompetizione, 17},
      {Simulator::LeMansUltimate, 16}, {Simulator::RFactor2, 15},
      {Simulator::Automobilista2, 14}, {Simulator::RaceRoom, 12},
      {Simulator::AssettoCorsa, 11},   {Simulator::AssettoCorsaEvo, 11},
      {Simulator::BeamNg, 11},         {Simulator::ForzaHorizon6, 11},
      {Simulator::DirtRally2, 4},      {Simulator::Other, 0},
  };
  for (auto [sim, count] : counts) {
    int n = 0;
    for (SimFeature f : all_sim_features()) n += sim_feature_supported(sim, f) ? 1 : 0;
    EXPECT_EQ(n, count) << json_name(sim);
  }
  // Spot checks of the explicit sets.
  EXPECT_TRUE(sim_feature_supported(Simulator::RaceRoom, SimFeature::TrackMap));
  EXPECT_FALSE(sim_feature_supported(Simulator::Automobilista2, SimFeature::TrackMap));
  EXPECT_TRUE(
      sim_feature_supported(Simulator::AssettoCorsaCompetizione, SimFeature::OfficialResults));
  EXPECT_FALSE(sim_feature_supported(Simulator::LeMansUltimate, SimFeature::IncidentTracking));
  EXPECT_FALSE(sim_feature_supported(Simulator::AssettoCorsaCompetizione, SimFeature::MultiClass));
}

TEST_F(SimCommands, AnswersThroughTheWindow) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"sim":"i_racing","feature":"driver_swap"})", "ok:true"},
      {R"({"sim":"other","feature":"sector_timing"})", "ok:false"},
      {R"({"sim":"i_racing","feature":{"track_map":null}})", "ok:true"},
      {R"({"sim":{"race_room":null},"feature":"track_map"})", "ok:true"},
  };
  for (auto [args, expected] : cases) EXPECT_EQ(app_.call("sim_supports_feature", args), expected);
  // A feature may be written as a string or as an object with exactly one key whose value is null.
  // A second key makes the variant ambiguous, so the argument is refused.
  EXPECT_TRUE(app_.call("sim_supports_feature",
                        R"({"sim":"i_racing","feature":{"track_map":null,"x":null}})")
                  .starts_with("err:invalid args `feature`"));
  EXPECT_EQ(app_.call("sim_available_features", R"({"sim":"dirt_rally_2"})"),
            R"(ok:["sector_timing","telemetry_api","fuel_data","session_type"])");
  EXPECT_EQ(app_.call("sim_available_features", R"({"sim":"other"})"), "ok:[]");
  const std::string all_unavailable = app_.call("sim_unavailable_features", R"({"sim":"other"})");
  // Only the two ends of the list are compared, which pins the order without repeating every
  // feature.
  EXPECT_TRUE(all_unavailable.starts_with(R"(ok:["replay_frame_seek","sector_timing")"));
  EXPECT_TRUE(all_unavailable.ends_with(R"("multi_class","driver_swap"])"));
  EXPECT_EQ(app_.call("sim_display_name", R"({"sim":"other"})"), R"(ok:"Unknown")");
  EXPECT_EQ(app_.call("sim_display_name", R"({"sim":"race_room"})"),
            R"(ok:"RaceRoom Racing Experience")");
  EXPECT_EQ(app_.call("sim_get_all"),
            R"(ok:["i_racing","le_mans_ultimate","assetto_corsa_competizione","assetto_corsa",)"
            R"("r_factor2","automobilista2","dirt_rally_2","race_room","beam_ng",)"
            R"("assetto_corsa_evo","forza_horizon_6","other"])");
}

// The spellings accepted here are not the wire names. "iRacing" lowers to "iracing" and matches,
// while "i_racing" falls to "other"; " acc" does too, because blanks are not trimmed.
TEST_F(SimCommands, FromStringLowerCasesAndMatchesExactly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"iRacing", "i_racing"},
      {"IR", "i_racing"},
      {"LMU", "le_mans_ultimate"},
      {"Le Mans Ultimate", "other"},
      {"le_mans_ultimate", "le_mans_ultimate"},
      {"i_racing", "other"},
      {"Dirt_Rally_2", "dirt_rally_2"},
      {"r_factor2", "other"},
      {"rFactor2", "r_factor2"},
      {"beam_ng", "other"},
      {"BeamNG", "beam_ng"},
      {"FH6", "forza_horizon_6"},
      {"AcEvo", "assetto_corsa_evo"},
      {"", "other"},
      {" acc", "other"},
      {"R3E", "race_room"},
  };
  for (auto [text, sim] : cases) {
    EXPECT_EQ(app_.call("sim_from_string", "{\"s\":" + support::json::to_json(text) + "}"),
              "ok:\"" + std::string(sim) + "\"")
        << text;
  }
}

}  // namespace
}  // namespace activity_store::testing
