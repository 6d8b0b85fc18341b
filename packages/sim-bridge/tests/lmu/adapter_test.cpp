// The adapter end to end: the kit's Le Mans Ultimate runs as another process ("LMU.exe") and
// writes real shared memory; the adapter is used only through the SimAdapter contract.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "lmu_test_support.hpp"
#include "platform/interlocked.hpp"
#include "platform/named_event.hpp"
#include "sim_bridge/adapters/lmu/lmu_adapter.hpp"
#include "support/log.hpp"
#ifndef _WIN32
#include "test_kit/forked.hpp"
#endif
#include "test_kit/lmu/lmu_game.hpp"
#include "test_kit/process_filter.hpp"
#include "test_kit/shared_memory_publisher.hpp"
#include "test_kit/wait.hpp"

namespace {

using namespace std::chrono_literals;
using namespace sim_bridge;
namespace kit = test_kit::lmu;

class FailingLister final : public platform::ProcessLister {
 public:
  platform::Result<std::vector<platform::ProcessEntry>> snapshot() const override {
    return std::unexpected(platform::Error{platform::ErrorKind::io, "no process list", 0});
  }
};

using test_kit::eventually;

class LmuAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = test_kit::unique_name("pfLmu") + "_";
    names_ = lmu::LmuObjectNames::with_prefix(prefix_);
  }
  void TearDown() override {
    adapter_.reset();
    sim_.reset();
    TearDownObjects();
  }
  void TearDownObjects() {
    for (const auto& m : {names_.data, names_.lock_data}) (void)platform::remove_shared_memory(m);
    for (const auto& e : {names_.data_event, names_.lock_event}) {
      (void)platform::remove_named_event(e);
    }
  }

  kit::LmuScript script() {
    kit::LmuScript s;
    s.names = kit::LmuObjectNames::with_prefix(prefix_);
    s.player_lap_seconds = {3.0, 2.5};
    s.rate_hz = 200.0;
    s.cars = 3;
    s.player_slot = 1;
    s.scoring_delay_frames = 4;
    return s;
  }

  void start_sim(kit::LmuScript s) {
    auto sim = kit::LmuSimProcess::start(kit::LmuSimOptions{std::move(s), "LMU.exe", {}, {}});
    ASSERT_TRUE(sim) << sim.error().text;
    sim_.emplace(std::move(*sim));
  }

  void make_adapter(LmuAdapterOptions options = {}) {
    options.names = names_;
    if (sim_ && !options.process_lister) {
      // Only the game this test started: parallel tests run their own "LMU.exe" processes,
      // which must not keep this test's game alive.
      options.process_lister = std::make_shared<test_kit::OnlyProcessLister>(sim_->pid());
    }
    adapter_ = make_lmu_adapter(std::move(options));
  }

  BridgeResult<void> connect() { return rt_.await(adapter_->connect()); }

  lmu_test::Runtime rt_;
  std::string prefix_;
  lmu::LmuObjectNames names_;
  std::optional<kit::LmuSimProcess> sim_;
  std::unique_ptr<SimAdapter> adapter_;
};

TEST_F(LmuAdapterTest, ConnectsAndAnswersWithTheScriptedSession) {
  start_sim(script());
  make_adapter();
  ASSERT_TRUE(connect());
  EXPECT_TRUE(adapter_->is_connected());
  const SimConnection status = adapter_->connection_status();
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(status.quality, 1.0f);
  EXPECT_EQ(status.adapter, "LMU (native shared memory)");
  ASSERT_EQ(status.warnings.size(), 1u);

  // The game's first update has the car standing at the line; a busy machine can connect before
  // the next one, so wait for a frame of the car moving.
  BridgeResult<TelemetryFrame> frame = rt_.await(adapter_->get_telemetry());
  EXPECT_TRUE(eventually([&] {
    frame = rt_.await(adapter_->get_telemetry());
    return frame && frame->speedMps > 0.0f;
  }));
  ASSERT_TRUE(frame) << frame.error().display();
  EXPECT_GT(frame->speedMps, 0.0f);
  EXPECT_FLOAT_EQ(frame->trackLength, 2400.0f);
  EXPECT_GE(frame->lap, 1);

  auto session = rt_.await(adapter_->get_session());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->track.name, "Pacefold Ring");
  EXPECT_EQ(session->track.config, "Short");
  EXPECT_EQ(session->sessionType, SessionType::Practice);
  EXPECT_EQ(session->carCount, 3);
  EXPECT_EQ(session->gameVersion, "1150");

  auto standings = rt_.await(adapter_->get_standings());
  ASSERT_TRUE(standings);
  ASSERT_EQ(standings->standings.size(), 3u);
  EXPECT_EQ(standings->playerIdx, 13);  // vehicle id of slot 1
  EXPECT_EQ(standings->standings.front().position, 1);

  auto player = rt_.await(adapter_->get_player());
  ASSERT_TRUE(player);
  EXPECT_TRUE(player->isPlayer);
  EXPECT_FALSE(player->isAi);
  EXPECT_EQ(player->name, "Bea Fold");
  EXPECT_EQ(player->car.name, "Pacefold P1");
  auto ai = rt_.await(adapter_->get_driver(10));
  ASSERT_TRUE(ai);
  EXPECT_TRUE(ai->isAi);

  auto extended = rt_.await(adapter_->get_extended_telemetry());
  ASSERT_TRUE(extended);
  EXPECT_NEAR(extended->tires.frontLeft.tempInner, 80.0f, 1e-3);
  EXPECT_NEAR(*extended->brakeBias, 56.0f, 1e-3);

  ASSERT_TRUE(rt_.await(adapter_->disconnect()));
  auto after = rt_.await(adapter_->get_telemetry());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), BridgeError::not_connected("LMU not connected"));
}

TEST_F(LmuAdapterTest, SubscribersReceiveFramesAndLapsReachScoringLate) {
  start_sim(script());
  make_adapter();
  auto rx = rt_.await(adapter_->subscribe_telemetry());
  ASSERT_TRUE(rx);
  ASSERT_TRUE(connect());
  int frames = 0;
  std::optional<double> last_lap;
  const auto deadline = std::chrono::steady_clock::now() + test_kit::kPatience;
  while (!last_lap && std::chrono::steady_clock::now() < deadline) {
    auto update = rx->recv_for(500ms);
    if (!update) continue;
    ++frames;
    EXPECT_EQ(update->simulator, Simulator::LeMansUltimate);
    last_lap = update->frame.lastLapTime;
  }
  EXPECT_GT(frames, 50);
  ASSERT_TRUE(last_lap);
  EXPECT_DOUBLE_EQ(*last_lap, 3.0);  // the first scripted lap time

  // A second subscriber shares the channel; after unsubscribing, receivers see it closed.
  auto second = rt_.await(adapter_->subscribe_telemetry());
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->recv_for(2s));
  ASSERT_TRUE(rt_.await(adapter_->unsubscribe_telemetry()));
  while (rx->try_recv()) {
  }
  EXPECT_EQ(rx->recv_for(1s).error().kind, support::RecvError::Kind::Closed);
}

TEST_F(LmuAdapterTest, PausedGamePublishesNothingButStillAnswers) {
  start_sim(script());
  make_adapter();
  ASSERT_TRUE(connect());
  ASSERT_TRUE(sim_->pause());
  std::this_thread::sleep_for(50ms);
  auto rx = rt_.await(adapter_->subscribe_telemetry());
  ASSERT_TRUE(rx);
  EXPECT_FALSE(rx->recv_for(300ms));
  EXPECT_TRUE(rt_.await(adapter_->get_telemetry()));
  ASSERT_TRUE(sim_->resume());
  EXPECT_TRUE(rx->recv_for(2s));
}

TEST_F(LmuAdapterTest, MonitorDisconnectsOnceTheGameProcessIsGone) {
  start_sim(script());
  LmuAdapterOptions options;
  options.monitor_interval = 20ms;
  make_adapter(std::move(options));
  ASSERT_TRUE(connect());
  ASSERT_TRUE(sim_->kill());  // objects stay, updates stop, process gone
  EXPECT_TRUE(eventually([&] { return !adapter_->is_connected(); }));
  auto frame = rt_.await(adapter_->get_telemetry());
  EXPECT_EQ(frame.error().message, "LMU not connected");
}

TEST_F(LmuAdapterTest, MonitorKeepsTheConnectionWhenTheProcessListCannotBeRead) {
  start_sim(script());
  LmuAdapterOptions options;
  options.monitor_interval = 10ms;
  options.process_lister = std::make_shared<FailingLister>();
  make_adapter(std::move(options));
  ASSERT_TRUE(connect());
  ASSERT_TRUE(sim_->freeze());
  std::this_thread::sleep_for(300ms);  // well past five idle checks
  EXPECT_TRUE(adapter_->is_connected());
}

TEST_F(LmuAdapterTest, NoGameRetriesThenReportsNotAvailable) {
  LmuAdapterOptions options;
  options.open_attempts = 10;
  options.open_retry_interval = 5ms;
  make_adapter(std::move(options));
  const auto started = std::chrono::steady_clock::now();
  auto r = connect();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BridgeError::not_connected("LMU shared memory (LMU_Data) not available"));
  EXPECT_GE(took, 45ms);  // nine waits between ten attempts
  EXPECT_FALSE(adapter_->is_connected());
  EXPECT_EQ(adapter_->connection_status().quality, 0.0f);
}

TEST_F(LmuAdapterTest, DataMappingWithoutItsEventIsRetriedLikeAMissingOne) {
  auto mapping = platform::create_or_open(names_.data, lmu::kSnapshotSize);
  ASSERT_TRUE(mapping);
  LmuAdapterOptions options;
  options.open_attempts = 3;
  options.open_retry_interval = 1ms;
  make_adapter(std::move(options));
  auto r = connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "LMU shared memory (LMU_Data) not available");
}

TEST_F(LmuAdapterTest, ShortMappingIsAClearConnectionErrorNotACrash) {
  auto s = script();
  s.mapping_size = 200000;  // an older layout, shorter than the region the adapter copies
  start_sim(s);
  LmuAdapterOptions options;
  options.open_attempts = 2;
  options.open_retry_interval = 1ms;
  make_adapter(std::move(options));
  auto r = connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BridgeErrorKind::NotConnected);
  EXPECT_NE(r.error().message.find("smaller than the 324820 bytes"), std::string::npos)
      << r.error().message;
}

TEST_F(LmuAdapterTest, LockHeldByTheGameTimesOutAndRestoresWaiters) {
  start_sim(script());
  ASSERT_TRUE(sim_->hold_lock());
  auto lock = platform::create_or_open(names_.lock_data, 8);
  ASSERT_TRUE(lock);
  ASSERT_EQ(platform::load_word(lock->view, 4), 1);
  const std::int32_t waiters_before = platform::load_word(lock->view, 0);
  make_adapter();
  auto r = connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BridgeError::not_connected("Could not take initial LMU snapshot: timed out "
                                                  "acquiring LMU shared-memory lock"));
  EXPECT_EQ(platform::load_word(lock->view, 0), waiters_before);
  EXPECT_EQ(platform::load_word(lock->view, 4), 1);  // never taken from its holder

  ASSERT_TRUE(sim_->release_lock());
  EXPECT_TRUE(connect());
}

TEST_F(LmuAdapterTest, SessionAndCarChangesShowInTheQueries) {
  start_sim(script());
  make_adapter();
  ASSERT_TRUE(connect());
  ASSERT_TRUE(sim_->change_session(10));
  kit::LmuCarScript car;
  car.veh_filename = "PF_GT3_07.veh";
  car.vehicle_name = "Pacefold GT #7";
  car.model = "unknown";
  car.vehicle_class = "GT3";
  ASSERT_TRUE(sim_->change_car(car));
  adapter_->configure("vehicle_lookup", R"({"pf_gt3_07": "Pacefold GT3 Evo"})");
  EXPECT_TRUE(adapter_->connection_status().warnings.empty());
  EXPECT_TRUE(eventually([&] {
    auto s = rt_.await(adapter_->get_session());
    auto p = rt_.await(adapter_->get_player());
    return s && p && s->sessionType == SessionType::Race && p->car.name == "Pacefold GT3 Evo" &&
           p->car.carClass == "GT3";
  })) <<
      [&] {
        auto s = rt_.await(adapter_->get_session());
        auto p = rt_.await(adapter_->get_player());
        return std::to_string(s.has_value()) + " " + std::to_string(p.has_value()) + " " +
               (p ? p->car.name + "/" + p->car.carClass.value_or("-") : p.error().display());
      }();
}

TEST_F(LmuAdapterTest, TrackLimitsPitEntryAndYellowFlagReachTheFrames) {
  start_sim(script());
  make_adapter();
  ASSERT_TRUE(connect());
  ASSERT_TRUE(sim_->track_limits());
  ASSERT_TRUE(sim_->enter_pits());
  ASSERT_TRUE(sim_->set_yellow_flag(2));
  EXPECT_TRUE(eventually([&] {
    auto f = rt_.await(adapter_->get_telemetry());
    auto x = rt_.await(adapter_->get_extended_telemetry());
    auto s = rt_.await(adapter_->get_session());
    return f && x && s && f->lapInvalid && f->inPits && f->onPitRoad && f->pitLimiter &&
           f->yellowFlag && x->strategy.trackLimitsSteps == 1 &&
           s->flag == FlagState::FullCourseYellow;
  }));
  // The lap line ends the pit visit and the invalid lap.
  EXPECT_TRUE(eventually([&] {
    auto st = rt_.await(adapter_->get_standings());
    if (!st) return false;
    for (const auto& s : st->standings) {
      if (s.carIdx == 13) return s.pitStops == 1 && !s.inPits;
    }
    return false;
  }));
}

#ifndef _WIN32
// The game's objects as another process publishes them here, without an update loop, and a
// process list that always shows the game: only the objects themselves can end the connection.
// They cut the objects' files short and plant them as another user, which only POSIX allows.
class LmuPlantedObjectsTest : public LmuAdapterTest {
 protected:
  struct RunningLister final : platform::ProcessLister {
    platform::Result<std::vector<platform::ProcessEntry>> snapshot() const override {
      return std::vector<platform::ProcessEntry>{{1, "LMU.exe"}};
    }
  };

  // The objects with one scripted image; false when they could not be made.
  static bool publish(test_kit::Publisher& game, const lmu::LmuObjectNames& names) {
    const auto image = lmu_test::image_with_cars(2);
    return game.add_mapping(names.data, lmu::kSnapshotSize) && game.add_event(names.data_event) &&
           game.add_lock(names.lock_data, names.lock_event) &&
           game.write(names.data, 0, image.bytes()) && game.signal(names.data_event);
  }

  void make_adapter_without_monitor() {
    LmuAdapterOptions options;
    options.open_attempts = 2;
    options.open_retry_interval = 1ms;
    options.process_lister = std::make_shared<RunningLister>();
    make_adapter(std::move(options));
  }
};

TEST_F(LmuPlantedObjectsTest, RegionCutShortAfterConnectIsADisconnectNotASigbus) {
  // Cut to nothing, and cut past the few entries a copy reads of an almost empty grid.
  for (const off_t cut : {off_t{0}, off_t{200000}}) {
    SCOPED_TRACE(cut);
    support::log::Capture log;
    test_kit::Publisher game;
    ASSERT_TRUE(publish(game, names_));
    make_adapter_without_monitor();
    ASSERT_TRUE(connect());
    // Cut short, then told a new update is there.
    ASSERT_EQ(::truncate(platform::shared_memory_path(names_.data)->c_str(), cut), 0);
    ASSERT_TRUE(game.signal(names_.data_event));
    ASSERT_TRUE(eventually([&] { return !adapter_->is_connected(); }));
    // The cut may land while a copy is under way: how far that copy got varies.
    EXPECT_TRUE(log.contains(support::log::Level::Error, "sim_bridge",
                             "LMU shared memory is no longer readable: shared memory shrank to "));
    EXPECT_TRUE(log.contains(support::log::Level::Error, "sim_bridge",
                             " bytes after it was mapped (324820 bytes); disconnecting"));
    adapter_.reset();
  }
}

// The game's objects are the user's own but writable by everyone, as a bridge may make them, and
// another user cuts one of them to nothing and back in a loop while the adapter copies at the
// game's rate: every touch of the region, the lock words and both event words stays safe. A
// lost object ends the connection; the process itself never takes a signal.
struct ForeignCut {
  const char* name;
  std::string (*file)(const lmu::LmuObjectNames& names);
};

void PrintTo(const ForeignCut& c, std::ostream* os) { *os << c.name; }

class LmuForeignCutTest : public LmuAdapterTest,
                          public ::testing::WithParamInterface<ForeignCut> {};

TEST_P(LmuForeignCutTest, AnotherUserCuttingAWorldWritableObjectNeverRaisesASignal) {
  if (auto why = test_kit::other_user_unavailable()) GTEST_SKIP() << *why;
  auto s = script();
  s.rate_hz = 1000.0;
  start_sim(s);
  for (const auto& file :
       {*platform::shared_memory_path(names_.data), *platform::shared_memory_path(names_.lock_data),
        *platform::shared_memory_path(names_.data_event) + ".event",
        *platform::shared_memory_path(names_.lock_event) + ".event"}) {
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0) << file;
  }
  make_adapter();
  auto rx = rt_.await(adapter_->subscribe_telemetry());
  ASSERT_TRUE(rx);
  ASSERT_TRUE(connect());
  // A second reader of the same lock keeps it contended, so that waits on the lock event and its
  // signals happen too.
  LmuAdapterOptions second_options;
  second_options.names = names_;
  second_options.process_lister = std::make_shared<test_kit::OnlyProcessLister>(sim_->pid());
  auto second = make_lmu_adapter(std::move(second_options));
  ASSERT_TRUE(rt_.await(second->connect()));
  const std::string file = GetParam().file(names_);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  test_kit::Forked other([&](const test_kit::Forked::Channel&) {
    if (!test_kit::become_other_user()) return 2;
    const int fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW);
    if (fd < 0) return 3;
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
      if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, st.st_size) != 0) return 4;
    }
    return 0;
  });
  // Frames go on arriving while the other user cuts, until the cut is noticed.
  const auto end = std::chrono::steady_clock::now() + 3s + test_kit::kPatience;
  while (other.wait(0ms) == -1 && std::chrono::steady_clock::now() < end) {
    (void)rx->recv_for(10ms);
  }
  EXPECT_EQ(other.wait(), 0) << "the other user could not cut " << file;
  second.reset();
  EXPECT_NE(::kill(sim_->pid(), 0), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Objects, LmuForeignCutTest,
    ::testing::Values(ForeignCut{"Region",
                                 [](const lmu::LmuObjectNames& n) {
                                   return *platform::shared_memory_path(n.data);
                                 }},
                      ForeignCut{"LockWords",
                                 [](const lmu::LmuObjectNames& n) {
                                   return *platform::shared_memory_path(n.lock_data);
                                 }},
                      ForeignCut{"DataEvent",
                                 [](const lmu::LmuObjectNames& n) {
                                   return *platform::shared_memory_path(n.data_event) + ".event";
                                 }},
                      ForeignCut{"LockEvent",
                                 [](const lmu::LmuObjectNames& n) {
                                   return *platform::shared_memory_path(n.lock_event) + ".event";
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// Updates the game published while the capture thread was not there to copy them are gone; the
// game's own update counter tells how many, the log says so instead of staying silent, and the
// frames on the stream carry them, so the lap they fell in can say so.
TEST_F(LmuAdapterTest, UpdatesTheCaptureNeverSawAreCountedAndLogged) {
  auto game = kit::LmuGame::create(script());
  ASSERT_TRUE(game) << game.error().text;
  // Each published update stands for five of the game's: four came and went unseen.
  std::uint32_t counter = 0;
  (*game)->set_image_hook([&counter](kit::LmuImage& image) {
    counter += 5;
    image.put<std::uint32_t>(kit::gen::telem, counter);
  });
  make_adapter();
  auto rx = rt_.await(adapter_->subscribe_telemetry());
  ASSERT_TRUE(rx);
  ASSERT_TRUE(connect());
  support::log::Capture log;
  // The capture's first copy may find the image the connect already read, which makes no frame:
  // the game steps until frames after the first have come, whichever copy that was.
  std::vector<std::uint32_t> missed_by_frame;
  EXPECT_TRUE(eventually([&] {
    (*game)->step();
    while (auto update = rx->recv_for(50ms)) missed_by_frame.push_back(update->frames_missed);
    return missed_by_frame.size() >= 3 && log.contains(support::log::Level::Warn, "sim_bridge",
                                                       "LMU capture fell behind the game: ");
  }));
  // Each frame on the stream carries the updates lost since the one before it: at least four,
  // the first frame's aside (no copy may have come before it).
  ASSERT_GE(missed_by_frame.size(), 3u);
  for (std::size_t i = 1; i < missed_by_frame.size(); ++i) {
    EXPECT_GE(missed_by_frame[i], 4u) << "frame " << i + 1;
  }
  const auto records = log.records();
  const auto line = std::find_if(records.begin(), records.end(), [](const auto& r) {
    return r.message.starts_with("LMU capture fell behind the game: ");
  });
  ASSERT_NE(line, records.end());
  // Four a copy, or a multiple when two updates came before one copy.
  const int missed = std::stoi(line->message.substr(34));
  EXPECT_EQ((missed + 1) % 5, 0) << line->message;
  (*game)->quit();
}

// A process list that always shows the game.
struct LmuPlantedObjectsTestLister final : platform::ProcessLister {
  platform::Result<std::vector<platform::ProcessEntry>> snapshot() const override {
    return std::vector<platform::ProcessEntry>{{1, "LMU.exe"}};
  }
};

// A game that restarts may remove its objects and publish new ones under the same names; the old
// ones then never change again. The adapter notices the new objects and lets go of the old, so
// that the next connect reads the new game.
TEST_F(LmuAdapterTest, ObjectsReplacedUnderTheirNamesEndTheConnectionForTheNextConnect) {
  start_sim(script());
  LmuAdapterOptions options;
  // The process list always shows the game: the restart is quicker than any process check.
  options.process_lister = std::make_shared<LmuPlantedObjectsTestLister>();
  make_adapter(std::move(options));
  ASSERT_TRUE(connect());
  support::log::Capture log;
  ASSERT_TRUE(sim_->kill());
  TearDownObjects();
  auto restarted = script();
  restarted.player_lap_seconds = {7.0};
  restarted.session = 5;  // qualifying: only the new game publishes it
  start_sim(restarted);
  ASSERT_TRUE(eventually([&] { return !adapter_->is_connected(); }));
  EXPECT_TRUE(log.contains(support::log::Level::Warn, "sim_bridge",
                           "LMU shared memory was replaced by a new one under the same name (the "
                           "game restarted); disconnecting"));
  ASSERT_TRUE(connect());
  auto session = rt_.await(adapter_->get_session());
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_EQ(session->sessionType, SessionType::Qualify);
}

TEST_F(LmuPlantedObjectsTest, ObjectsOfAnotherUserAreNotAvailable) {
  if (auto why = test_kit::other_user_unavailable()) GTEST_SKIP() << *why;
  test_kit::Forked other([&](const test_kit::Forked::Channel& ch) {
    if (!test_kit::become_other_user()) return 2;
    test_kit::Publisher game;
    if (!publish(game, names_)) return 3;
    for (const auto& file : {*platform::shared_memory_path(names_.data),
                             *platform::shared_memory_path(names_.lock_data),
                             *platform::shared_memory_path(names_.data_event) + ".event",
                             *platform::shared_memory_path(names_.lock_event) + ".event"}) {
      if (::chmod(file.c_str(), 0666) != 0) return 4;
    }
    ch.notify();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(other.wait_ready());
  make_adapter_without_monitor();
  auto r = connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BridgeError::not_connected("LMU shared memory (LMU_Data) not available"));
  EXPECT_FALSE(adapter_->is_connected());
}
#endif

}  // namespace
