/*
 * Checks how running process names and open shared memory mappings turn into a list of detected
 * simulators. The table tests feed in fixed names and a recording probe, so they fix the result as
 * well as which mappings are asked for and in what order. A failing process list is kept apart
 * from an empty one. The last test uses a real process and a real mapping to cover the system
 * side.
 */
#include "sim_bridge/provider/detection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <platform/process.hpp>
#include <platform/process_list.hpp>
#include <platform/shared_memory.hpp>
#include <set>
#include <string>
#include <support/log.hpp>
#include <test_kit/fake_process.hpp>
#include <test_kit/process_filter.hpp>
#include <test_kit/shared_memory_publisher.hpp>
#include <thread>
#include <vector>

#include "fake_lister.hpp"
#include "real_game_detection.hpp"

namespace sim_bridge {
namespace {

using testing::BrokenLister;
using testing::NamesLister;
using testing::RealGameDetection;

// Each expected entry holds the reported process name, whether the simulator's data is available,
// and the simulator. The reported name need not be the one that is running.
struct DetectionCase {
  std::string label;
  std::vector<std::string> running;
  std::set<std::string> open_mappings;
  std::vector<DetectedSim> expected;
  std::vector<std::string> expected_probes;
};

const std::set<std::string> kAcEvoPages = {"Local\\acevo_pmf_physics", "Local\\acevo_pmf_graphics",
                                           "Local\\acevo_pmf_static"};

// The result order is fixed by the detector and not by the process list: with
// AC2-Win64-Shipping.exe listed before acs.exe, Assetto Corsa still comes first. Several names of
// one simulator give one entry and one probe, but two simulators sharing a mapping probe it once
// each.
std::vector<DetectionCase> detection_cases() {
  using S = Simulator;
  // Availability follows a different rule per simulator. Assetto Corsa EVO needs all three pages
  // and stops asking at the first one missing. Forza Horizon 6 is available as soon as its process
  // or launcher runs, and RaceRoom never is, both without a probe. iRacing is reported under its
  // DX11 name whichever program runs. Le Mans Ultimate is reported in lower case, and
  // LeMansUltimate.exe alone gives an empty name.
  return {
      {"acs_probes_ac_physics",
       {"acs.exe"},
       {"Local\\acpmf_physics"},
       {{"acs.exe", true, S::AssettoCorsa}},
       {"Local\\acpmf_physics"}},
      {"acc_probes_the_same_mapping",
       {"AC2-Win64-Shipping.exe"},
       {},
       {{"AC2-Win64-Shipping.exe", false, S::Acc}},
       {"Local\\acpmf_physics"}},
      {"both_assetto_corsa_games",
       {"AC2-Win64-Shipping.exe", "acs.exe"},
       {"Local\\acpmf_physics"},
       {{"acs.exe", true, S::AssettoCorsa}, {"AC2-Win64-Shipping.exe", true, S::Acc}},
       {"Local\\acpmf_physics", "Local\\acpmf_physics"}},
      {"iracing_dx12_reports_dx11",
       {"iRacingSim64DX12.exe"},
       {"Local\\IRSDKMemMapFileName"},
       {{"iRacingSim64DX11.exe", true, S::IRacing}},
       {"Local\\IRSDKMemMapFileName"}},
      {"iracing_plain_exe",
       {"iracingsim.exe"},
       {},
       {{"iRacingSim64DX11.exe", false, S::IRacing}},
       {"Local\\IRSDKMemMapFileName"}},
      {"duplicates_count_once",
       {"acs.exe", "AssettoCorsa.exe", "ACS.EXE"},
       {},
       {{"acs.exe", false, S::AssettoCorsa}},
       {"Local\\acpmf_physics"}},
      {"acevo_case_folded_all_pages",
       {"AssettoCorsaEVO.exe"},
       kAcEvoPages,
       {{"AssettoCorsaEVO.exe", true, S::AssettoCorsaEvo}},
       {"Local\\acevo_pmf_physics", "Local\\acevo_pmf_graphics", "Local\\acevo_pmf_static"}},
      {"acevo_stops_at_first_missing_page",
       {"assettocorsaevo.exe"},
       {"Local\\acevo_pmf_physics"},
       {{"AssettoCorsaEVO.exe", false, S::AssettoCorsaEvo}},
       {"Local\\acevo_pmf_physics", "Local\\acevo_pmf_graphics"}},
      {"forza_launcher_needs_no_probe",
       {"Forza Horizon 6 Launcher.exe"},
       {},
       {{"ForzaHorizon6.exe", true, S::ForzaHorizon6}},
       {}},
      {"lmu_names_first_matching_process",
       {"LMU.exe"},
       {"LMU_Data"},
       {{"lmu.exe", true, S::LeMansUltimate}},
       {"LMU_Data"}},
      {"lemansultimate_alone_has_empty_name",
       {"LeMansUltimate.exe"},
       {},
       {{"", false, S::LeMansUltimate}},
       {"LMU_Data"}},
      {"le_mans_ultimate_with_spaces",
       {"Le Mans Ultimate.exe"},
       {},
       {{"le mans ultimate.exe", false, S::LeMansUltimate}},
       {"LMU_Data"}},
      {"raceroom_never_available", {"RRRE64.exe"}, {}, {{"RRRE64.exe", false, S::RaceRoom}}, {}},
      {"rfactor2_and_ams2",
       {"rFactor2.exe", "AMS2.exe"},
       {"$pcars2$"},
       {{"rFactor2.exe", false, S::RFactor2}, {"AMS2AVX.exe", true, S::Automobilista2}},
       {"$rFactor2SMMP_Telemetry$", "$pcars2$"}},
      {"order_is_fixed",
       {"LMU.exe", "iRacingSim64DX11.exe", "ForzaHorizon6.exe"},
       {},
       {{"iRacingSim64DX11.exe", false, S::IRacing},
        {"ForzaHorizon6.exe", true, S::ForzaHorizon6},
        {"lmu.exe", false, S::LeMansUltimate}},
       {"Local\\IRSDKMemMapFileName", "LMU_Data"}},
      {"nothing_running", {"explorer.exe", "chrome.exe"}, {}, {}, {}},
      {"empty_list", {}, {}, {}, {}},
  };
}

class DetectionTable : public ::testing::TestWithParam<DetectionCase> {};

TEST_P(DetectionTable, FindsExactlyTheRunningSimulators) {
  const DetectionCase& c = GetParam();
  NamesLister lister(c.running);
  std::vector<std::string> probes;
  // Records each name before answering, so repeated and unsuccessful probes are part of the
  // comparison too.
  DetectionEnv env{&lister, [&](std::string_view name) {
                     probes.emplace_back(name);
                     return c.open_mappings.contains(std::string(name));
                   }};
  Detection found = detect_running_sims_now(env);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, c.expected);
  EXPECT_EQ(probes, c.expected_probes);
}

INSTANTIATE_TEST_SUITE_P(Names, DetectionTable, ::testing::ValuesIn(detection_cases()),
                         [](const auto& info) { return info.param.label; });

TEST(Detection, ListerThatCannotRunIsNotNothingRunning) {
  BrokenLister lister;
  int probes = 0;
  // The probe would say yes to everything, so an error here can only come from the process list.
  Detection found = detect_running_sims_now({&lister, [&](std::string_view) {
                                               ++probes;
                                               return true;
                                             }});
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().message, "could not list running processes: tasklist failed to start");
  // Without a process list there is nothing to probe for, so detection has to stop before the
  // first mapping.
  EXPECT_EQ(probes, 0);
}

TEST_F(RealGameDetection, RunningAssettoCorsaWithItsPhysicsPage) {
  auto game = test_kit::FakeProcess::start("acs.exe");
  ASSERT_TRUE(game.has_value()) << game.error().text;
  // Only the game this test started: other tests' fake games cannot change the answer.
  test_kit::OnlyProcessLister lister(game->pid());

  // The process may need a moment before /proc shows its final argv[0].
  Detection found;
  // Up to 200 tries with 10 ms between them, about two seconds. An error is retried like an empty
  // result, and the checks after the loop decide.
  for (int i = 0; i < 200; ++i) {
    // With no probe function given, detection looks for real mappings, which is what lets the
    // publisher below change the answer.
    found = detect_running_sims_now({&lister, {}});
    if (found && !found->empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(found.has_value());
  // The process alone is enough to be listed, but without its physics page it counts as not
  // available.
  EXPECT_EQ(*found, (std::vector<DetectedSim>{{"acs.exe", false, Simulator::AssettoCorsa}}));

  test_kit::Publisher game_side;
  ASSERT_TRUE(game_side.add_mapping("Local\\acpmf_physics", 800).has_value());
  found = detect_running_sims_now({&lister, {}});
  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_EQ(*found, (std::vector<DetectedSim>{{"acs.exe", true, Simulator::AssettoCorsa}}));

  // The mapping is still published at this point, so the empty result shows that a mapping without
  // its process is not a running simulator.
  ASSERT_TRUE(game->stop().has_value());
  found = detect_running_sims_now({&lister, {}});
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
}

}  // namespace
}  // namespace sim_bridge
