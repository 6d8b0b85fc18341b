// The kit's Le Mans Ultimate publishing 60 to 400 frames per game second, stepped by the test in
// lockstep with the recorder so that the game's clock runs as fast as the recording can follow
// (a 90 s lap takes a few real seconds) and no frame is lost to a slow machine: the lap files hold
// 60 Hz from each lap's start, and the lap tracker sees every lap boundary.
#include <activity_store/telemetry_file/telemetry_manager.hpp>
#include <algorithm>
#include <cmath>
#include <support/log.hpp>
#include <test_kit/fake_process.hpp>
#include <test_kit/lmu/lmu_game.hpp>

#include "game_process_checks.hpp"
#include "lockstep_support.hpp"
#include "recorder_test_support.hpp"

namespace {

using namespace rec_test;
namespace kit = test_kit::lmu;

constexpr double kSampleRate = 60.0;

// One pushed sample's game time, in 1/60 s slices.
class PushedTime {
 public:
  void pushed(double session_time) {
    std::lock_guard lock(mutex_);
    last_ = session_time * kSampleRate;
  }
  std::optional<double> last() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<double> last_;
};

// A game's rate, the player's laps, and how many frames after a lap's line the scoring shows its
// time.
struct StreamCase {
  const char* name;
  double rate;
  std::vector<double> laps;
  int scoring_delay_frames;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class LmuStreamRate : public ::testing::Test {
 protected:
  void SetUp() override {
    start_game(StreamCase{"FourHundredHz", 400.0, {8.0, 90.0, 1.0, 1.1, 1.2, 1.3, 1.4, 20.0}, 4});
  }

  void start_game(const StreamCase& c) {
    rate_ = c.rate;
    laps_ = c.laps;
    prefix_ = test_kit::unique_name("pfRate") + "_";
    ASSERT_TRUE(store_.db);
    auto process = test_kit::FakeProcess::start("LMU.exe");
    ASSERT_TRUE(process) << process.error().text;
    process_.emplace(std::move(*process));
    auto script = lmu_script(prefix_, laps_, rate_);
    script.scoring_delay_frames = c.scoring_delay_frames;
    auto game = kit::LmuGame::create(std::move(script));
    ASSERT_TRUE(game) << game.error().text;
    game_ = std::move(*game);
    lister_ = attach_lmu(bridge_, prefix_, process_->pid());
    ASSERT_TRUE(lister_);
    store_wrapper_ = std::make_shared<ForwardingStore>(store_.store());
    store_wrapper_->on_push = [this](const as::TelemetrySample& sample) {
      pushed_time_.pushed(double(sample.sessionTime));
      watch_.pushed();
    };
  }
  void TearDown() override {
    game_.reset();
    remove_lmu_objects(prefix_);
  }

  // Where lap `lap` (from 1) begins on the game's clock.
  double lap_start(int lap) const {
    double t = 0;
    for (int k = 1; k < lap; ++k) {
      t += laps_[std::min<std::size_t>(std::size_t(k - 1), laps_.size() - 1)];
    }
    return t;
  }

  // Waits until the recorder has pushed `n` samples. A capture that found the game's lock busy
  // skips that signal, as it would with a real game whose next frame follows within
  // milliseconds; here the game signals its frame again instead.
  bool pushed(std::size_t n) {
    for (int tries = 0; tries < 200; ++tries) {
      if (watch_.wait_for(n, 100ms)) return true;
      (void)game_->publisher().signal(game_->names().data_event);
    }
    return false;
  }

  // Waits until the adapter has published the frame of game time `t`, so that the recorder's
  // receiver holds it too.
  bool captured(double t) {
    for (int tries = 0; tries < 200;) {
      auto item = tap_->recv_for(100ms);
      if (item && item->frame.sessionTime >= t - 1e-6) return true;
      if (!item && item.error().kind == support::RecvError::Kind::Timeout) {
        ++tries;
        (void)game_->publisher().signal(game_->names().data_event);
      }
    }
    return false;
  }

  // Steps the game up to `until` on its clock, one frame at a time as the capture takes it, and
  // never more than a slice and a frame ahead of the newest sample: once a whole 1/60 s of game
  // time has passed since it, a frame is due to be stored, and the game waits for it. A game at
  // 60 Hz or slower waits for every frame's sample.
  void drive_until(double until) {
    const double frame = kSampleRate / rate_;  // in slices
    while (game_->session_time() < until) {
      std::size_t count = watch_.count();
      game_->step();
      ASSERT_TRUE(captured(game_->session_time()))
          << "the frame at game time " << game_->session_time() << " was not published";
      for (;;) {
        if (frame < 1.0) {
          count = watch_.count();
          const auto last = pushed_time_.last();
          const double now = game_->session_time() * kSampleRate;
          if (last && now < *last + 1.0 + frame + 0.01) break;
        }
        ASSERT_TRUE(pushed(count + 1))
            << "no sample for the frame at game time " << game_->session_time() << " after "
            << watch_.count() << " samples; "
            << testing::PrintToString(events_.payloads("sim-debug-log")) << logs_text();
        if (frame >= 1.0) break;
      }
    }
  }

  // Runs one recording session until `stop_at` on the game's clock, in lockstep from the
  // recording's first sample on, and stops it there.
  void record_until(double stop_at) {
    auto ctx = recorder_context(bridge_, store_wrapper_, prefs_, sink_, events_);
    // Lockstep: each frame must reach the recorder at once.
    ctx.frame_batch = 0ns;
    RecordingRun run(runner_, std::move(ctx));

    // The game stands at its start until the recording has begun its session, so however long
    // that takes, the first lap is recorded from its line; then, until the recording takes
    // frames, it runs at about its real pace.
    ASSERT_TRUE(eventually([&] { return !events_.session_id().empty(); }))
        << "the recording began no session";
    ASSERT_TRUE(eventually(
        [&] {
          game_->step();
          return watch_.count() > 0 || game_->session_time() > lap_start(2) - 1.0;
        },
        30s, 3ms));
    ASSERT_GT(watch_.count(), 0u) << "the recording did not start within the first lap";
    // Frames stepped meanwhile still reach the recorder; lockstep begins once they are in.
    watch_.wait_until_quiet(300ms);
    tap_ = tap_stream(runner_, bridge_);
    ASSERT_TRUE(tap_);
    ASSERT_NO_FATAL_FAILURE(drive_until(stop_at));
    run.stop_and_expect_success();
  }

  std::string logs_text() const {
    std::string out;
    for (const auto& r : capture_.records()) {
      if (r.level >= support::log::Level::Info) out += "\n" + r.target + ": " + r.message;
    }
    return out;
  }

  support::log::Capture capture_;
  double rate_ = 0;
  std::vector<double> laps_;
  std::string prefix_;
  TempStore store_;
  std::optional<test_kit::FakeProcess> process_;
  std::unique_ptr<kit::LmuGame> game_;
  std::shared_ptr<OwnProcessLister> lister_;
  sb::SimBridgeState bridge_;
  std::shared_ptr<ForwardingStore> store_wrapper_;
  PushCount watch_;
  PushedTime pushed_time_;
  std::optional<sb::TelemetryReceiver> tap_;
  std::shared_ptr<pacefold::InMemoryPreferences> prefs_ =
      std::make_shared<pacefold::InMemoryPreferences>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  EventLog events_;
  Runner runner_;
};

TEST_F(LmuStreamRate, FourHundredHzStoresSixtyHzFromEachLapsStartAndEveryBoundary) {
  const double kGameRate = rate_;
  // Laps 2 to 7 in lockstep, then a stop in the middle of lap 8.
  ASSERT_NO_FATAL_FAILURE(record_until(lap_start(8) + 5.0));

  auto sessions = store_.db->list_sessions(10);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  const auto& row = sessions->front();
  EXPECT_TRUE(row.endedAt);
  const auto debug = events_.payloads("sim-debug-log");
  EXPECT_NE(
      std::find(debug.begin(), debug.end(), "\"Pacefold is shutting down, ending recording\""),
      debug.end());

  // Every boundary at 400 Hz: the game's laps 1 to 7 have rows with their scripted times. The
  // recorder numbers them from where the game's counter stood (the first one it saw ending).
  const auto completed = events_.payloads("lap-completed");
  ASSERT_EQ(completed.size(), 7u) << testing::PrintToString(debug);
  const int first = std::stoi(completed[0]);
  const auto number_of = [&](int game_lap) { return first + game_lap - 1; };
  auto stored = store_.db->get_laps(row.id);
  ASSERT_TRUE(stored);
  for (int game_lap = 1; game_lap <= 7; ++game_lap) {
    SCOPED_TRACE("game lap " + std::to_string(game_lap));
    EXPECT_EQ(completed[std::size_t(game_lap - 1)], std::to_string(number_of(game_lap)));
    const auto lap = std::find_if(stored->begin(), stored->end(), [&](const auto& l) {
      return l.lapNumber == number_of(game_lap);
    });
    ASSERT_NE(lap, stored->end());
    ASSERT_TRUE(lap->lapTime);
    EXPECT_NEAR(*lap->lapTime, laps_[std::size_t(game_lap - 1)], 2.0 / kGameRate);
    EXPECT_FALSE(as::is_incomplete(*lap));
  }

  // The 90 s lap: 60 Hz from its first frame to its last, one sample per slice of game time.
  const int long_lap = number_of(2);
  auto samples = as::read_lap_telemetry_at(store_.telemetry, row.id, long_lap);
  ASSERT_TRUE(samples) << samples.error().text();
  EXPECT_NEAR(double(samples->size()), 90.0 * kSampleRate, 90.0 * kSampleRate * 0.01);
  ASSERT_FALSE(samples->empty());
  EXPECT_NEAR(samples->front().sessionTime, lap_start(2), 1.0 / kSampleRate + 1.0 / kGameRate);
  EXPECT_NEAR(samples->back().sessionTime, lap_start(3), 1.0 / kSampleRate + 1.0 / kGameRate);
  // Each sample is a frame of its own slice (the newest the capture took): consecutive ones lie
  // at least a frame and less than two slices apart.
  for (std::size_t i = 1; i < samples->size(); ++i) {
    const double step = double((*samples)[i].sessionTime) - double((*samples)[i - 1].sessionTime);
    ASSERT_GT(step, 1.0 / kGameRate - 1e-4) << "sample " << i;
    ASSERT_LT(step, 2.0 / kSampleRate) << "sample " << i;
    ASSERT_EQ((*samples)[i].lap, long_lap);
  }

  // The stopped lap ends as an incomplete lap whose file reads back.
  const int stopped = number_of(8);
  const auto unfinished = std::find_if(stored->begin(), stored->end(),
                                       [&](const auto& l) { return l.lapNumber == stopped; });
  ASSERT_NE(unfinished, stored->end());
  EXPECT_TRUE(as::is_incomplete(*unfinished));
  auto files = store_.db->list_telemetry_files(row.id);
  ASSERT_TRUE(files);
  EXPECT_TRUE(std::any_of(files->begin(), files->end(),
                          [&](const auto& f) { return f.lap && *f.lap == stopped; }));
  auto last = as::read_lap_telemetry_at(store_.telemetry, row.id, stopped);
  ASSERT_TRUE(last) << last.error().text();
  EXPECT_NEAR(double(last->size()), 5.0 * kSampleRate, 2.0);
}

// Three timed laps at the game's rate, its scoring half a second behind as the game's is: each lap
// file holds 60 samples per second of its lap time, every frame of a 60 Hz game among them, and
// the wait for the scoring's time counts the game frames of that half second.
class LmuStreamRates : public LmuStreamRate, public ::testing::WithParamInterface<StreamCase> {
 protected:
  void SetUp() override { start_game(GetParam()); }
};

TEST_P(LmuStreamRates, EachLapHoldsSixtySamplesPerSecondOfItsTime) {
  const StreamCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(record_until(lap_start(5) + 1.0));

  auto sessions = store_.db->list_sessions(10);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  const auto& row = sessions->front();
  auto stored = store_.db->get_laps(row.id);
  ASSERT_TRUE(stored);
  const auto completed = events_.payloads("lap-completed");
  ASSERT_EQ(completed.size(), 4u) << testing::PrintToString(events_.payloads("sim-debug-log"));
  const int first = std::stoi(completed[0]);
  for (int game_lap = 2; game_lap <= 4; ++game_lap) {
    SCOPED_TRACE("game lap " + std::to_string(game_lap));
    const int number = first + game_lap - 1;
    const auto lap = std::find_if(stored->begin(), stored->end(),
                                  [&](const auto& l) { return l.lapNumber == number; });
    ASSERT_NE(lap, stored->end());
    ASSERT_TRUE(lap->lapTime);
    const double scripted = laps_[std::size_t(game_lap - 1)];
    EXPECT_NEAR(*lap->lapTime, scripted, 2.0 / c.rate);
    auto samples = as::read_lap_telemetry_at(store_.telemetry, row.id, number);
    ASSERT_TRUE(samples) << samples.error().text();
    const double tolerance = c.rate <= kSampleRate ? 1.0 : scripted * kSampleRate * 0.01;
    EXPECT_NEAR(double(samples->size()), scripted * kSampleRate, tolerance);
    // No two samples closer than half a slice, no slice left out.
    for (std::size_t i = 1; i < samples->size(); ++i) {
      const double step =
          (double((*samples)[i].sessionTime) - double((*samples)[i - 1].sessionTime)) * kSampleRate;
      ASSERT_GE(step, 0.5 - 0.01) << "sample " << i;
      ASSERT_LT(step, 2.0) << "sample " << i;
    }
    ASSERT_TRUE(lap->metadata);
    auto meta = support::json::parse(*lap->metadata);
    ASSERT_TRUE(meta && meta->find("deferredFrames"));
    const auto deferred = meta->find("deferredFrames")->as_i64();
    ASSERT_TRUE(deferred);
    // The game frames of the scoring's delay, whatever share of them became samples.
    EXPECT_EQ(*deferred, c.scoring_delay_frames);
  }
}

INSTANTIATE_TEST_SUITE_P(
    GameRates, LmuStreamRates,
    // The first lap, while the recording starts, takes a few real seconds at any rate.
    ::testing::Values(StreamCase{"SixtyHz", 60.0, {50.0, 92.5, 90.25, 91.0, 20.0}, 30},
                      StreamCase{"HundredTwentyHz", 120.0, {25.0, 92.5, 90.25, 91.0, 20.0}, 60},
                      StreamCase{"FourHundredHz", 400.0, {8.0, 30.5, 30.25, 31.0, 20.0}, 200}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
