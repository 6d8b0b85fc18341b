// A session driven in the kit's Assetto Corsa, run as another process ("acs.exe") writing the
// stock game's three shared-memory pages, with the car and track names read from a fake Steam
// library's content folder, recorded into a real activities.db and telemetry folder until the
// game quits.
#include <platform/shared_memory.hpp>
#include <sim_bridge/adapters/assetto_corsa/ac_adapter.hpp>
#include <test_kit/assetto_corsa/ac_content.hpp>
#include <test_kit/assetto_corsa/ac_game.hpp>
#include <test_kit/shared_memory_publisher.hpp>
#include <test_kit/temp_dir.hpp>

#include "game_process_checks.hpp"
#include "recorder_test_support.hpp"

namespace {

using namespace rec_test;
namespace ac_kit = test_kit::ac;

class AcEndToEnd : public GameRecordingTest<ac_kit::AcSimProcess, StoreCheckingSink> {
 protected:
  void SetUp() override {
    prefix_ = test_kit::unique_name("pfRecAc") + "_";
    ASSERT_TRUE(store_.db);
    sink_ = std::make_shared<StoreCheckingSink>(&*store_.db);
    content_ = ac_kit::make_fake_steam_library(content_dir_.path());
  }
  void TearDown() override {
    sim_.reset();
    const auto names = ac_kit::AcNames::with_prefix(prefix_);
    for (const auto& m : {names.physics, names.graphics, names.statics}) {
      (void)platform::remove_shared_memory(m);
    }
  }

  void start_game(std::vector<double> laps) {
    ac_kit::AcScript s;
    s.names = ac_kit::AcNames::with_prefix(prefix_);
    s.lap_seconds = std::move(laps);
    s.rate_hz = kRate;
    auto sim = ac_kit::AcSimProcess::start(ac_kit::AcSimOptions{std::move(s), "acs.exe", {}});
    ASSERT_TRUE(sim) << sim.error().text;
    sim_.emplace(std::move(*sim));
    lister_ = std::make_shared<OwnProcessLister>(sim_->pid());

    sb::DetectionEnv env;
    env.lister = lister_.get();
    // The detection probes "Local\acpmf_physics"; this game's pages carry the test's prefix.
    env.probe = local_prefixed_probe(prefix_);
    sb::AcAdapterOptions options;
    options.names = sb::ac::AcPageNames::with_prefix(prefix_);
    // A game that quits leaves its pages frozen: noticed soon, not after 10 s.
    options.stale_deadline = 300ms;
    sb::ac::AcDiscovery discovery;
    discovery.steam_root = content_.steam_root;
    discovery.use_registry = false;
    options.discovery = discovery;
    options.setups_profile = content_.profile;
    ASSERT_TRUE(install_adapter(bridge_, std::move(env), sb::make_ac_adapter(options)));
  }

  std::int32_t game_completed_laps() const {
    return mapped_i32(ac_kit::AcNames::with_prefix(prefix_).graphics,
                      ac_kit::graphics::completed_laps);
  }

  static constexpr double kRate = 120.0;
  test_kit::TempDir content_dir_{"pf-rec-ac-content"};
  ac_kit::FakeSteamLibrary content_;
};

TEST_F(AcEndToEnd, LapsDrivenUntilTheGameQuitsBecomeAStoredSession) {
  const std::vector<double> laps = {1.2, 1.6, 2.3, 1.8, 2.5, 3.0};
  start_game(laps);
  ASSERT_TRUE(eventually([&] { return game_completed_laps() >= 1; }, 10s));
  ASSERT_NO_FATAL_FAILURE(record_uploading_until_the_game_quits(3));

  as::RaceSession row;
  ASSERT_NO_FATAL_FAILURE(expect_one_closed_session(*store_.db, row));
  EXPECT_EQ(row.sim, as::Simulator::AssettoCorsa);
  EXPECT_EQ(row.trackName, ac_kit::kFakeTrackName);
  EXPECT_EQ(row.sessionType, "practice");
  EXPECT_EQ(row.carName, ac_kit::kFakeCarName);

  int first = 0;
  int last = 0;
  ASSERT_NO_FATAL_FAILURE(expect_consecutive_laps(events_, 3, first, last));
  expect_scripted_laps(*store_.db, store_.telemetry, row.id, laps, first, last, kRate);
  expect_laps_after_are_incomplete(*store_.db, row.id, first, last);
  // The game's page counts the session's time down; the stored sample times run forward, lap
  // after lap, at the game's pace.
  std::optional<float> previous;
  for (int lap = first; lap <= last; ++lap) {
    auto samples = as::read_lap_telemetry_at(store_.telemetry, row.id, lap);
    ASSERT_TRUE(samples) << lap;
    ASSERT_FALSE(samples->empty()) << lap;
    for (const auto& s : *samples) {
      if (previous) {
        EXPECT_GE(s.sessionTime, *previous) << "lap " << lap;
      }
      previous = s.sessionTime;
    }
    // The first lap may have begun long before the recording did; the later ones are whole.
    if (lap > first) {
      const double span = samples->back().sessionTime - samples->front().sessionTime;
      const double scripted = laps[std::min<std::size_t>(std::size_t(lap - 1), laps.size() - 1)];
      EXPECT_GT(span, 0.5 * scripted) << "lap " << lap;
    }
  }
  expect_extended_and_standings(store_.telemetry, row.id, 1, std::string(ac_kit::kFakeCarName), 1);
  expect_one_whole_session_events(events_, row.id);
  expect_upload_per_lap_then_sync(sink_->jobs(), row.id, std::size_t(last - first + 1), first);
}

}  // namespace
