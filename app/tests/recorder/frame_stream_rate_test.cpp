// The kit's games other than Le Mans Ultimate, stepped frame by frame in lockstep with the
// recorder: each frame the game makes reaches the recorder once, so the lap files hold one sample
// per 1/60 s of game time (every frame of a 60 Hz or slower game), none repeated, from each lap's
// line to the next.
#include <activity_store/telemetry_file/telemetry_manager.hpp>
#include <algorithm>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <cmath>
#include <numeric>
#include <platform/named_event.hpp>
#include <platform/shared_memory.hpp>
#include <sim_bridge/adapters/ac_evo/acevo_adapter.hpp>
#include <sim_bridge/adapters/assetto_corsa/ac_adapter.hpp>
#include <sim_bridge/adapters/forza_horizon_6/fh6_adapter.hpp>
#include <sim_bridge/adapters/iracing/iracing_adapter.hpp>
#include <sim_bridge/adapters/rfactor2/rf2_adapter.hpp>
#include <test_kit/ac_evo/acevo_game.hpp>
#include <test_kit/assetto_corsa/ac_game.hpp>
#include <test_kit/fake_process.hpp>
#include <test_kit/forza_horizon_6/fh6_game.hpp>
#include <test_kit/iracing/iracing_game.hpp>
#include <test_kit/rfactor2/rf2_game.hpp>
#include <thread>

#include "game_process_checks.hpp"
#include "lockstep_support.hpp"
#include "recorder_test_support.hpp"

namespace {

using namespace rec_test;
namespace ir_kit = test_kit::iracing;
namespace rf2_kit = test_kit::rf2;
namespace ac_kit = test_kit::ac;
namespace fh6_kit = test_kit::fh6;
namespace acevo_kit = test_kit::acevo;

constexpr double kSampleRate = 60.0;

struct RateCase {
  const char* name;
  double rate;
};
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

// A first lap while the recording starts, then three timed laps of different times, then a lap
// the recording stops in.
const std::vector<double> kLaps = {20.0, 92.5, 90.25, 91.0, 30.0};

// A kit game stepped by the test, recorded in lockstep: the game makes its next frame only once
// the recorder holds the samples due by then.
class Lockstep : public ::testing::Test {
 protected:
  // One frame of the game, and the game time of its newest frame.
  virtual void step_game() = 0;
  virtual double game_time() = 0;
  // A game that shows no clock is paced by when its frames arrive: it runs at its own rate.
  virtual bool clocked() const { return true; }
  // How often the game makes a frame until the recording takes them: at its own rate, so that
  // however long detection takes on a busy machine, its first lap gives it that long in real time.
  virtual std::chrono::milliseconds warmup_interval() const {
    return std::chrono::milliseconds(static_cast<int>(1000.0 / rate_));
  }
  // Whether a stored sample's session time is the clock that paces the frames.
  virtual bool stores_its_clock() const { return clocked(); }

  void prepare(double rate, std::vector<double> laps) {
    rate_ = rate;
    laps_ = std::move(laps);
    ASSERT_TRUE(store_.db);
    store_wrapper_ = std::make_shared<ForwardingStore>(store_.store());
    store_wrapper_->on_push = [this](const as::TelemetrySample&) { pushes_.pushed(); };
  }
  double lap_start(int lap) const {
    return std::accumulate(laps_.begin(), laps_.begin() + (lap - 1), 0.0);
  }

  // The game's process, which the detection alone sees.
  void start_process(const char* exe) {
    auto process = test_kit::FakeProcess::start(exe);
    ASSERT_TRUE(process) << process.error().text;
    process_.emplace(std::move(*process));
    lister_ = std::make_shared<OwnProcessLister>(process_->pid());
  }
  // Detection over the game's process alone, probing the mappings with `probe`.
  sb::DetectionEnv detection(std::function<bool(std::string_view)> probe) const {
    sb::DetectionEnv env;
    env.lister = lister_.get();
    env.probe = std::move(probe);
    return env;
  }
  // Some games are looked for only with the experimental detection on.
  void detect_experimental_sims() {
    pacefold::RecorderPreferences prefs;
    prefs.experimentalSimAutoDetect = true;
    prefs_->set(prefs);
  }

  // One frame of the game, waited for until the adapter has published it: the recorder's
  // receiver holds it then too. Then the game waits for the samples due by now: every frame's at
  // 60 Hz or slower, one per 1/60 s of game time above.
  void step_in_lockstep() {
    if (glitch_at_ && game_time() >= *glitch_at_) {
      glitch_at_.reset();
      glitch_armed_ = true;
      ++skipped_;  // its frame is no sample
    }
    if (!clocked()) {
      // Never sooner than a frame after the last sample: the frames arrive at the game's rate.
      std::this_thread::sleep_until(last_push_ + std::chrono::duration<double>(1.0 / rate_));
    }
    step_game();
    ++frames_;
    auto item = tap_->recv_for(test_kit::kPatience);
    ASSERT_TRUE(item) << "the frame at game time " << game_time() << " was not published";
    const std::size_t due =
        rate_ <= kSampleRate
            ? frames_ - skipped_
            : static_cast<std::size_t>(std::floor(double(frames_) * kSampleRate / rate_));
    ASSERT_TRUE(pushes_.wait_for(pushes_at_start_ + (due > 0 ? due - 1 : 0), test_kit::kPatience))
        << "no sample for the frame at game time " << game_time() << " after " << pushes_.count()
        << " samples";
    if (!clocked()) {
      ASSERT_TRUE(pushes_.wait_for(pushes_at_start_ + due, test_kit::kPatience));
      last_push_ = std::chrono::steady_clock::now();
    }
  }

  void record_until(double stop_at) {
    auto ctx = recorder_context(bridge_, store_wrapper_, prefs_, sink_, events_);
    ctx.frame_batch = std::chrono::nanoseconds(0);
    RecordingRun run(runner_, std::move(ctx));
    // Until the recording takes frames, the game runs at about its real pace.
    ASSERT_TRUE(eventually(
        [&] {
          step_game();
          return pushes_.count() > 0 || game_time() > lap_start(2) - 1.0;
        },
        std::chrono::seconds(60), warmup_interval()));
    ASSERT_GT(pushes_.count(), 0u) << "the recording did not start within the first lap";
    tap_ = tap_stream(runner_, bridge_);
    ASSERT_TRUE(tap_);
    // Frames stepped before the tap are the recorder's alone; lockstep begins once they are in.
    pushes_.wait_until_quiet(std::chrono::milliseconds(300));
    pushes_at_start_ = pushes_.count();
    last_push_ = std::chrono::steady_clock::now();
    while (game_time() < stop_at) {
      if (clock_back_at_ && game_time() >= *clock_back_at_) {
        clock_back_at_.reset();
        clock_back_armed_ = true;
      }
      if (clock_back_armed_) {
        // The recording is to end by itself: the game runs on at its pace until it has.
        step_game();
        if (run.ended_within(std::chrono::milliseconds(16))) break;
        continue;
      }
      ASSERT_NO_FATAL_FAILURE(step_in_lockstep());
    }
    run.stop_and_expect_success();
  }

  // The game's laps 2 to 4, found by their scripted times: one sample per 1/60 s of each lap's
  // time (one per frame of a slower game), none repeating its predecessor's game time, the first
  // and the last within a frame of the lap's lines.
  void expect_three_timed_laps() {
    auto sessions = store_.db->list_sessions(10);
    ASSERT_TRUE(sessions);
    ASSERT_EQ(sessions->size(), 1u);
    const auto& row = sessions->front();
    auto stored = store_.db->get_laps(row.id);
    ASSERT_TRUE(stored);
    const double per_second = std::min(rate_, kSampleRate);
    const double frame = 1.0 / rate_;
    // A kept sample is the first frame of its 1/60 s slice; above 60 Hz the slices need not meet
    // the line, so the sample before it may sit one slice and one game frame away.
    const double line_tolerance =
        (rate_ > kSampleRate ? 1.0 / kSampleRate + frame : std::max(frame, 1.0 / kSampleRate)) +
        1e-3;
    for (int lap = 2; lap <= 4; ++lap) {
      SCOPED_TRACE("game lap " + std::to_string(lap));
      const double scripted = laps_[std::size_t(lap - 1)];
      const auto it = std::find_if(stored->begin(), stored->end(), [&](const auto& l) {
        return l.lapTime && std::fabs(*l.lapTime - scripted) <= 2.0 * frame;
      });
      ASSERT_NE(it, stored->end());
      EXPECT_FALSE(as::is_incomplete(*it));
      auto samples = as::read_lap_telemetry_at(store_.telemetry, row.id, it->lapNumber);
      ASSERT_TRUE(samples) << samples.error().text();
      ASSERT_FALSE(samples->empty());
      RecordProperty("lap" + std::to_string(lap) + "Samples", int(samples->size()));
      EXPECT_NEAR(double(samples->size()), scripted * per_second, 1.0);
      // Where a sample's session time is not the clock that paces the frames (Assetto Corsa's
      // time left, rFactor 2's scoring clock), the count alone tells a frame stored twice.
      if (stores_its_clock()) {
        for (std::size_t i = 1; i < samples->size(); ++i) {
          ASSERT_GT((*samples)[i].sessionTime, (*samples)[i - 1].sessionTime) << "sample " << i;
        }
        EXPECT_NEAR(samples->front().sessionTime, lap_start(lap), line_tolerance);
        EXPECT_NEAR(samples->back().sessionTime, lap_start(lap + 1), line_tolerance);
      }
      ASSERT_TRUE(it->metadata);
      auto meta = support::json::parse(*it->metadata);
      ASSERT_TRUE(meta && meta->find("missedFrames"));
      EXPECT_EQ(meta->find("missedFrames")->as_i64(), 0);
    }
  }

  double rate_ = 0;
  std::vector<double> laps_;
  std::string prefix_;
  TempStore store_;
  std::optional<test_kit::FakeProcess> process_;
  std::shared_ptr<OwnProcessLister> lister_;
  sb::SimBridgeState bridge_;
  std::shared_ptr<ForwardingStore> store_wrapper_;
  PushCount pushes_;
  std::size_t pushes_at_start_ = 0;
  std::size_t frames_ = 0;
  std::size_t skipped_ = 0;
  std::chrono::steady_clock::time_point last_push_{};
  std::optional<double> glitch_at_;  // game time of the glitch's frame
  std::atomic<bool> glitch_armed_{false};
  // From this game time on, the game's clock starts again (a game relaunched on its objects).
  std::optional<double> clock_back_at_;
  std::atomic<bool> clock_back_armed_{false};
  std::optional<sb::TelemetryReceiver> tap_;
  std::shared_ptr<pacefold::InMemoryPreferences> prefs_ =
      std::make_shared<pacefold::InMemoryPreferences>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  EventLog events_;
  Runner runner_;
};

// A kit game the test steps frame by frame. The shared memory and named events it makes are
// removed after the test, also where a failed step left them behind.
template <class Game>
class KitLockstep : public Lockstep {
 protected:
  void take_game(platform::Result<std::unique_ptr<Game>> created) {
    ASSERT_TRUE(created) << created.error().text;
    game_ = std::move(*created);
  }
  void TearDown() override {
    game_.reset();
    for (const auto& m : mappings_) (void)platform::remove_shared_memory(m);
    for (const auto& e : named_events_) (void)platform::remove_named_event(e);
  }
  void step_game() override { game_->step(); }

  std::unique_ptr<Game> game_;
  std::vector<std::string> mappings_;
  std::vector<std::string> named_events_;
};

// A game's lockstep fixture at each of the rates a game runs at: the samples' own 60 Hz, faster,
// and slower.
template <class GameLockstep>
class AtGameRates : public GameLockstep, public ::testing::WithParamInterface<RateCase> {
 protected:
  void SetUp() override { this->start(GetParam().rate); }
};
const RateCase kGameRates[] = {{"SixtyHz", 60.0}, {"HundredTwentyHz", 120.0}, {"FiftyHz", 50.0}};
std::string rate_name(const ::testing::TestParamInfo<RateCase>& info) { return info.param.name; }

class IRacingLockstep : public KitLockstep<ir_kit::IRacingGame> {
 protected:
  void start(double rate) {
    ASSERT_NO_FATAL_FAILURE(prepare(rate, kLaps));
    prefix_ = test_kit::unique_name("pfIrRate") + "_";
    const auto names = ir_kit::IRacingNames::with_prefix(prefix_);
    mappings_ = {names.mapping};
    named_events_ = {names.event};
    ASSERT_NO_FATAL_FAILURE(start_process("iRacingSim64DX11.exe"));
    ir_kit::IRacingScript s;
    s.names = names;
    s.lap_seconds = kLaps;
    s.rate_hz = rate_;
    s.last_lap_delay_frames = 6;
    ASSERT_NO_FATAL_FAILURE(take_game(ir_kit::IRacingGame::create(std::move(s))));
    sb::IRacingAdapterOptions options;
    options.reader.mapping_name = names.mapping;
    options.reader.event_name = names.event;
    // Between two steps the game stands as long as the recorder takes, which a starved machine
    // can make longer than the half minute after which a reader gives up on a silent game; a
    // real game never stops writing.
    options.reader.silence_limit = std::chrono::minutes(10);
    bridge_.provider = sb::Locked<sb::SimProvider>::make(detection(local_prefixed_probe(prefix_)));
    auto provider = bridge_.provider.try_write();
    ASSERT_TRUE(provider);
    (*provider)->register_iracing(sb::make_iracing_adapter(options));
    detect_experimental_sims();  // iRacing is looked for only then
    // A frame of the game's own glitch: its lap counter and lap distance read 0.
    game_->set_buffer_hook([this](ir_kit::VarBuffer& b) {
      if (clock_back_armed_)
        b.set<double>("SessionTime", 10.0 + double(restarted_frames_++) / rate_);
      if (!glitch_armed_.exchange(false)) return;
      b.set<std::int32_t>("Lap", 0);
      b.set<float>("LapDistPct", 0.0f);
    });
  }
  double game_time() override {
    double t = 0;
    game_->control([&](ir_kit::IRacingSession& s) { t = s.session_time(); });
    return t;
  }

  std::atomic<std::uint64_t> restarted_frames_{0};
};

using IRacingStreamRate = AtGameRates<IRacingLockstep>;

TEST_P(IRacingStreamRate, EachTimedLapHoldsOneSamplePerSixtiethOfItsTimeNoneRepeated) {
  ASSERT_NO_FATAL_FAILURE(record_until(lap_start(5) + 1.0));
  expect_three_timed_laps();
}

INSTANTIATE_TEST_SUITE_P(GameRates, IRacingStreamRate, ::testing::ValuesIn(kGameRates), rate_name);

}  // namespace

namespace {

// One record of the game with lap 0 at lap distance 0 in the middle of a lap ends no lap: the lap
// keeps one row with its time, and the recorder takes no reset.
class IRacingCounterGlitch : public IRacingLockstep {
 protected:
  void SetUp() override { start(60.0); }
};

TEST_F(IRacingCounterGlitch, OneRecordWithLapZeroMidLapSplitsNoLap) {
  glitch_at_ = lap_start(3) + 40.0;
  ASSERT_NO_FATAL_FAILURE(record_until(lap_start(5) + 1.0));
  EXPECT_FALSE(glitch_at_) << "the glitch was never published";
  auto sessions = store_.db->list_sessions(10);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  auto stored = store_.db->get_laps(sessions->front().id);
  ASSERT_TRUE(stored);
  for (int lap = 2; lap <= 4; ++lap) {
    SCOPED_TRACE("lap " + std::to_string(lap));
    const auto rows = std::count_if(stored->begin(), stored->end(),
                                    [&](const auto& l) { return l.lapNumber == lap; });
    ASSERT_EQ(rows, 1);
    const auto it = std::find_if(stored->begin(), stored->end(),
                                 [&](const auto& l) { return l.lapNumber == lap; });
    ASSERT_TRUE(it->lapTime);
    EXPECT_NEAR(*it->lapTime, laps_[std::size_t(lap - 1)], 2.0 / 60.0);
    EXPECT_TRUE(it->isValid);
  }
  EXPECT_FALSE(
      std::any_of(stored->begin(), stored->end(), [](const auto& l) { return l.lapNumber > 5; }));
  auto completed = events_.payloads("lap-completed");
  std::erase(completed, "1");  // the lap the recording joined
  EXPECT_EQ(completed, (std::vector<std::string>{"2", "3", "4"}));
  for (const auto& line : events_.payloads("sim-debug-log")) {
    EXPECT_EQ(line.find("Lap counter regressed"), std::string::npos) << line;
  }
  // The glitch's frame is no sample: lap 3's distance never jumps back to its line.
  auto samples = as::read_lap_telemetry_at(store_.telemetry, sessions->front().id, 3);
  ASSERT_TRUE(samples) << samples.error().text();
  for (std::size_t i = 1; i < samples->size(); ++i) {
    ASSERT_GE((*samples)[i].trackPct, (*samples)[i - 1].trackPct) << "sample " << i;
  }
}

}  // namespace

namespace {

class Rf2Lockstep : public KitLockstep<rf2_kit::Rf2Game> {
 protected:
  void start(double rate) {
    ASSERT_NO_FATAL_FAILURE(prepare(rate, kLaps));
    prefix_ = test_kit::unique_name("pfRf2Rate");
    const auto names = rf2_kit::Rf2Names::with_suffix(prefix_);
    for (rf2_kit::Buffer b : rf2_kit::kBuffers) mappings_.push_back(names.name(b));
    ASSERT_NO_FATAL_FAILURE(start_process("rFactor2.exe"));
    rf2_kit::Rf2Script s;
    s.names = names;
    s.player_lap_seconds = laps_;
    s.rate_hz = rate_;
    s.cars = 3;
    ASSERT_NO_FATAL_FAILURE(take_game(rf2_kit::Rf2Game::create(std::move(s))));
    const std::string suffix = prefix_;
    auto probe = [suffix](std::string_view name) {
      return sb::probe_mapping(std::string(name) + suffix);
    };
    sb::RFactor2AdapterOptions options;
    options.client.suffix = prefix_;
    ASSERT_TRUE(install_adapter(bridge_, detection(probe), sb::make_rfactor2_adapter(options)));
  }
  // The frames are paced by the player's telemetry clock; a sample's session time is the
  // scoring's, which the game updates on a slower clock of its own.
  bool stores_its_clock() const override { return false; }
  double game_time() override {
    double t = 0;
    game_->control([&](rf2_kit::Rf2Session& s) { t = s.session_time(); });
    return t;
  }
};

using Rf2StreamRate = AtGameRates<Rf2Lockstep>;

TEST_P(Rf2StreamRate, EachTimedLapHoldsOneSamplePerSixtiethOfItsTimeNoneRepeated) {
  ASSERT_NO_FATAL_FAILURE(record_until(lap_start(5) + 1.0));
  expect_three_timed_laps();
}

INSTANTIATE_TEST_SUITE_P(GameRates, Rf2StreamRate, ::testing::ValuesIn(kGameRates), rate_name);

// Assetto Corsa's and AC EVO's pages show no clock: their frames are placed by when they arrive,
// so the game runs at its own 60 Hz, each frame after the sample of the one before. Short laps
// keep that quick.
template <class Game>
class PagesLockstep : public KitLockstep<Game> {
 protected:
  template <class Names>
  void prepare_pages(const Names& names) {
    ASSERT_NO_FATAL_FAILURE(this->prepare(60.0, {12.0, 4.5, 4.25, 5.0, 3.0}));
    this->mappings_ = {names.physics, names.graphics, names.statics};
  }
  bool clocked() const override { return false; }
  double game_time() override { return double(this->game_->frames()) / this->rate_; }
};

class AcStreamRate : public PagesLockstep<ac_kit::AcGame> {
 protected:
  void SetUp() override {
    prefix_ = test_kit::unique_name("pfAcRate") + "_";
    const auto names = ac_kit::AcNames::with_prefix(prefix_);
    ASSERT_NO_FATAL_FAILURE(prepare_pages(names));
    ASSERT_NO_FATAL_FAILURE(start_process("acs.exe"));
    ac_kit::AcScript s;
    s.names = names;
    s.lap_seconds = laps_;
    s.rate_hz = rate_;
    ASSERT_NO_FATAL_FAILURE(take_game(ac_kit::AcGame::create(std::move(s))));
    sb::AcAdapterOptions options;
    options.names = sb::ac::AcPageNames::with_prefix(prefix_);
    ASSERT_TRUE(install_adapter(bridge_, detection(local_prefixed_probe(prefix_)),
                                sb::make_ac_adapter(options)));
  }
};

TEST_F(AcStreamRate, EachTimedLapHoldsOneSamplePerFrameNoneRepeated) {
  ASSERT_NO_FATAL_FAILURE(record_until(lap_start(5) + 1.0));
  expect_three_timed_laps();
}

}  // namespace

namespace {

// Forza Horizon 6's Data Out: each datagram a frame, sent to the adapter's port on 127.0.0.1 when
// the test steps the game.
class Fh6Lockstep : public KitLockstep<fh6_kit::Fh6Game> {
 protected:
  void start(double rate) {
    // The adapter connects and the session begins at the game's own pace, within a long first lap.
    ASSERT_NO_FATAL_FAILURE(prepare(rate, {40.0, 92.5, 90.25, 91.0, 30.0}));
    ASSERT_NO_FATAL_FAILURE(start_process("ForzaHorizon6.exe"));
    const auto env = detection([](std::string_view) { return false; });
    std::uint16_t port = 0;
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
      // A port that was free a moment ago; another one when it was taken meanwhile.
      asio::io_context io;
      asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
      const std::uint16_t candidate = probe.local_endpoint().port();
      probe.close();
      sb::Fh6AdapterOptions options;
      options.udp_port = candidate;
      options.clock = &clock_;
      ASSERT_TRUE(install_adapter(bridge_, env, sb::make_fh6_adapter(options)));
      auto connected = runner_.run<sb::BridgeResult<sb::SimConnection>>(
          [this]() -> asio::awaitable<sb::BridgeResult<sb::SimConnection>> {
            auto provider = co_await bridge_.provider.write();
            co_return co_await provider->connect(sb::Simulator::ForzaHorizon6);
          });
      if (connected) port = candidate;
    }
    ASSERT_NE(port, 0) << "no free UDP port could be bound";
    detect_experimental_sims();  // Forza Horizon 6 is looked for only then
    fh6_kit::Fh6Script script;
    script.event = true;
    script.lap_seconds = laps_;
    script.rate_hz = rate_;
    ASSERT_NO_FATAL_FAILURE(take_game(fh6_kit::Fh6Game::open_stepped(std::move(script), port)));
    // The adapter counts as connected once a datagram has reached it, so the recording that
    // starts next finds the game connected.
    ASSERT_TRUE(eventually(
        [&] {
          step_game();
          return runner_.run<bool>([this]() -> asio::awaitable<bool> {
            auto provider = co_await bridge_.provider.read();
            auto active = provider->active_adapter();
            if (!active) co_return false;
            auto adapter = co_await active->read();
            co_return adapter->is_connected();
          });
        },
        std::chrono::seconds(30), warmup_interval()));
  }
  // The adapter connects and the session begins at the game's own pace.
  std::chrono::milliseconds warmup_interval() const override {
    return std::chrono::milliseconds(16);
  }
  // The adapter's wall clock runs with the game's frames: a lap time is believed only within the
  // time the event has really run, and the game here runs as fast as the recording takes it.
  void step_game() override {
    clock_.advance(std::chrono::duration_cast<support::time::Nanos>(
        std::chrono::duration<double>(1.0 / rate_)));
    game_->step();
  }
  double game_time() override { return double(game_->sent()) / rate_; }

  support::time::ManualSystemClock clock_{support::time::from_unix_millis(1'700'000'000'000)};
};

using Fh6StreamRate = AtGameRates<Fh6Lockstep>;

TEST_P(Fh6StreamRate, EachTimedLapHoldsOneSamplePerSixtiethOfItsTimeNoneRepeated) {
  ASSERT_NO_FATAL_FAILURE(record_until(lap_start(5) + 1.0));
  expect_three_timed_laps();
}

INSTANTIATE_TEST_SUITE_P(GameRates, Fh6StreamRate, ::testing::ValuesIn(kGameRates), rate_name);

}  // namespace

namespace {

// AC EVO's pages carry no clock either: the game runs at its own 60 Hz.
class AcEvoStreamRate : public PagesLockstep<acevo_kit::AcEvoGame> {
 protected:
  void SetUp() override {
    prefix_ = test_kit::unique_name("pfEvoRate") + "_";
    const auto names = acevo_kit::AcEvoNames::with_prefix(prefix_);
    ASSERT_NO_FATAL_FAILURE(prepare_pages(names));
    ASSERT_NO_FATAL_FAILURE(start_process("AssettoCorsaEVO.exe"));
    acevo_kit::AcEvoScript s;
    s.names = names;
    s.lap_seconds = laps_;
    s.rate_hz = rate_;
    ASSERT_NO_FATAL_FAILURE(take_game(acevo_kit::AcEvoGame::create(std::move(s))));
    sb::AcEvoAdapterOptions options;
    options.names = sb::AcEvoPageNames::with_prefix(prefix_);
    options.process_lister = lister_;
    ASSERT_TRUE(install_adapter(bridge_, detection(local_prefixed_probe(prefix_)),
                                sb::make_ac_evo_adapter(options)));
    detect_experimental_sims();  // AC EVO is looked for only then
  }
};

TEST_F(AcEvoStreamRate, EachTimedLapHoldsOneSamplePerFrameNoneRepeated) {
  ASSERT_NO_FATAL_FAILURE(record_until(lap_start(5) + 1.0));
  expect_three_timed_laps();
}

}  // namespace

namespace {

// The game is relaunched on the same objects between two process checks: its clock starts again
// in the middle of a lap. That lap ends unfinished and the session with it; no lap spans both.
class IRacingClockRunsBack : public IRacingLockstep {
 protected:
  void SetUp() override { start(60.0); }
};

TEST_F(IRacingClockRunsBack, ALapWhoseClockRunsBackEndsUnfinishedWithTheSession) {
  clock_back_at_ = lap_start(3) + 30.0;
  ASSERT_NO_FATAL_FAILURE(record_until(lap_start(5)));
  const auto debug = events_.payloads("sim-debug-log");
  EXPECT_TRUE(std::any_of(debug.begin(), debug.end(), [](const std::string& line) {
    return line.find("Game clock ran back") != std::string::npos;
  })) << testing::PrintToString(debug);
  auto sessions = store_.db->list_sessions(10);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  const auto& row = sessions->front();
  EXPECT_TRUE(row.endedAt);
  auto stored = store_.db->get_laps(row.id);
  ASSERT_TRUE(stored);
  const auto lap2 =
      std::find_if(stored->begin(), stored->end(), [](const auto& l) { return l.lapNumber == 2; });
  ASSERT_NE(lap2, stored->end());
  EXPECT_FALSE(as::is_incomplete(*lap2));
  const auto lap3 =
      std::find_if(stored->begin(), stored->end(), [](const auto& l) { return l.lapNumber == 3; });
  ASSERT_NE(lap3, stored->end());
  EXPECT_TRUE(as::is_incomplete(*lap3));
  EXPECT_FALSE(lap3->lapTime);
  EXPECT_FALSE(
      std::any_of(stored->begin(), stored->end(), [](const auto& l) { return l.lapNumber > 3; }));
  // The unfinished lap holds the old game's frames only.
  auto samples = as::read_lap_telemetry_at(store_.telemetry, row.id, 3);
  ASSERT_TRUE(samples) << samples.error().text();
  ASSERT_FALSE(samples->empty());
  for (const auto& sample : *samples) {
    ASSERT_GE(sample.sessionTime, lap_start(3) - 1.0 / 60.0);
  }
}

}  // namespace

namespace {

// After an event the game goes on sending its results screen: the car standing, the race clock
// at 0. A car that never drove makes no session.
class Fh6RaceOff : public Fh6Lockstep {
 protected:
  void SetUp() override { start(60.0); }
};

TEST_F(Fh6RaceOff, StandingRaceOffDatagramsMakeNoSession) {
  game_->control([](fh6_kit::Fh6Drive& d) {
    d.end_event();
    d.set_standing(true);
  });
  RecordingRun run(runner_, recorder_context(bridge_, store_wrapper_, prefs_, sink_, events_));
  // More than the 59 samples an unfinished lap needs to be kept, unless the recording ends the
  // standing car's session first (a slow machine reaches its idle rule sooner in game frames).
  ASSERT_TRUE(eventually(
      [&] {
        step_game();
        return pushes_.count() >= 300 || !events_.payloads("session-ended").empty();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(16)))
      << pushes_.count() << " samples, no session end";
  ASSERT_NO_FATAL_FAILURE(run.stop_and_expect_success());
  auto sessions = store_.db->list_sessions(10);
  ASSERT_TRUE(sessions);
  EXPECT_TRUE(sessions->empty()) << sessions->front().trackName;
}

}  // namespace
