// A session driven in the kit's iRacing, run as another process ("iRacingSim64DX11.exe") writing
// the game's memory map and data-valid event, recorded into a real activities.db and telemetry
// folder until the game quits. The game shows each lap's LapLastLapTime a few frames after its
// lap counter moves, as iRacing does.
#include <platform/named_event.hpp>
#include <platform/shared_memory.hpp>
#include <sim_bridge/adapters/iracing/iracing_adapter.hpp>
#include <test_kit/iracing/iracing_game.hpp>
#include <test_kit/shared_memory_publisher.hpp>

#include "game_process_checks.hpp"
#include "recorder_test_support.hpp"

namespace {

using namespace rec_test;
namespace ir_kit = test_kit::iracing;

class IRacingEndToEnd : public GameRecordingTest<ir_kit::IRacingSimProcess, StoreCheckingSink> {
 protected:
  void SetUp() override {
    prefix_ = test_kit::unique_name("pfRecIr") + "_";
    ASSERT_TRUE(store_.db);
    sink_ = std::make_shared<StoreCheckingSink>(&*store_.db);
  }
  void TearDown() override {
    sim_.reset();
    const auto names = ir_kit::IRacingNames::with_prefix(prefix_);
    (void)platform::remove_shared_memory(names.mapping);
    (void)platform::remove_named_event(names.event);
  }

  void start_game(std::vector<double> laps) {
    ir_kit::IRacingScript s;
    s.names = ir_kit::IRacingNames::with_prefix(prefix_);
    s.lap_seconds = std::move(laps);
    s.rate_hz = kRate;
    s.last_lap_delay_frames = 6;
    s.pit_on_lap = 3;
    auto sim = ir_kit::IRacingSimProcess::start(
        ir_kit::IRacingSimOptions{std::move(s), "iRacingSim64DX11.exe", {}});
    ASSERT_TRUE(sim) << sim.error().text;
    sim_.emplace(std::move(*sim));
    lister_ = std::make_shared<OwnProcessLister>(sim_->pid());

    sb::DetectionEnv env;
    env.lister = lister_.get();
    // The detection probes the game's own name; this game's carries the test's prefix.
    env.probe = local_prefixed_probe(prefix_);
    sb::IRacingAdapterOptions options;
    options.reader.mapping_name = ir_kit::IRacingNames::with_prefix(prefix_).mapping;
    options.reader.event_name = ir_kit::IRacingNames::with_prefix(prefix_).event;
    bridge_.provider = sb::Locked<sb::SimProvider>::make(std::move(env));
    auto provider = bridge_.provider.try_write();
    ASSERT_TRUE(provider);
    (*provider)->register_iracing(sb::make_iracing_adapter(options));
  }

  // The laps the game has completed, from its LapCompleted variable.
  std::int32_t game_completed_laps() const {
    auto view = platform::open_readonly(ir_kit::IRacingNames::with_prefix(prefix_).mapping, 112);
    if (!view) return -1;
    const auto image = ir_kit::IRacingImage::from_bytes(
        std::vector<std::byte>(view->data(), view->data() + view->size()));
    const auto var = image.vars().find("LapCompleted");
    if (var == image.vars().end()) return -1;
    const auto data = image.buffer(image.newest_buffer());
    std::int32_t laps = -1;
    std::memcpy(&laps, data.data() + var->second.offset, sizeof laps);
    return laps;
  }

  static constexpr double kRate = 60.0;
};

TEST_F(IRacingEndToEnd, LapsDrivenUntilTheGameQuitsBecomeAStoredSessionWithTheGamesLapTimes) {
  // All different, so that a lap stored under the wrong number or with its neighbour's time shows.
  const std::vector<double> laps = {1.0, 1.6, 2.3, 1.8, 2.5, 3.0};
  start_game(laps);
  // The recorder joins a session under way: the game has completed its first lap.
  ASSERT_TRUE(eventually([&] { return game_completed_laps() >= 1; }, 10s));
  // iRacing is looked for only then
  ASSERT_NO_FATAL_FAILURE(record_uploading_until_the_game_quits(3, true));

  as::RaceSession row;
  ASSERT_NO_FATAL_FAILURE(expect_one_closed_session(*store_.db, row));
  EXPECT_EQ(row.sim, as::Simulator::IRacing);
  EXPECT_EQ(row.trackName, "Pacefold Raceway");
  EXPECT_EQ(row.trackConfig, "Grand Prix");
  EXPECT_EQ(row.sessionType, "practice");
  EXPECT_EQ(row.carName, "Kestrel GT3");

  // The laps keep the game's numbers (its Lap counts the lap being driven): the first one
  // completed while recording is the game's second, the rest follow one by one, and each row
  // carries the LapLastLapTime the game showed for it, not its predecessor's.
  int first = 0;
  int last = 0;
  ASSERT_NO_FATAL_FAILURE(expect_consecutive_laps(events_, 3, first, last));
  ASSERT_EQ(first, 2);
  expect_scripted_laps(*store_.db, store_.telemetry, row.id, laps, 2, last, kRate);
  expect_laps_after_are_incomplete(*store_.db, row.id, 2, last);

  // Extended telemetry and standings every second: the three drivers, the pace car left out. The
  // adapter's session reports no car count, so the extended samples carry 0 cars.
  expect_extended_and_standings(store_.telemetry, row.id, 0, "Kestrel GT3", 3);

  expect_one_whole_session_events(events_, row.id);
  EXPECT_TRUE(
      debug_logged_any(events_, {"\"Sim disconnected, ending recording\"",
                                 "\"iRacing process no longer running. Ending recording.\""}));

  expect_upload_per_lap_then_sync(sink_->jobs(), row.id, std::size_t(last - 1), 2);
}

}  // namespace
