// A session driven in the kit's Assetto Corsa EVO, run as another process ("AssettoCorsaEVO.exe")
// writing its three real shared-memory pages, recorded into a real activities.db and telemetry
// folder until the game quits.
#include <platform/shared_memory.hpp>
#include <sim_bridge/adapters/ac_evo/acevo_adapter.hpp>
#include <test_kit/ac_evo/acevo_game.hpp>
#include <test_kit/shared_memory_publisher.hpp>

#include "game_process_checks.hpp"
#include "recorder_test_support.hpp"

namespace {

using namespace rec_test;
namespace acevo_kit = test_kit::acevo;

class AcEvoEndToEnd : public GameRecordingTest<acevo_kit::AcEvoSimProcess, StoreCheckingSink> {
 protected:
  void SetUp() override {
    prefix_ = test_kit::unique_name("pfRecEvo") + "_";
    ASSERT_TRUE(store_.db);
    sink_ = std::make_shared<StoreCheckingSink>(&*store_.db);
  }
  void TearDown() override {
    sim_.reset();
    const auto names = acevo_kit::AcEvoNames::with_prefix(prefix_);
    for (const auto& m : {names.physics, names.graphics, names.statics}) {
      (void)platform::remove_shared_memory(m);
    }
  }

  void start_game(std::vector<double> laps) {
    acevo_kit::AcEvoScript s;
    s.names = acevo_kit::AcEvoNames::with_prefix(prefix_);
    s.lap_seconds = std::move(laps);
    s.rate_hz = kRate;
    auto sim = acevo_kit::AcEvoSimProcess::start(
        acevo_kit::AcEvoSimOptions{std::move(s), "AssettoCorsaEVO.exe", {}});
    ASSERT_TRUE(sim) << sim.error().text;
    sim_.emplace(std::move(*sim));
    lister_ = std::make_shared<OwnProcessLister>(sim_->pid());

    sb::DetectionEnv env;
    env.lister = lister_.get();
    // The detection probes the game's own names ("Local\acevo_pmf_physics"); this game's pages
    // carry the test's prefix after "Local\".
    env.probe = local_prefixed_probe(prefix_);
    sb::AcEvoAdapterOptions options;
    options.names = sb::AcEvoPageNames::with_prefix(prefix_);
    // A game whose packets stop is looked for in the process list soon, not after 10 s.
    options.idle_before_check = 150ms;
    options.check_interval = 50ms;
    options.process_lister = lister_;
    ASSERT_TRUE(install_adapter(bridge_, std::move(env), sb::make_ac_evo_adapter(options)));
  }

  // The completed laps the game's graphics page shows right now.
  std::int32_t game_completed_laps() const {
    return mapped_i32(acevo_kit::AcEvoNames::with_prefix(prefix_).graphics,
                      acevo_kit::graphics::completed_laps);
  }

  static constexpr double kRate = 120.0;
};

TEST_F(AcEvoEndToEnd, LapsDrivenUntilTheGameQuitsBecomeAStoredSession) {
  // All different, so that a lap stored under the wrong number shows.
  const std::vector<double> laps = {1.0, 1.6, 2.3, 1.8, 2.5, 3.0};
  start_game(laps);
  // The recorder joins a session under way: the game has completed its first lap.
  ASSERT_TRUE(eventually([&] { return game_completed_laps() >= 1; }));
  // Assetto Corsa EVO is looked for only then
  ASSERT_NO_FATAL_FAILURE(record_uploading_until_the_game_quits(3, true));

  // The session row, closed.
  as::RaceSession row;
  ASSERT_NO_FATAL_FAILURE(expect_one_closed_session(*store_.db, row));
  EXPECT_EQ(row.sim, as::Simulator::AssettoCorsaEvo);
  EXPECT_EQ(row.trackName, "Pacefold Ring");
  EXPECT_EQ(row.trackConfig, "Grand Prix");
  EXPECT_EQ(row.sessionType, "practice");
  EXPECT_EQ(row.carName, "Pacefold GT3");
  EXPECT_NE(row.metadata->find("\"gameVersion\":\"0.6.1\""), std::string::npos);

  // The laps keep the game's numbers: the first one recorded is the game's second lap (its
  // frames count the lap being driven), and each row carries that lap's scripted time.
  int first = 0;
  int last = 0;
  ASSERT_NO_FATAL_FAILURE(expect_consecutive_laps(events_, 3, first, last));
  ASSERT_EQ(first, 2);
  expect_scripted_laps(*store_.db, store_.telemetry, row.id, laps, 2, last, kRate);
  // The lap the game quit in is at most an incomplete row, never a completed one.
  expect_laps_after_are_incomplete(*store_.db, row.id, 2, last);

  // Extended telemetry and standings are read every second from this game too.
  expect_extended_and_standings(store_.telemetry, row.id, 8, "Pacefold GT3");

  // Laps in order, then the end; the status path of a whole session ending with the game.
  expect_one_whole_session_events(events_, row.id);
  // The adapter notices the game gone within a fifth of a second; the recorder's own process
  // check may come first when its 5 s fall in that moment.
  EXPECT_TRUE(debug_logged_any(
      events_, {"\"Sim disconnected, ending recording\"",
                "\"Assetto Corsa EVO process no longer running. Ending recording.\""}));

  // One upload per lap, each queued once its row and file were stored; the closed session is
  // synced last.
  expect_upload_per_lap_then_sync(sink_->jobs(), row.id, std::size_t(last - 1), 2);
}

}  // namespace
