// The adapter against the kit's iRacing game in this process, through real shared memory: the
// connect wait, the version check, one updater per connection, the loss of the game, the frame
// channel and the camera and replay commands as packed window messages.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fstream>
#include <future>
#include <optional>
#include <platform/shared_memory.hpp>
#include <sim_bridge/adapters/iracing/iracing_adapter.hpp>
#include <sim_bridge/adapters/iracing/iracing_broadcast.hpp>
#include <support/log.hpp>
#include <test_kit/await.hpp>
#include <test_kit/wait.hpp>
#include <thread>

#include "iracing_test_support.hpp"

namespace {

using namespace iracing_test;
using namespace std::chrono_literals;
namespace sb = sim_bridge;
using test_kit::await;

// Remembers every message instead of posting it.
class RecordingMessenger final : public platform::WindowMessenger {
 public:
  // Holds the three arguments as the adapter hands them over, so a test compares the packed bits
  // themselves and not a decoded form of them.
  struct Sent {
    std::uint32_t message;
    std::uint64_t wparam;
    std::int64_t lparam;
  };
  // Each attempt is noted in `names` before its outcome is decided, so the size of `names` counts
  // failed attempts too. A failure comes back as a successful Result holding 0, the value Windows
  // itself gives for a failed registration, so the adapter has to test the number and not only the
  // Result.
  platform::Result<std::uint32_t> register_message(std::string_view name) override {
    names.emplace_back(name);
    if (registrations_fail > 0) {
      --registrations_fail;
      return 0u;
    }
    // Lies between 0xC000 and 0xFFFF, the range Windows uses for registered messages. Tests
    // compare every recorded message with it, which shows that the adapter sends the registered
    // number.
    return 0xC0DEu;
  }
  // Succeeds every time; failures are played through the registration alone.
  platform::Result<void> broadcast(std::uint32_t message, std::uint64_t wparam,
                                   std::int64_t lparam) override {
    sent.push_back({message, wparam, lparam});
    return {};
  }
  // How many of the next registrations answer 0. It counts down by one per failed attempt, so a
  // value of 1 makes the first attempt fail and the second succeed.
  int registrations_fail = 0;
  std::vector<std::string> names;
  std::vector<Sent> sent;
};

// How many views of `name` this process holds, from its map of mappings; nothing to tell on
// Windows, where a view of a paging-file section does not name the section.
std::optional<int> mappings_of(const std::string& name) {
#ifdef _WIN32
  (void)name;
  // Callers write value_or(expected count), so an empty answer makes their comparison pass on
  // Windows.
  return std::nullopt;
#else
  auto path = platform::shared_memory_path(name);
  // A name without a path gives -1 and not an empty optional: value_or would turn an empty one
  // into the expected count and hide the failure.
  if (!path) return -1;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int n = 0;
  while (std::getline(maps, line)) {
    // The path is the last column of a line in the maps file, so comparing the end of the line is
    // enough. Each view has its own line: the game's and the adapter's views of one mapping count
    // as 2.
    if (line.ends_with(*path)) ++n;
  }
  return n;
#endif
}

// Runs the adapter and the game in one process, joined only by the mapping and event names in
// `script_`. A test chooses the order of start_game() and make_adapter() itself, since several
// cases depend on the game being absent, standing still or edited before the connect.
class IRacingAdapterTest : public ::testing::Test {
 protected:
  // The unique prefix gives each test its own mapping and event, so tests running side by side do
  // not read each other's data. At 200 Hz a running game writes a buffer about every 5 ms, which
  // keeps the polling loops short.
  void SetUp() override {
    script_.names = kit::IRacingNames::with_prefix(test_kit::unique_name("pfIrAdapter") + "_");
    script_.rate_hz = 200.0;
    script_.lap_seconds = {1.0};
  }

  // With `running` false the mapping exists and can be opened, but no new buffers arrive until the
  // test steps the game or starts it. That gives a still map which a test can edit by hand.
  void start_game(bool running = true) {
    auto game = kit::IRacingGame::create(script_);
    ASSERT_TRUE(game) << game.error().text;
    game_ = std::move(*game);
    if (running) game_->start();
  }

  // Short waits keep the tests quick: a missing mapping is tried again after 5 ms and standings
  // give up after 1 ms. The adapter gets only a pointer to `messenger_`, which therefore has to
  // outlive it. Tests that need other limits change the returned copy before make_adapter().
  sb::IRacingAdapterOptions options() {
    sb::IRacingAdapterOptions o;
    o.reader.mapping_name = script_.names.mapping;
    o.reader.event_name = script_.names.event;
    o.reader.retry_interval = 5ms;
    o.reader.event_wait = 20ms;
    o.messenger = &messenger_;
    o.update_pause = 1ms;
    o.standings_wait = 1ms;
    return o;
  }

  // Replaces the handle of an earlier adapter, which lets a test with several cases start each one
  // with a fresh adapter.
  void make_adapter(sb::IRacingAdapterOptions o) { adapter_ = sb::make_iracing_adapter(o); }

  template <class T>
  T call(asio::awaitable<T> task) {
    return await(std::move(task));
  }
  // The write guard is held until the inner connect has finished, so nobody else gets the adapter
  // during the wait. The handle is passed as a parameter and not captured: parameters live in the
  // coroutine frame, while captures would live in the temporary closure.
  sb::BridgeResult<void> connect() {
    return await([](sb::SharedIRacing a) -> sb::BridgeTask<void> {
      auto g = co_await a.write();
      co_return co_await g->connect();
    }(adapter_));
  }
  // Takes the write guard in the same way as connect() and returns once the adapter's own
  // disconnect is complete, so tests can check released resources straight afterwards without
  // polling.
  sb::BridgeResult<void> disconnect() {
    return await([](sb::SharedIRacing a) -> sb::BridgeTask<void> {
      auto g = co_await a.write();
      co_return co_await g->disconnect();
    }(adapter_));
  }
  // The guard is a temporary that ends with the return statement, so repeated calls in one test do
  // not block each other. It does not wait: if the lock is held elsewhere, value() fails at once.
  sb::IRacingControls& raw() { return *adapter_.try_write().value(); }

  kit::IRacingScript script_;
  std::unique_ptr<kit::IRacingGame> game_;
  RecordingMessenger messenger_;
  // Declared last and so released first, while `messenger_`, whose address it got through
  // options(), still exists.
  sb::SharedIRacing adapter_;
};

TEST_F(IRacingAdapterTest, ConnectWaitsForTheGameAndAnswersWithItsData) {
  make_adapter(options());
  asio::io_context io;
  std::optional<sb::BridgeResult<void>> result;
  // The connect runs on its own io_context and thread, because this thread has to create the game
  // while the connect is still waiting for it. The references captured here stay valid since the
  // runner is joined inside the test.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto g = co_await adapter_.write();
        result = co_await g->connect();
      },
      asio::detached);
  std::thread runner([&] { io.run(); });
  // Time for about six attempts at the 5 ms retry interval, so the check below sees a connect that
  // has already failed to find the game and kept trying.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(result.has_value());  // no game yet: still waiting
  start_game();
  // run() returns when the coroutine is done, so the join is also the wait for the connect, and
  // `result` can be read freely from here on.
  runner.join();
  // Two levels have to hold: the optional is filled, and the result in it is a success. The
  // message is read only when there is an error to read it from.
  ASSERT_TRUE(result && *result) << (result && !*result ? result->error().message : "");
  auto guard = adapter_.try_read();
  ASSERT_TRUE(guard);
  EXPECT_TRUE((*guard)->is_connected());
  EXPECT_TRUE((*guard)->connection_status().connected);
  EXPECT_EQ((*guard)->connection_status().adapter, "iRacing (rivlet)");
  auto session = await((*guard)->get_session());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->track.name, "Pacefold Raceway");
  auto frame = await((*guard)->get_telemetry());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->trackLength, 4000.0f);
  EXPECT_EQ(frame->rpmMax, 8500.0f);
  auto player = await((*guard)->get_player());
  ASSERT_TRUE(player);
  EXPECT_EQ(player->name, "Alex Driver");
  auto other = await((*guard)->get_driver(2));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->car.number, "033");
  auto pace = await((*guard)->get_driver(3));  // the pace car is not a driver
  ASSERT_FALSE(pace);
  EXPECT_EQ(pace.error(), sb::BridgeError::feature_unavailable(
                              "iRacing driver metadata is unavailable for car index 3"));
  auto standings = await((*guard)->get_standings());
  ASSERT_TRUE(standings);
  EXPECT_EQ(standings->drivers.size(), 3u);
  auto extras = await((*guard)->get_extras());
  ASSERT_TRUE(extras);
  EXPECT_EQ(std::get<sb::IRacingExtras>(extras->payload).irating, 1500);
}

TEST_F(IRacingAdapterTest, AVersionOtherThanTwoRefusesTheConnection) {
  // Not started, so the version is changed while no game thread writes to the map.
  start_game(false);
  std::int32_t three = 3;
  // The version is the first 32-bit value of the header, at offset 0.
  std::memcpy(game_->map().data(), &three, 4);
  make_adapter(options());
  support::log::Capture capture;
  auto r = connect();
  ASSERT_FALSE(r);
  // The caller gets the general text only. The version numbers appear in the two warnings checked
  // below, so those are what tells this failure apart from a game that is not running.
  EXPECT_EQ(r.error(), sb::BridgeError::not_connected("iRacing not running or not accessible"));
  EXPECT_FALSE(raw().is_connected());
  EXPECT_TRUE(capture.contains(support::log::Level::Warn, "sim_bridge::adapters::iracing",
                               "Failed to connect to iRacing: iRacing SDK version mismatch: "
                               "expected 2, received 3"));
  EXPECT_TRUE(capture.contains(support::log::Level::Warn, "sim_bridge::adapters::iracing",
                               "Rivlet connection failed: Not connected: iRacing not running or "
                               "not accessible: iRacing SDK version mismatch"));
  EXPECT_EQ(mappings_of(script_.names.mapping).value_or(1), 1);  // only the game's own view is left
}

// A connect has a bound: iRacing keeps its map while it sits in its menus, and a connect that
// waited for the status bit for good would hold the bridge and the recorder with it.
TEST_F(IRacingAdapterTest, AGameThatNeverSaysConnectedFailsTheConnectInTime) {
  // The order matters: the first case needs `game_` to be still null, and the second creates a
  // game that then stays for the rest of the test.
  const struct {
    const char* what;
    bool game;
    const char* why;
  } cases[] = {
      {"no game", false, "iRacing memory map did not open within 300 ms"},
      {"in its menus", true, "iRacing did not report a connected session within 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.game) {
      start_game(false);
      // The mapping opens but its status stays clear, so the connect gets past the first wait and
      // has to be ended by the second one.
      game_->set_connected(false);
    }
    auto o = options();
    o.reader.connect_wait = 300ms;
    make_adapter(o);
    support::log::Capture capture;
    // Runs on another thread so that a connect without an end can be noticed. The future of
    // std::async blocks in its destructor until the task is done, which is why the failing branch
    // must first let the connect finish.
    auto pending = std::async(std::launch::async, [this] { return connect(); });
    // 60 s is only the limit for calling it stuck; the connect itself is bounded by 300 ms.
    if (pending.wait_for(60s) != std::future_status::ready) {
      if (game_) game_->set_connected(true);  // lets the stuck connect end
      FAIL() << "connect is still waiting";
    }
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), sb::BridgeError::not_connected("iRacing not running or not accessible"));
    EXPECT_FALSE(raw().is_connected());
    EXPECT_TRUE(capture.contains(support::log::Level::Warn, "sim_bridge::adapters::iracing",
                                 std::string("Failed to connect to iRacing: ") + c.why));
  }
}

TEST_F(IRacingAdapterTest, OneUpdaterPerConnectionEndedBeforeItsMappingIsReleased) {
  start_game();
  make_adapter(options());
  ASSERT_TRUE(connect());
  // Two views: the game's own and the adapter's. A second connect that kept the first connection's
  // view would make it three.
  EXPECT_EQ(mappings_of(script_.names.mapping).value_or(2), 2);
  ASSERT_TRUE(connect());  // the first connection's updater ends first
  EXPECT_EQ(mappings_of(script_.names.mapping).value_or(2), 2);
  // The count below is taken without polling, so the adapter's view has to be gone by the time
  // disconnect returns, and with it any thread still reading through that view.
  ASSERT_TRUE(disconnect());
  EXPECT_FALSE(raw().is_connected());
  EXPECT_EQ(mappings_of(script_.names.mapping).value_or(1), 1);
  auto frame = await(raw().get_telemetry());
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error(), sb::BridgeError::not_connected("No iRacing connection"));
}

TEST_F(IRacingAdapterTest, ConnectedWithoutASnapshotAnswersDefaults) {
  start_game(false);  // the game stands still: no buffer newer than the one at connect
  auto o = options();
  // No snapshot will come from a game that stands still, so connect is given no time to wait for
  // the first one.
  o.first_snapshot_wait = 0ms;
  make_adapter(o);
  ASSERT_TRUE(connect());
  EXPECT_TRUE(raw().is_connected());
  auto frame = await(raw().get_telemetry());
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, sb::TelemetryFrame{});
  auto session = await(raw().get_session());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->weather.ambientTemp, 0.0f);
  support::log::Capture capture;
  auto standings = await(raw().get_standings());
  ASSERT_TRUE(standings);
  EXPECT_EQ(*standings, sb::Standings{});
  // The default standings come from a wait that ran out, here after the 1 ms of standings_wait,
  // and the log line is how that differs from a session without drivers.
  EXPECT_TRUE(capture.contains(support::log::Level::Info, "sim_bridge::adapters::iracing",
                               "standings() timed out waiting for sim_state"));
  auto player = await(raw().get_player());
  // Unlike telemetry, session and standings, the player has no default answer: without session
  // data it is an error.
  ASSERT_FALSE(player);
  EXPECT_EQ(player.error(), sb::BridgeError::feature_unavailable(
                                "iRacing player metadata is not available in DriverInfo"));
  auto extras = await(raw().get_extras());
  ASSERT_TRUE(extras);
  EXPECT_EQ(std::get<sb::IRacingExtras>(extras->payload).camera, 1);
}

TEST_F(IRacingAdapterTest, AGameThatLeavesEndsTheConnectionAndKeepsTheReplayValues) {
  start_game();
  make_adapter(options());
  ASSERT_TRUE(connect());
  // A frame above 0 shows that the updater has taken at least one buffer, so the loss below hits a
  // connection that was delivering data.
  ASSERT_TRUE(test_kit::eventually([&] {
    auto p = await(raw().get_replay_position());
    return p && p->frame > 0;
  }));
  support::log::Capture capture;
  game_->set_connected(false);
  // The adapter's own updater notices the cleared status, at its next look at the map, so the
  // change has to be polled for.
  ASSERT_TRUE(test_kit::eventually([&] { return !raw().is_connected(); }));
  EXPECT_TRUE(capture.contains(support::log::Level::Warn, "sim_bridge::adapters::iracing",
                               "iRacing connection lost - sim state returned None"));
  EXPECT_FALSE(raw().connection_status().connected);
  EXPECT_EQ(raw().connection_status().quality, 0.0f);
  EXPECT_EQ(await(raw().get_session()).error(),
            sb::BridgeError::not_connected("No iRacing connection"));
  // The game comes back: a new connection.
  game_->set_connected(true);
  // Works without a disconnect in between. The count of two that follows shows that the lost
  // connection gave up its view.
  ASSERT_TRUE(connect());
  EXPECT_EQ(mappings_of(script_.names.mapping).value_or(2), 2);
}

TEST_F(IRacingAdapterTest, FramesReachSubscribersOfOneChannel) {
  start_game();
  make_adapter(options());
  ASSERT_TRUE(connect());
  // Both receivers are taken before the first read, and each must get a frame of its own: reading
  // from one does not use up the other's.
  auto a = await(raw().subscribe_telemetry());
  auto b = await(raw().subscribe_telemetry());
  ASSERT_TRUE(a && b);
  auto got = a->recv_for(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->simulator, sb::Simulator::IRacing);
  EXPECT_EQ(got->frame.trackLength, 4000.0f);
  ASSERT_TRUE(b->recv_for(5s));
  // One call ends both receivers, because it closes the channel they share and is not tied to one
  // subscription.
  ASSERT_TRUE(await(raw().unsubscribe_telemetry()));
  // Both drain what they hold, then see the channel closed.
  EXPECT_TRUE(test_kit::drains_to_closed(*a));
  EXPECT_TRUE(test_kit::drains_to_closed(*b));
}

TEST_F(IRacingAdapterTest, CameraAndReplayCommandsArePackedIntoTheBroadcastMessage) {
  start_game();
  make_adapter(options());
  // Not connected: refused, nothing sent or registered.
  EXPECT_EQ(await(raw().replay_pause()).error(),
            sb::BridgeError::not_connected("Rivlet not connected"));
  EXPECT_EQ(await(raw().get_replay_position()).error(),
            sb::BridgeError::not_connected("Rivlet not connected"));
  EXPECT_TRUE(messenger_.sent.empty());
  EXPECT_TRUE(messenger_.names.empty());

  ASSERT_TRUE(connect());
  // The game's own values overwrite what the commands store with every buffer the adapter takes,
  // one it copied before the game stopped too. So the game stops, writes one marked buffer by hand,
  // and the commands start once the adapter took it: no buffer is left to take after that.
  game_->stop();
  // The marker replaces the scripted group number in the next buffer, so reading 42 back proves
  // that this very buffer was taken.
  game_->set_buffer_hook(
      [](kit::VarBuffer& b) { (void)b.set<std::int32_t>("CamGroupNumber", 42); });
  game_->step();
  ASSERT_TRUE(test_kit::eventually(
      [&] {
        auto c = await(raw().get_current_camera());
        return c && c->groupId == 42;
      },
      test_kit::kPatience, 2ms));
  ASSERT_TRUE(await(raw().set_camera_group(-1)));
  ASSERT_TRUE(await(raw().set_camera_target(0)));  // car number "7"
  // Index 9 has no car number to look up, so the command switches by position instead, counted
  // from 1: 9 becomes 10.
  ASSERT_TRUE(await(raw().set_camera_target(9)));  // no such car: position 10
  ASSERT_TRUE(await(raw().replay_seek_frame(-2)));
  ASSERT_TRUE(await(raw().replay_set_speed(0.3f)));
  ASSERT_TRUE(await(raw().replay_set_speed(-0.5f)));
  ASSERT_TRUE(await(raw().replay_play()));
  ASSERT_TRUE(await(raw().replay_pause()));
  ASSERT_EQ(messenger_.sent.size(), 8u);
  // Eight commands but one registration: the number is asked for at the first command and kept.
  EXPECT_EQ(messenger_.names, (std::vector<std::string>{"IRSDK_BROADCASTMSG"}));
  // The low 16 bits of the first value are the command and the next 16 its first argument; the
  // second value holds the rest. So 0x0007'0001 is command 1 with car number 7. The group -1 is
  // cut to 16 bits and becomes 0xFFFF, while the seek frame -2 keeps its sign over the full width.
  // A step of -1 likewise shows up as 0xFFFF in the upper half of 0xFFFF'0003.
  const std::vector<std::pair<std::uint64_t, std::int64_t>> expected = {
      {0x0000'0000, 0xFFFF},  // switch to group 65535, no car
      {0x0007'0001, 0xFFFF},  // car number 7 in group 65535 (the stored -1)
      {0x000A'0000, 0xFFFF},  // position 10
      {0x0000'0004, -2},      // seek: the frame sign-extended
      {0x0003'0003, 1},       // 1/0.3 -> 3, slow motion
      {0xFFFF'0003, 0},       // backwards, at least 1
      {0x0001'0003, 0},       // play
      {0x0000'0003, 0},       // pause
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(messenger_.sent[i].message, 0xC0DEu);
    EXPECT_EQ(messenger_.sent[i].wparam, expected[i].first) << i;
    EXPECT_EQ(messenger_.sent[i].lparam, expected[i].second) << i;
  }
  // With the game stopped these are the values stored by the commands: frame -2 from the seek, and
  // speed 0 from the pause, which came last and so replaced the play.
  auto position = await(raw().get_replay_position());
  ASSERT_TRUE(position);
  EXPECT_EQ(position->frame, -2);
  EXPECT_EQ(position->speed, 0.0f);
  EXPECT_FALSE(position->isPlaying);
  auto camera = await(raw().get_current_camera());
  ASSERT_TRUE(camera);
  EXPECT_EQ(camera->groupId, -1);
  EXPECT_EQ(camera->targetIdx, 9);
  EXPECT_EQ(camera->cameraName, "Cam1");
}

TEST_F(IRacingAdapterTest, AFailedRegistrationSendsNothingAndIsTriedAgain) {
  start_game();
  make_adapter(options());
  ASSERT_TRUE(connect());
  // Set after the connect, since the registration belongs to the first command and not to
  // connecting.
  messenger_.registrations_fail = 1;
  auto first = await(raw().replay_seek_frame(100));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, sb::BridgeErrorKind::SimulatorError);
  EXPECT_TRUE(messenger_.sent.empty());
  ASSERT_TRUE(await(raw().replay_seek_frame(100)));
  // Two attempts, one message: a registration that answered 0 is not remembered as done, so the
  // second command asks again and then sends.
  EXPECT_EQ(messenger_.names.size(), 2u);
  EXPECT_EQ(messenger_.sent.size(), 1u);
}

TEST_F(IRacingAdapterTest, WithoutWindowMessagesTheCommandsFailWithTheirTexts) {
  start_game();
  auto o = options();
  o.messenger = nullptr;  // this system's messenger: none on Linux
  make_adapter(o);
  ASSERT_TRUE(connect());
  const auto unsupported = sb::BridgeError::unsupported_platform(
      "Could not register the iRacing broadcast message: window messages are not available on "
      "this system");
  // All six commands need the registered message, so each fails with the same error before
  // anything is sent.
  EXPECT_EQ(await(raw().set_camera_target(0)).error(), unsupported);
  EXPECT_EQ(await(raw().set_camera_group(2)).error(), unsupported);
  EXPECT_EQ(await(raw().replay_seek_frame(1)).error(), unsupported);
  EXPECT_EQ(await(raw().replay_set_speed(2.0f)).error(), unsupported);
  EXPECT_EQ(await(raw().replay_play()).error(), unsupported);
  EXPECT_EQ(await(raw().replay_pause()).error(), unsupported);
  // The reports need no message.
  EXPECT_TRUE(await(raw().get_current_camera()));
  EXPECT_TRUE(await(raw().get_camera_groups()));
  EXPECT_TRUE(await(raw().get_replay_position()));
}

TEST(IRacingBroadcast, SpeedStepTable) {
  // Each row is a speed, then the step and the slow-motion flag. From 1 upwards the fraction is
  // dropped (2.5 gives 2) and 16 is the cap. Between 0 and 1 the step is the reciprocal with the
  // flag set: 0.3 gives 3.33 and so 3, 0.01 gives 100 and so 16. Backwards has no slow motion, so
  // -0.5 becomes -1.
  const std::vector<std::pair<float, ir::SpeedStep>> cases = {
      {0.0f, {0, 0}},   {1.0f, {1, 0}},   {1.5f, {1, 0}},   {2.5f, {2, 0}},
      {20.0f, {16, 0}}, {-3.0f, {-3, 0}}, {-0.5f, {-1, 0}}, {-40.f, {-16, 0}},
      {0.5f, {2, 1}},   {0.3f, {3, 1}},   {0.01f, {16, 1}}, {0.9f, {1, 1}},
  };
  for (auto [speed, step] : cases) EXPECT_EQ(ir::replay_speed_step(speed), step) << speed;
  // 33 is 0x21 and lands in the upper half above command 1. The second check shows that a frame
  // number is passed whole and not cut to 16 bits.
  EXPECT_EQ(ir::pack_broadcast(ir::BroadcastCommand::CamSwitchNum, 33, 12),
            (ir::BroadcastParams{0x0021'0001, 12}));
  EXPECT_EQ(ir::pack_broadcast(ir::BroadcastCommand::ReplaySetPlayPosition, 0, 0x7fffffff),
            (ir::BroadcastParams{4, 0x7fffffff}));
}

}  // namespace
