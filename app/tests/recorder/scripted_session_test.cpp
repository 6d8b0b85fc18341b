// Recording sessions against a scripted in-process simulator whose frames follow a manual clock,
// so that lap detection, the 120 s inactivity rule and the session-end rules run in milliseconds.
#ifndef _WIN32
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <activity_store/telemetry_file/telemetry_manager.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <support/log.hpp>

#include "recorder_test_support.hpp"

namespace {

using namespace rec_test;
using std::chrono::nanoseconds;

double secs(nanoseconds t) { return std::chrono::duration<double>(t).count(); }

using FlakyStore = ForwardingStore;
namespace fs = std::filesystem;

sb::SessionInfo practice(std::string track = "Test Ring") {
  sb::SessionInfo s;
  s.sessionType = sb::SessionType::Practice;
  s.track.name = std::move(track);
  s.track.length = 1000;
  s.isActive = true;
  return s;
}

sb::Driver driver(std::optional<std::string> car_id = "car_a") {
  sb::Driver d;
  d.name = "Test Driver";
  d.car.name = "Test Car";
  d.car.id = std::move(car_id);
  return d;
}

// A car lapping a 1000 m track at constant pace; `completed` gives a completed-lap counter.
sb::TelemetryFrame lapping(nanoseconds t, double lap_s, bool completed) {
  sb::TelemetryFrame f;
  const double x = secs(t) / lap_s;
  const int done = static_cast<int>(std::floor(x));
  f.sessionTime = secs(t);
  f.lap = completed ? done : done + 1;
  f.trackPct = static_cast<float>(x - done);
  f.lapTime = (x - done) * lap_s;
  f.speedKph = 120;
  f.fuelLiters = static_cast<float>(50.0 - secs(t) * 0.1);
  return f;
}

class ScriptedSession : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_.db); }

  // Runs one session of the script to its end.
  std::expected<void, std::string> record(Script script) {
    pacefold::RecorderContext ctx = context(std::move(script));
    return runner_.run<std::expected<void, std::string>>(
        [&]() { return pacefold::record_session(ctx, status_); });
  }

  // The recorder's context with the script's simulator as the only one present.
  pacefold::RecorderContext context(Script script) {
    lister_ = std::make_shared<FixedLister>(
        std::vector<platform::ProcessEntry>{{4242, process_name_for(script.simulator)}});
    sb::DetectionEnv env;
    env.lister = lister_.get();
    env.probe = [this](std::string_view) { return shared_memory_present_; };
    bridge_.provider = sb::Locked<sb::SimProvider>::make(env);
    auto provider = bridge_.provider.try_write();
    EXPECT_TRUE(provider);
    (*provider)->register_adapter(
        sb::SharedAdapter::adopt(std::make_unique<ScriptedAdapter>(std::move(script), &steady_)));
    provider = std::nullopt;
    pacefold::RecorderContext ctx;
    ctx.bridge = [this] { return &bridge_; };
    ctx.store = [this] { return store_override_ ? store_override_ : store_.store(); };
    ctx.preferences = prefs_;
    ctx.sync = sink_;
    ctx.emit = events_.emitter();
    ctx.steady = &steady_;
    ctx.system = &system_;
    ctx.sleep = manual_sleep(&steady_, &system_);
    return ctx;
  }

  std::vector<as::LapTime> laps() {
    auto sessions = store_.db->list_sessions(5);
    if (!sessions || sessions->empty()) return {};
    auto l = store_.db->get_laps(sessions->front().id);
    return l ? *l : std::vector<as::LapTime>{};
  }
  bool debug_line(std::string_view text) {
    for (const auto& p : events_.payloads("sim-debug-log")) {
      if (p.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void auto_upload() {
    pacefold::RecorderPreferences p;
    p.autoUpload = true;
    p.experimentalSimAutoDetect = true;
    prefs_->set(p);
  }

  TempStore store_;
  support::time::ManualSteadyClock steady_{support::time::SteadyTime(std::chrono::hours(100))};
  support::time::ManualSystemClock system_{
      support::time::SystemTime(std::chrono::seconds(1'800'000'000))};
  std::shared_ptr<FixedLister> lister_;
  bool shared_memory_present_ = true;
  sb::SimBridgeState bridge_;
  std::shared_ptr<pacefold::RecorderStore> store_override_;
  std::shared_ptr<pacefold::InMemoryPreferences> prefs_ = [] {
    pacefold::RecorderPreferences p;
    p.experimentalSimAutoDetect = true;
    return std::make_shared<pacefold::InMemoryPreferences>(p);
  }();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  pacefold::RecorderState status_;
  EventLog events_;
  Runner runner_;
};

// Le Mans Ultimate holds a finished lap until the scoring shows its time.
Script held_laps(double lap_s, std::function<std::optional<double>(nanoseconds)> last_time,
                 nanoseconds until) {
  Script s;
  s.simulator = sb::Simulator::LeMansUltimate;
  s.frame = [=](nanoseconds t) {
    auto f = lapping(t, lap_s, true);
    f.lastLapTime = last_time(t);
    return f;
  };
  s.session = [](nanoseconds) { return practice(); };
  s.player = [](nanoseconds) { return driver(); };
  s.connected_until = until;
  return s;
}

TEST_F(ScriptedSession, HeldLapTakesTheScoringTimeWhenItArrives) {
  // Lap 1 ends at 1 s; its time reaches the scoring 640 ms (40 frames) later.
  ASSERT_TRUE(record(held_laps(
      1.0,
      [](nanoseconds t) -> std::optional<double> {
        return secs(t) >= 1.64 ? std::optional<double>(1.0) : std::nullopt;
      },
      1800ms)));
  const auto stored = laps();
  ASSERT_GE(stored.size(), 1u);
  EXPECT_EQ(stored[0].lapNumber, 1);
  EXPECT_EQ(stored[0].lapTime, 1.0);
  EXPECT_TRUE(stored[0].isValid);
  EXPECT_NE(stored[0].metadata->find("\"deferredFrames\":40"), std::string::npos)
      << *stored[0].metadata;
  EXPECT_EQ(events_.payloads("lap-completed").front(), "1");
}

TEST_F(ScriptedSession, ALapStillHeldWhenTheSessionEndsIsStoredAndCounted) {
  // Lap 1 ends at 1 s; the game goes away at 1.3 s, before the scoring shows its time.
  ASSERT_TRUE(record(held_laps(
      1.0,
      [](nanoseconds t) -> std::optional<double> {
        return secs(t) >= 1.64 ? std::optional<double>(1.0) : std::nullopt;
      },
      1300ms)));
  const auto stored = laps();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].lapNumber, 1);
  EXPECT_FALSE(stored[0].lapTime);
  EXPECT_NE(stored[0].metadata->find("\"forcedAtSessionEnd\":true"), std::string::npos);
  // The status of the session's end counts it.
  const auto statuses = events_.payloads("recorder-status");
  const auto ended = std::find_if(statuses.rbegin(), statuses.rend(), [](const std::string& p) {
    return p.find("\"state\":\"idle\"") != std::string::npos &&
           p.find("\"simName\":null") == std::string::npos;
  });
  ASSERT_NE(ended, statuses.rend());
  EXPECT_NE(ended->find("\"lapsRecorded\":1"), std::string::npos) << *ended;
}

// A game's own session id names the stored session; one in mixed case (AC EVO's carries the
// track's name) is stored in lower case, the only form whose folder the store accepts.
TEST_F(ScriptedSession, AGamesMixedCaseSessionIdNamesTheStoredSessionInLowerCase) {
  Script script = held_laps(
      1.0,
      [](nanoseconds t) -> std::optional<double> {
        return secs(t) >= 1.1 ? std::optional<double>(1.0) : std::nullopt;
      },
      2500ms);
  script.session = [](nanoseconds) {
    auto s = practice();
    s.sessionId = "acevo-Monza-K7";
    return s;
  };
  ASSERT_TRUE(record(std::move(script)));
  auto sessions = store_.db->list_sessions(5);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ(sessions->front().id, "acevo-monza-k7");
  auto samples = as::read_lap_telemetry_at(store_.telemetry, "acevo-monza-k7", 1);
  ASSERT_TRUE(samples) << samples.error().text();
  EXPECT_FALSE(samples->empty());
}

// A held lap's row is written after its line, once its time shows or the session ends; by then
// the standings may show the player elsewhere (overtaken, or the session's final order).
struct HeldLapCase {
  const char* name;
  nanoseconds until;
  bool timed;
};
class HeldLapPosition : public ScriptedSession,
                        public ::testing::WithParamInterface<HeldLapCase> {};

TEST_P(HeldLapPosition, KeepsThePlayersPositionAtItsLine) {
  // Lap 1 ends at 1 s in P4; from the line on the standings show P2. Its time shows at 1.64 s.
  Script script = held_laps(
      1.0,
      [](nanoseconds t) -> std::optional<double> {
        return secs(t) >= 1.64 ? std::optional<double>(1.0) : std::nullopt;
      },
      GetParam().until);
  script.position = [](nanoseconds t) { return secs(t) < 1.0 ? 4 : 2; };
  ASSERT_TRUE(record(std::move(script)));
  const auto stored = laps();
  ASSERT_GE(stored.size(), 1u);
  EXPECT_EQ(stored[0].lapNumber, 1);
  EXPECT_EQ(stored[0].lapTime.has_value(), GetParam().timed);
  EXPECT_EQ(stored[0].position, 4);
  EXPECT_EQ(stored[0].classPosition, 4);
}

INSTANTIATE_TEST_SUITE_P(Rows, HeldLapPosition,
                         ::testing::Values(HeldLapCase{"TimeShows", 1800ms, true},
                                           HeldLapCase{"SessionEndsFirst", 1300ms, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The recording ends before a held lap's time shows; the next recording of the same driving gives
// the lap its time, while its own standings show the player elsewhere.
TEST_F(ScriptedSession, HeldLapTakenUpByTheNextRecordingKeepsItsPosition) {
  constexpr double kGap = 1.3;  // the first recording ends here
  auto time_shown = [](double t) -> std::optional<double> {
    return t >= 1.64 ? std::optional<double>(1.0) : std::nullopt;
  };
  Script first = held_laps(
      1.0, [&](nanoseconds t) { return time_shown(secs(t)); }, 1300ms);
  first.position = [](nanoseconds) { return 4; };
  ASSERT_TRUE(record(std::move(first)));
  Script next = held_laps(
      1.0, [&](nanoseconds t) { return time_shown(secs(t) + kGap); }, 1000ms);
  next.frame = [&](nanoseconds t) {
    auto f = lapping(t + 1300ms, 1.0, true);
    f.lastLapTime = time_shown(secs(t) + kGap);
    return f;
  };
  next.position = [](nanoseconds) { return 2; };
  ASSERT_TRUE(record(std::move(next)));
  auto sessions = store_.db->list_sessions(5);
  ASSERT_TRUE(sessions);
  std::optional<as::LapTime> lap;
  for (const auto& session : *sessions) {
    auto stored = store_.db->get_laps(session.id);
    ASSERT_TRUE(stored);
    for (const auto& l : *stored) {
      if (l.lapNumber == 1) lap = l;
    }
  }
  ASSERT_TRUE(lap);
  EXPECT_EQ(lap->lapTime, 1.0);
  EXPECT_EQ(lap->position, 4);
}

TEST_F(ScriptedSession, HeldLapWhoseTimeNeverChangesHasNoTime) {
  // The scoring keeps showing an older lap's 88.5 s: the held lap must not take it.
  ASSERT_TRUE(record(held_laps(
      3.0, [](nanoseconds) -> std::optional<double> { return 88.5; }, 5500ms)));
  const auto stored = laps();
  ASSERT_GE(stored.size(), 1u);
  EXPECT_EQ(stored[0].lapNumber, 1);
  EXPECT_FALSE(stored[0].lapTime);
  EXPECT_FALSE(stored[0].isValid);
  EXPECT_NE(stored[0].metadata->find("\"deferredFrames\":121"), std::string::npos)
      << *stored[0].metadata;
}

TEST_F(ScriptedSession, HeldLapWhoseTimeShowsWithTheCounterTakesIt) {
  // Laps of 1 s, each lap's time (70 + its number) shown on the very frame its counter moves, as a
  // recorder that skipped frames sees it: every lap keeps its own time after the 120-sample wait.
  ASSERT_TRUE(record(held_laps(
      1.0,
      [](nanoseconds t) -> std::optional<double> {
        const int done = static_cast<int>(std::floor(secs(t)));
        return done >= 1 ? std::optional<double>(70.0 + done) : std::nullopt;
      },
      3500ms)));
  const auto stored = laps();
  ASSERT_GE(stored.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(stored[i].lapNumber, int(i) + 1);
    EXPECT_EQ(stored[i].lapTime, 71.0 + double(i)) << i;
  }
}

// Laps of 3 s, every one timed 70.0 s. The scoring shows a lap's time together with its count of
// completed laps, `delay` after the counter moved: the unchanged value is each lap's own time once
// the count includes that lap, taken when the 120-sample wait runs out.
Script held_laps_of_one_time(double delay) {
  auto shown = [delay](nanoseconds t) {
    return std::max(0, static_cast<int>(std::floor((secs(t) - delay) / 3.0)));
  };
  Script s = held_laps(
      3.0,
      [shown](nanoseconds t) -> std::optional<double> {
        return shown(t) >= 1 ? std::optional<double>(70.0) : std::nullopt;
      },
      11500ms);
  s.session = [shown](nanoseconds t) {
    auto info = practice();
    info.lapsCompleted = shown(t);
    return info;
  };
  return s;
}

// Laps 1 to 3 stored under their numbers, each with the time 70.0 s.
void expect_three_laps_of_70s(const std::vector<as::LapTime>& stored) {
  ASSERT_GE(stored.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(stored[i].lapNumber, int(i) + 1);
    EXPECT_EQ(stored[i].lapTime, 70.0) << i;
    EXPECT_TRUE(stored[i].isValid) << i;
  }
}

TEST_F(ScriptedSession, HeldLapsDrivenInTheSameTimeEachKeepThatTime) {
  ASSERT_TRUE(record(held_laps_of_one_time(0.64)));
  const auto stored = laps();
  ASSERT_NO_FATAL_FAILURE(expect_three_laps_of_70s(stored));
  EXPECT_NE(stored[1].metadata->find("\"deferredFrames\":121"), std::string::npos)
      << *stored[1].metadata;
}

TEST_F(ScriptedSession, HeldLapsDrivenInTheSameTimeShownWithTheCounterKeepThatTime) {
  ASSERT_TRUE(record(held_laps_of_one_time(0.0)));
  expect_three_laps_of_70s(laps());
}

TEST_F(ScriptedSession, ForzaLapsDrivenInTheSameTimeEachKeepThatTime) {
  // One datagram carries the lap number and the last lap time: the one whose number moved on
  // holds the finished lap's time, here the same 70.0 s every lap.
  Script s;
  s.simulator = sb::Simulator::ForzaHorizon6;
  s.frame = [](nanoseconds t) {
    auto f = lapping(t, 1.0, false);
    if (f.lap > 1) f.lastLapTime = 70.0;
    return f;
  };
  s.session = [](nanoseconds) { return practice(); };
  s.player = [](nanoseconds) { return driver(); };
  s.connected_until = 3500ms;
  ASSERT_TRUE(record(s));
  expect_three_laps_of_70s(laps());
  EXPECT_EQ(events_.payloads("lap-completed"), (std::vector<std::string>{"1", "2", "3"}));
}

// Laps of 1 s whose last lap time, once shown, is infinite.
Script infinite_last_lap_times(sb::Simulator sim) {
  Script s;
  s.simulator = sim;
  const bool completed = sim == sb::Simulator::LeMansUltimate;
  s.frame = [=](nanoseconds t) {
    auto f = lapping(t, 1.0, completed);
    if (secs(t) >= 1.0) f.lastLapTime = std::numeric_limits<double>::infinity();
    return f;
  };
  s.session = [](nanoseconds) { return practice(); };
  s.player = [](nanoseconds) { return driver(); };
  s.connected_until = 3500ms;
  return s;
}

void expect_no_lap_times(const std::vector<as::LapTime>& stored) {
  ASSERT_GE(stored.size(), 2u);
  for (const auto& lap : stored) {
    EXPECT_FALSE(lap.lapTime) << lap.lapNumber << ": " << *lap.lapTime;
    EXPECT_FALSE(lap.isValid) << lap.lapNumber;
  }
}

// A game's last lap time that is infinite is no lap time, whether the lap is written at once or
// held for the scoring: the laps are stored without a time and are not valid.
TEST_F(ScriptedSession, AnInfiniteLastLapTimeIsNoLapTime) {
  ASSERT_TRUE(record(infinite_last_lap_times(sb::Simulator::ForzaHorizon6)));
  expect_no_lap_times(laps());
}

TEST_F(ScriptedSession, AnInfiniteScoringLapTimeIsNoLapTime) {
  ASSERT_TRUE(record(infinite_last_lap_times(sb::Simulator::LeMansUltimate)));
  expect_no_lap_times(laps());
}

TEST_F(ScriptedSession, HeldLapWhoseTimeDisappearsHasNoTime) {
  ASSERT_TRUE(record(held_laps(
      1.0,
      [](nanoseconds t) -> std::optional<double> {
        return secs(t) < 1.3 ? std::optional<double>(70.0) : std::nullopt;
      },
      1800ms)));
  const auto stored = laps();
  ASSERT_GE(stored.size(), 1u);
  EXPECT_FALSE(stored[0].lapTime);
}

TEST_F(ScriptedSession, IRacingLapEndsOnATimeChangeAboveAMillisecond) {
  // The counter stays at 1; the last lap time moves at 1 s (new), 2 s (by 0.5 ms) and 3 s.
  Script s;
  s.simulator = sb::Simulator::IRacing;
  s.frame = [](nanoseconds t) {
    auto f = lapping(t, 1000.0, false);
    const double x = secs(t);
    if (x >= 1) f.lastLapTime = 61.5;
    if (x >= 2) f.lastLapTime = 61.5005;
    if (x >= 3) f.lastLapTime = 62.0;
    return f;
  };
  s.session = [](nanoseconds) { return practice(); };
  s.player = [](nanoseconds) { return driver(); };
  s.connected_until = 3500ms;
  ASSERT_TRUE(record(s));
  const auto stored = laps();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].lapNumber, 1);
  EXPECT_EQ(stored[0].lapTime, 61.5);
  EXPECT_EQ(stored[1].lapNumber, 2);
  EXPECT_EQ(stored[1].lapTime, 62.0);
}

// iRacing's laps of 1 s, recorded from `joined` into the game on: each lap's time (60 + its
// number) shows 0.1 s after the counter moved, as iRacing updates LapLastLapTime a few frames after
// the line.
Script iracing_late_lap_times(nanoseconds joined, nanoseconds until) {
  Script s;
  s.simulator = sb::Simulator::IRacing;
  s.frame = [joined](nanoseconds t) {
    const nanoseconds game = t + joined;
    auto f = lapping(game, 1.0, false);
    const int shown = static_cast<int>(std::floor(secs(game) - 0.1));
    if (shown >= 1) f.lastLapTime = 60.0 + shown;
    return f;
  };
  s.session = [](nanoseconds) { return practice(); };
  s.player = [](nanoseconds) { return driver(); };
  s.connected_until = until;
  return s;
}

// The stored laps begin with `count` rows numbered from `first`, each with its own time, and only
// those laps were completed.
void expect_own_late_times(const std::vector<as::LapTime>& stored, const EventLog& events,
                           int first, int count) {
  ASSERT_GE(stored.size(), std::size_t(count));
  std::vector<std::string> numbers;
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(stored[std::size_t(i)].lapNumber, first + i);
    EXPECT_EQ(stored[std::size_t(i)].lapTime, 60.0 + double(first + i)) << i;
    numbers.push_back(std::to_string(first + i));
  }
  EXPECT_EQ(events.payloads("lap-completed"), numbers);
}

TEST_F(ScriptedSession, IRacingLapWhoseTimeShowsAfterTheLineTakesThatTime) {
  // One row per lap, each with its own time, and no lap ends on the late time itself.
  ASSERT_TRUE(record(iracing_late_lap_times(0ms, 3500ms)));
  expect_own_late_times(laps(), events_, 1, 3);
}

TEST_F(ScriptedSession, IRacingJoinedBeforeTheFirstLapsTimeShowsKeepsEachLapsOwnTime) {
  // The recording starts 50 ms after the game's first lap ended, before that lap's time (61)
  // shows: that time ends no lap, and laps 2 and 3 carry 62 and 63 under their own numbers.
  ASSERT_TRUE(record(iracing_late_lap_times(1050ms, 2500ms)));
  expect_own_late_times(laps(), events_, 2, 2);
}

Script ac_laps(double lap_s, int counter_at_start, nanoseconds until) {
  Script s;
  s.simulator = sb::Simulator::AssettoCorsa;
  s.frame = [=](nanoseconds t) {
    auto f = lapping(t, lap_s, true);
    f.lap += counter_at_start;
    if (f.lap > counter_at_start) f.lastLapTime = lap_s;
    return f;
  };
  s.session = [](nanoseconds) { return practice(); };
  s.player = [](nanoseconds) { return driver(); };
  s.connected_until = until;
  return s;
}

TEST_F(ScriptedSession, AssettoCorsaCounterCountsCompletedLaps) {
  auto_upload();
  ASSERT_TRUE(record(ac_laps(1.0, 5, 2500ms)));
  const auto stored = laps();
  ASSERT_GE(stored.size(), 2u);
  EXPECT_EQ(stored[0].lapNumber, 6);
  EXPECT_EQ(stored[0].lapTime, 1.0);
  EXPECT_EQ(stored[1].lapNumber, 7);
  EXPECT_EQ(events_.payloads("lap-completed"), (std::vector<std::string>{"6", "7"}));
  const auto jobs = sink_->jobs();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(std::get<pacefold::UploadLap>(jobs[0]).lap_number, 6);
  EXPECT_TRUE(std::holds_alternative<pacefold::SyncSession>(jobs[2]));
}

// Each lap burns 0.6 l from 48.8 l: the start of a lap arrives as 48.79999924 l, which must not
// become 48.7 l. A game without a fuel reading (level and capacity 0) stores fuel unknown.
TEST_F(ScriptedSession, FuelPerLapIsStoredAsTheGameBurnedIt) {
  struct Case {
    sb::Simulator sim;
    bool reports_fuel;
  };
  for (const auto& c : std::vector<Case>{{sb::Simulator::AssettoCorsa, true},
                                         {sb::Simulator::ForzaHorizon6, false}}) {
    SCOPED_TRACE(static_cast<int>(c.sim));
    TempStore store;
    ASSERT_TRUE(store.db);
    store_override_ = store.store();
    Script s;
    s.simulator = c.sim;
    const bool completed = c.sim == sb::Simulator::AssettoCorsa;
    s.frame = [=](nanoseconds t) {
      auto f = lapping(t, 1.0, completed);
      const int done = static_cast<int>(std::floor(secs(t)));
      f.fuelLiters = c.reports_fuel ? 48.8f - 0.6f * static_cast<float>(done) : 0.0f;
      f.fuelCapacity = c.reports_fuel ? 60.0f : 0.0f;
      if (done >= 1) f.lastLapTime = 1.0;
      return f;
    };
    s.session = [](nanoseconds) { return practice(); };
    s.player = [](nanoseconds) { return driver(); };
    s.connected_until = 2500ms;
    ASSERT_TRUE(record(s));
    auto sessions = store.db->list_sessions(5);
    ASSERT_TRUE(sessions && !sessions->empty());
    auto stored = store.db->get_laps(sessions->front().id);
    ASSERT_TRUE(stored);
    ASSERT_GE(stored->size(), 1u);
    const auto& lap = stored->front();
    const auto meta = support::json::parse(lap.metadata.value_or("{}"));
    ASSERT_TRUE(meta);
    const auto* used = meta->find("fuelUsed");
    ASSERT_NE(used, nullptr) << *lap.metadata;
    if (c.reports_fuel) {
      ASSERT_TRUE(lap.fuelAtStart);
      EXPECT_NEAR(*lap.fuelAtStart, 48.8 - 0.6 * (lap.lapNumber - 1), 1e-9);
      ASSERT_TRUE(used->as_f64()) << *lap.metadata;
      EXPECT_NEAR(*used->as_f64(), 0.6, 1e-4) << *lap.metadata;
    } else {
      EXPECT_FALSE(lap.fuelAtStart);
      EXPECT_TRUE(used->is_null()) << *lap.metadata;
    }
    store_override_.reset();
  }
}

TEST_F(ScriptedSession, ASecondRecorderOnTheSameDataFolderDoesNotRecord) {
  // The first recorder took the data folder's lock with its first recording and keeps it.
  const auto lock_path = store_.dir / "recorder.lock";
  const auto run = [&](const pacefold::RecorderContext& ctx) {
    return runner_.run<std::expected<void, std::string>>(
        [&]() { return pacefold::record_session(ctx, status_); });
  };
  auto first_lock = std::make_shared<pacefold::RecorderInstanceLock>(lock_path);
  auto first = context(ac_laps(1.0, 0, 2500ms));
  first.instance_lock = first_lock;
  ASSERT_TRUE(run(first));
  ASSERT_EQ(store_.db->list_sessions(5)->size(), 1u);

  // A second launch, whatever became of the single-instance channel, records nothing.
  events_.clear();
  support::log::Capture log;
  auto second = context(ac_laps(1.0, 0, 2500ms));
  second.instance_lock = std::make_shared<pacefold::RecorderInstanceLock>(lock_path);
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(run(second));
  }
  EXPECT_EQ(store_.db->list_sessions(5)->size(), 1u);
  EXPECT_EQ(events_.count("recorder-status"), 0u);
  const auto records = log.records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [&](const auto& r) {
                            return r.level == support::log::Level::Error &&
                                   r.message.starts_with("Another Pacefold is recording into " +
                                                         store_.dir.string());
                          }),
            1);

  // Once the first one is gone, the second records.
  first_lock.reset();
  first = pacefold::RecorderContext{};
  ASSERT_TRUE(run(second));
  EXPECT_EQ(store_.db->list_sessions(5)->size(), 2u);
}

// A data folder on a small file system of its own (tmpfs), which the test fills and frees.
class SmallDisk {
 public:
  SmallDisk() {
#ifdef _WIN32
    reason_ = "a small file system of its own is a Linux tmpfs mount";
#else
    if (::geteuid() != 0) {
      reason_ = "mounting a small tmpfs needs root";
      return;
    }
    mount_ = folder_.path() / "disk";
    fs::create_directories(mount_);
    if (::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0) {
      reason_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      mount_.clear();
    }
#endif
  }
  ~SmallDisk() {
#ifndef _WIN32
    if (!mount_.empty()) ::umount2(mount_.c_str(), MNT_DETACH);
#endif
  }
  const std::string& unavailable() const { return reason_; }
  const fs::path& path() const { return mount_; }
  // Writes a file until the disk refuses more.
  void fill() {
    std::FILE* f = std::fopen((mount_ / "filler").string().c_str(), "wb");
    if (!f) return;
    std::vector<char> chunk(16 * 1024, 'x');
    while (std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  void free() { fs::remove(mount_ / "filler"); }

 private:
  test_kit::TempDir folder_{"pf_small_disk"};
  fs::path mount_;
  std::string reason_;
};

TEST_F(ScriptedSession, LapsFinishedWhileTheDiskIsFullAreStoredOnceItHasRoom) {
  SmallDisk disk;
  if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
  as::DbOpenOptions options;
  const fs::path root = disk.path() / "telemetry";
  options.telemetry.root = [root]() -> std::expected<fs::path, as::StoreError> {
    fs::create_directories(root);
    return root;
  };
  auto db =
      as::open_activity_db_at(disk.path() / "activities.db", as::ActivitySource::Hangar, options);
  ASSERT_TRUE(db) << db.error().text();
  store_override_ = pacefold::make_database_store(*db);
  support::log::Capture log;
  // Laps of 1 s; the disk is full from 3.5 s to 7.5 s, so laps 4 to 7 end on a full disk.
  Script script = ac_laps(1.0, 0, 12500ms);
  auto frame = script.frame;
  bool filled = false, freed = false;
  script.frame = [&, frame](nanoseconds t) {
    if (!filled && t >= 3500ms) {
      filled = true;
      disk.fill();
    }
    if (!freed && t >= 7500ms) {
      freed = true;
      disk.free();
    }
    return frame(t);
  };
  ASSERT_TRUE(record(std::move(script)));
  ASSERT_TRUE(filled && freed);

  auto sessions = db->list_sessions(5);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  const std::string id = sessions->front().id;
  auto stored = db->get_laps(id);
  ASSERT_TRUE(stored);
  for (int number = 1; number <= 12; ++number) {
    SCOPED_TRACE("lap " + std::to_string(number));
    const auto lap = std::find_if(stored->begin(), stored->end(),
                                  [&](const auto& l) { return l.lapNumber == number; });
    ASSERT_NE(lap, stored->end());
    EXPECT_EQ(lap->lapTime, 1.0);
    auto samples = as::read_lap_telemetry_at(root, id, number);
    ASSERT_TRUE(samples) << samples.error().text();
    EXPECT_NEAR(double(samples->size()), 62.0, 3.0);
  }
  EXPECT_EQ(events_.count("lap-completed"), 12u);
  // No empty or half-written file is left.
  for (const auto& e : fs::directory_iterator(root / id)) {
    EXPECT_GT(e.file_size(), 0u) << e.path();
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
  // One clear error for the whole outage.
  const auto records = log.records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const auto& r) {
                            return r.level == support::log::Level::Error &&
                                   r.message.starts_with("Storage is refusing writes");
                          }),
            1);
}

TEST_F(ScriptedSession, AGameWhoseSharedMemoryIsMissingIsNamedInTheStatus) {
  // The game's process runs; its adapter is not connected and its shared memory is missing.
  shared_memory_present_ = false;
  auto ctx = context(held_laps(
      1.0, [](nanoseconds) -> std::optional<double> { return std::nullopt; }, 0ms));
  runner_.run<void>([&]() { return pacefold::run_recorder(ctx, status_, 3); });
  const std::string reason =
      "Le Mans Ultimate detected but not connectable: Le Mans Ultimate process detected but "
      "shared memory API unavailable. Install the rF2SharedMemoryMapPlugin in the Plugins "
      "folder.";
  // One try shown, then the reason stays in the warnings, pass after pass.
  EXPECT_EQ(events_.states(), (std::vector<std::string>{"connecting", "idle"}));
  const auto statuses = events_.payloads("recorder-status");
  ASSERT_GE(statuses.size(), 4u);
  for (std::size_t i = 1; i < statuses.size(); ++i) {
    EXPECT_NE(statuses[i].find("\"warnings\":[\"" + reason + "\"]"), std::string::npos)
        << statuses[i];
  }
  // The game quits: the reason goes.
  events_.clear();
  lister_->set({});
  runner_.run<void>([&]() { return pacefold::run_recorder(ctx, status_, 1); });
  const auto after = events_.payloads("recorder-status");
  ASSERT_FALSE(after.empty());
  EXPECT_NE(after.back().find("\"warnings\":[]"), std::string::npos) << after.back();
}

TEST_F(ScriptedSession, FailedLapWritesAnnounceNothing) {
  auto flaky = std::make_shared<FlakyStore>(store_.store());
  flaky->fail_laps = true;
  store_override_ = flaky;
  auto_upload();
  ASSERT_TRUE(record(ac_laps(1.0, 0, 3500ms)));
  EXPECT_EQ(events_.count("lap-completed"), 0u);
  for (const auto& p : events_.payloads("recorder-status")) {
    EXPECT_NE(p.find("\"lapsRecorded\":0"), std::string::npos) << p;
  }
  for (const auto& job : sink_->jobs())
    EXPECT_FALSE(std::holds_alternative<pacefold::UploadLap>(job));
  // The driving was real, so the session row stays and the recording ended normally.
  EXPECT_EQ(store_.db->list_sessions(5)->size(), 1u);
  EXPECT_EQ(events_.count("session-ended"), 1u);
}

TEST_F(ScriptedSession, AStoreThatFailsEverythingFailsTheSessionWithItsText) {
  auto flaky = std::make_shared<FlakyStore>(store_.store());
  flaky->fail_all = true;
  store_override_ = flaky;
  auto outcome = record(ac_laps(1.0, 0, 3500ms));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Database error: disk I/O error");
  EXPECT_EQ(events_.count("lap-completed"), 0u);
  EXPECT_EQ(events_.count("session-ended"), 0u);
}

TEST_F(ScriptedSession, InactivityOf120SecondsEndsTheSession) {
  Script s;
  s.simulator = sb::Simulator::AssettoCorsa;
  s.frame = [](nanoseconds t) {
    auto f = lapping(t, 100.0, true);
    if (t > 2s) {  // parked in the pits
      f.speedKph = 0;
      f.inPits = true;
      f.lapTime = 0;
      f.trackPct = 0;
    }
    return f;
  };
  s.session = [](nanoseconds) {
    auto p = practice();
    p.isActive = false;
    return p;
  };
  s.player = [](nanoseconds) { return driver(); };
  const auto start = steady_.now();
  ASSERT_TRUE(record(s));
  EXPECT_TRUE(debug_line("Session inactive for 120s (2 minutes), ending recording"));
  EXPECT_GE(steady_.now() - start, 120s);
  EXPECT_LT(steady_.now() - start, 135s);
  // Meaningful driving before the stop keeps the empty session.
  EXPECT_EQ(store_.db->list_sessions(5)->size(), 1u);
}

struct EndCase {
  const char* what;
  std::function<sb::SessionInfo(nanoseconds)> session;
  std::function<sb::Driver(nanoseconds)> player;
  const char* text;
};

TEST_F(ScriptedSession, SessionTrackOrCarChangesEndTheRecording) {
  const EndCase cases[] = {
      {"track", [](nanoseconds t) { return practice(t > 3s ? "Other Ring" : "Test Ring"); },
       [](nanoseconds) { return driver(); },
       "Session changed (type: practice \u2192 practice, track: Test Ring \u2192 Other Ring)"},
      {"type",
       [](nanoseconds t) {
         auto s = practice();
         if (t > 3s) s.sessionType = sb::SessionType::Race;
         return s;
       },
       [](nanoseconds) { return driver(); }, "Session changed (type: practice \u2192 race"},
      {"car", [](nanoseconds) { return practice(); },
       [](nanoseconds t) { return driver(t > 3s ? "car_b" : "car_a"); },
       "Car changed (car_a -> car_b), ending recording"},
  };
  for (const auto& c : cases) {
    events_.clear();
    Script s = ac_laps(100.0, 0, 60s);
    s.session = c.session;
    s.player = c.player;
    const auto start = steady_.now();
    ASSERT_TRUE(record(s)) << c.what;
    EXPECT_TRUE(debug_line(c.text)) << c.what;
    EXPECT_LT(steady_.now() - start, 12s) << c.what;
  }
}

// Driving that never leaves the pit lane: nothing worth keeping.
Script pit_lane_only(std::optional<std::string> sim_session_id) {
  Script s;
  s.simulator = sb::Simulator::AssettoCorsa;
  s.frame = [](nanoseconds t) {
    auto f = lapping(t, 1000.0, true);
    f.speedKph = 10;
    f.onPitRoad = true;
    return f;
  };
  s.session = [id = std::move(sim_session_id)](nanoseconds) {
    auto p = practice();
    p.sessionId = id;
    return p;
  };
  s.player = [](nanoseconds) { return driver(); };
  s.connected_until = 800ms;  // under 60 samples: no incomplete-lap row either
  return s;
}

TEST_F(ScriptedSession, EmptySessionIsDeletedAndNotSynced) {
  auto_upload();
  ASSERT_TRUE(record(pit_lane_only(std::nullopt)));
  EXPECT_TRUE(store_.db->list_sessions(5)->empty());
  EXPECT_TRUE(sink_->jobs().empty());
  EXPECT_EQ(events_.count("session-ended"), 1u);
}

TEST_F(ScriptedSession, ARowStoredBeforeThisRunIsNeverDeleted) {
  as::RaceSession existing;
  existing.id = "sim-session-7";
  existing.sim = as::Simulator::AssettoCorsa;
  existing.trackName = "Old";
  existing.sessionType = "race";
  existing.startedAt = "2020-01-01T00:00:00+00:00";
  existing.endedAt = "2020-01-01T01:00:00+00:00";
  ASSERT_TRUE(store_.db->upsert_session(existing));
  ASSERT_TRUE(record(pit_lane_only("sim-session-7")));
  EXPECT_TRUE(store_.db->get_session("sim-session-7")->has_value());
}

// A row of the same driving that a recording left behind, ten minutes old.
struct LeftRow {
  const char* name;
  bool ended;
  bool closed_after_crash;  // as the start-up repair leaves a row whose recording died
  bool continued;
};

class ScriptedLeftRow : public ScriptedSession, public ::testing::WithParamInterface<LeftRow> {};

void PrintTo(const LeftRow& r, std::ostream* os) { *os << r.name; }

as::RaceSession left_row(std::string id, std::string car, support::time::SystemTime started,
                         bool ended, bool closed_after_crash) {
  as::RaceSession row;
  row.id = std::move(id);
  row.sim = as::Simulator::AssettoCorsa;
  row.trackName = "Test Ring";
  row.carName = std::move(car);
  row.sessionType = "practice";
  row.source = as::ActivitySource::Hangar;
  row.startedAt = support::time::format_rfc3339(started);
  if (ended) row.endedAt = support::time::format_rfc3339(started + std::chrono::minutes(5));
  if (closed_after_crash) row.metadata = as::metadata_closed_after_crash(std::nullopt);
  return row;
}

as::LapTime left_lap(const std::string& session_id) {
  as::LapTime lap;
  lap.id = session_id + "_1";
  lap.sessionId = session_id;
  lap.lapNumber = 1;
  lap.lapTime = 61.5;
  return lap;
}

TEST_P(ScriptedLeftRow, OnlyARowLeftOpenOrClosedAfterACrashIsContinued) {
  const LeftRow c = GetParam();
  const auto started = system_.now() - std::chrono::minutes(10);
  ASSERT_TRUE(store_.db->upsert_session(
      left_row("left", "Test Car", started, c.ended, c.closed_after_crash)));
  ASSERT_TRUE(store_.db->upsert_lap(left_lap("left")));
  support::log::Capture log;
  ASSERT_TRUE(record(pit_lane_only(std::nullopt)));
  const auto ended = events_.payloads("session-ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0] == "\"left\"", c.continued) << ended[0];
  EXPECT_EQ(log.contains(support::log::Level::Info, "pacefold_lib::recorder",
                         "Reusing existing session left"),
            c.continued);
  auto row = store_.db->get_session("left");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->startedAt, support::time::format_rfc3339(started));
  EXPECT_TRUE((*row)->endedAt);
  // A continued row ends as any session ends, no longer marked.
  EXPECT_EQ(as::closed_after_crash(**row), c.closed_after_crash && !c.continued);
}

INSTANTIATE_TEST_SUITE_P(Rows, ScriptedLeftRow,
                         ::testing::Values(LeftRow{"ClosedAfterACrash", true, true, true},
                                           LeftRow{"LeftOpen", false, false, true},
                                           LeftRow{"EndedNormally", true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Another process's start-up closes and marks the row this recording is writing: when the
// recording ends, the row is one that ended, which no later recording takes up.
TEST_F(ScriptedSession, ARowMarkedWhileItRecordsEndsUnmarked) {
  Script script = ac_laps(1.0, 0, 2500ms);
  auto frame = script.frame;
  bool opened = false;
  script.frame = [&, frame](nanoseconds t) {
    if (!opened && t >= 400ms) {
      opened = true;
      EXPECT_TRUE(
          as::open_activity_db_at(store_.dir / "activities.db", as::ActivitySource::Hangar));
      auto sessions = store_.db->list_sessions(5);
      EXPECT_TRUE(sessions && sessions->size() == 1 && as::closed_after_crash(sessions->front()));
    }
    return frame(t);
  };
  ASSERT_TRUE(record(std::move(script)));
  ASSERT_TRUE(opened);
  auto sessions = store_.db->list_sessions(5);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_TRUE(sessions->front().endedAt);
  EXPECT_FALSE(as::closed_after_crash(sessions->front())) << *sessions->front().metadata;
}

// Rows of recordings that died with nothing stored go at the next recording's start, as their
// session end would have removed them; rows with laps, and sessions that ended, stay.
TEST_F(ScriptedSession, EmptySessionsLeftByDeadRecordingsAreDeletedAtTheNextStart) {
  const auto started = system_.now() - std::chrono::minutes(30);
  ASSERT_TRUE(store_.db->upsert_session(left_row("dead_empty", "Other Car", started, true, true)));
  ASSERT_TRUE(
      store_.db->upsert_session(left_row("dead_with_lap", "Other Car", started, true, true)));
  ASSERT_TRUE(store_.db->upsert_lap(left_lap("dead_with_lap")));
  ASSERT_TRUE(
      store_.db->upsert_session(left_row("ended_empty", "Other Car", started, true, false)));
  ASSERT_TRUE(record(pit_lane_only(std::nullopt)));
  EXPECT_FALSE(store_.db->get_session("dead_empty")->has_value());
  EXPECT_TRUE(store_.db->get_session("dead_with_lap")->has_value());
  EXPECT_TRUE(store_.db->get_session("ended_empty")->has_value());
}

TEST_F(ScriptedSession, AnUnsafeSimulatorSessionIdBecomesAUuid) {
  ASSERT_TRUE(record(pit_lane_only("../../escape")));
  const auto started = events_.payloads("session-ended");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].size(), 38u) << started[0];
  EXPECT_FALSE(std::filesystem::exists(store_.dir / "escape"));
}

TEST_F(ScriptedSession, FailedPreferencesSaveIsNotReportedAsSuccess) {
  pacefold::RecorderPreferences p;
  p.recordReplays = true;
  prefs_->set(p);
  prefs_->fail_saves("read-only file system");
  support::log::Capture capture;
  ASSERT_TRUE(record(ac_laps(1.0, 0, 1500ms)));
  EXPECT_FALSE(capture.contains(support::log::Level::Info, "pacefold_lib::recorder",
                                "Auto-disabled replay recording"));
  EXPECT_TRUE(capture.contains(support::log::Level::Warn, "pacefold_lib::recorder",
                               "read-only file system"));
  EXPECT_TRUE(prefs_->load().recordReplays);
}

// A pass that throws (its settings file turned into a folder, say) is that pass's error; the
// recorder still runs the next one.
TEST_F(ScriptedSession, APassThatThrowsIsAnErrorAndTheNextPassStillRecords) {
  class ThrowsOnce final : public pacefold::PreferencesSource {
   public:
    pacefold::RecorderPreferences load() const override {
      if (loads_++ == 0) throw std::runtime_error("cannot read preferences: Is a directory");
      pacefold::RecorderPreferences p;
      p.experimentalSimAutoDetect = true;
      return p;
    }
    std::expected<void, std::string> disable_record_replays() override { return {}; }

   private:
    mutable int loads_ = 0;
  };
  pacefold::RecorderContext ctx = context(ac_laps(1.0, 0, 1500ms));
  ctx.preferences = std::make_shared<ThrowsOnce>();
  ctx.first_session_delay = ctx.between_sessions = nanoseconds(0);
  runner_.run<void>([&]() { return pacefold::run_recorder(ctx, status_, 2); });
  EXPECT_TRUE(debug_line("Recording error: cannot read preferences: Is a directory"));
  EXPECT_TRUE(debug_line("Recording session ended normally"));
  EXPECT_FALSE(laps().empty()) << "the second pass recorded the session";
}

}  // namespace
