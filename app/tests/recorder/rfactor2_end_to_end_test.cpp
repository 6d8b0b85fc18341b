// A session driven in the kit's rFactor 2, run as another process ("rFactor2.exe") writing the
// shared memory map plugin's eight real buffers, recorded into a real activities.db and telemetry
// folder until the game quits.
#include <platform/shared_memory.hpp>
#include <sim_bridge/adapters/rfactor2/rf2_adapter.hpp>
#include <test_kit/rfactor2/rf2_game.hpp>
#include <test_kit/shared_memory_publisher.hpp>

#include "game_process_checks.hpp"
#include "recorder_test_support.hpp"

namespace {

using namespace rec_test;
namespace rf2_kit = test_kit::rf2;

class RFactor2EndToEnd : public GameRecordingTest<rf2_kit::Rf2SimProcess, StoreCheckingSink> {
 protected:
  void SetUp() override {
    prefix_ = test_kit::unique_name("pfRecRf2");
    ASSERT_TRUE(store_.db);
    sink_ = std::make_shared<StoreCheckingSink>(&*store_.db);
  }
  void TearDown() override {
    sim_.reset();
    const auto names = rf2_kit::Rf2Names::with_suffix(prefix_);
    for (rf2_kit::Buffer b : rf2_kit::kBuffers) (void)platform::remove_shared_memory(names.name(b));
  }

  void start_game(std::vector<double> laps) {
    rf2_kit::Rf2Script s;
    s.names = rf2_kit::Rf2Names::with_suffix(prefix_);
    s.player_lap_seconds = std::move(laps);
    s.rate_hz = kRate;
    auto sim =
        rf2_kit::Rf2SimProcess::start(rf2_kit::Rf2SimOptions{std::move(s), "rFactor2.exe", {}});
    ASSERT_TRUE(sim) << sim.error().text;
    sim_.emplace(std::move(*sim));
    lister_ = std::make_shared<OwnProcessLister>(sim_->pid());

    sb::DetectionEnv env;
    env.lister = lister_.get();
    // The detection probes the plugin's own names; this game's carry the test's suffix.
    const std::string suffix = prefix_;
    env.probe = [suffix](std::string_view name) {
      return sb::probe_mapping(std::string(name) + suffix);
    };
    sb::RFactor2AdapterOptions options;
    options.client.suffix = prefix_;
    ASSERT_TRUE(install_adapter(bridge_, std::move(env), sb::make_rfactor2_adapter(options)));
  }

  // The player's completed laps the game's scoring buffer shows right now.
  std::int32_t game_completed_laps() const {
    const auto name = rf2_kit::Rf2Names::with_suffix(prefix_).name(rf2_kit::Buffer::scoring);
    auto view = platform::open_readonly(name, rf2_kit::plugin_size(rf2_kit::Buffer::scoring));
    if (!view) return -1;
    // The player drives slot 1.
    std::int16_t laps = 0;
    std::memcpy(
        &laps,
        view->data() + rf2_kit::sco::vehicles + rf2_kit::sco::vehicle + rf2_kit::sveh::total_laps,
        sizeof laps);
    return laps;
  }

  static constexpr double kRate = 100.0;
};

TEST_F(RFactor2EndToEnd, LapsDrivenUntilTheGameQuitsBecomeAStoredSession) {
  // All different, so that a lap stored under the wrong number shows.
  const std::vector<double> laps = {1.0, 1.6, 2.3, 1.8, 2.5, 3.0};
  start_game(laps);
  // The recorder joins a session under way: the game has completed its first lap.
  ASSERT_TRUE(eventually([&] { return game_completed_laps() >= 1; }, 10s));
  ASSERT_NO_FATAL_FAILURE(record_uploading_until_the_game_quits(3));

  as::RaceSession row;
  ASSERT_NO_FATAL_FAILURE(expect_one_closed_session(*store_.db, row));
  EXPECT_EQ(row.sim, as::Simulator::RFactor2);
  EXPECT_EQ(row.trackName, "Pacefold Raceway");
  EXPECT_EQ(row.trackConfig, "National");
  EXPECT_EQ(row.sessionType, "practice");
  EXPECT_EQ(row.carName, "Pacefold GT #2");

  // The laps keep the game's numbers: its frames count the lap being driven, so the first one
  // completed while recording is at least the game's second, the rest follow one by one, and each
  // row carries that lap's scripted time.
  int first = 0;
  int last = 0;
  ASSERT_NO_FATAL_FAILURE(expect_consecutive_laps(events_, 3, first, last));
  EXPECT_GE(first, 2);
  expect_scripted_laps(*store_.db, store_.telemetry, row.id, laps, first, last, kRate);
  expect_laps_after_are_incomplete(*store_.db, row.id, first, last);

  // Extended telemetry and standings every second: five cars, the roster in buffer order.
  expect_extended_and_standings(store_.telemetry, row.id, 5, "Pacefold GT #1", 5);

  expect_one_whole_session_events(events_, row.id);
  // The adapter never notices a game gone; the recorder's own process check ends the session.
  EXPECT_TRUE(
      debug_logged_any(events_, {"\"rFactor 2 process no longer running. Ending recording.\""}));

  expect_upload_per_lap_then_sync(sink_->jobs(), row.id, std::size_t(last - first + 1), first);
}

}  // namespace
