// The adapter against the kit's game writing real shared memory: connecting, the update task's
// life, answers before and after the first snapshot, half-written buffers, the frame stream, and
// the bridge finding the game in another process by its process name.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <future>
#include <thread>

#include "platform/shared_memory.hpp"
#include "sim_bridge/adapters/rfactor2/rf2_adapter.hpp"
#include "sim_bridge/provider/provider.hpp"
#include "support/log.hpp"
#include "test_kit/process_filter.hpp"
#include "test_kit/rfactor2/rf2_game.hpp"
#include "test_kit/shared_memory_publisher.hpp"
#include "test_kit/wait.hpp"

namespace {

using namespace sim_bridge;
namespace kit = test_kit::rf2;
using namespace std::chrono_literals;

// Caps each wait in these tests at ten seconds. Callers assert on the result, since what they wait
// for is done by the update task on the runtime's thread, at no fixed moment.
bool eventually(const std::function<bool()>& condition) {
  return test_kit::eventually(condition, std::chrono::seconds(10));
}

// The runtime the bridge would run the adapter and its update task on.
class Runtime {
 public:
  // The work guard keeps run() from returning while no coroutine is pending, so the thread is
  // still there for the next await().
  Runtime() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  // Stopping the context makes run() return even if an update task is still waiting on it; the
  // jthread then joins as it is destroyed.
  ~Runtime() {
    work_.reset();
    io_.stop();
  }
  // Blocks the calling thread until the task has finished on the runtime's thread. It must not be
  // called from a coroutine on that runtime: the one thread that could finish the task would be
  // the one waiting.
  template <class T>
  T await(asio::awaitable<T> task) {
    std::promise<T> promise;
    auto result = promise.get_future();
    asio::co_spawn(
        io_,
        [&promise, task = std::move(task)]() mutable -> asio::awaitable<void> {
          promise.set_value(co_await std::move(task));
        },
        asio::detached);
    return result.get();
  }

 private:
  // The order of these members matters. The thread uses io_ as soon as it starts, so it is
  // declared last; being destroyed first, it is joined before the guard and the context go.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::jthread thread_;
};

// One scripted game and one adapter that meet under mapping names unique to the test. A test may
// change script_ before start_game() and options_ before the adapter is first used.
class Rf2AdapterTest : public ::testing::Test {
 protected:
  Rf2AdapterTest() {
    script_.names = kit::Rf2Names::with_suffix(test_kit::unique_name("pfAdapter"));
    script_.cars = 4;
    options_.client.suffix = script_.names.suffix;
    options_.client.retry_interval = 5ms;
    options_.connect_timeout = 5s;
  }
  ~Rf2AdapterTest() override {
    // The adapter goes before the game, and both go while rt_ still runs. Left to the members'
    // reverse order, the runtime would stop before the game was gone.
    adapter_.reset();
    game_.reset();
  }

  // With run false the game stays at what create() published until the test calls step(). The
  // assertion ends only this function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void start_game(bool run = true) {
    auto game = kit::Rf2Game::create(script_);
    ASSERT_TRUE(game) << game.error().text;
    game_ = std::move(*game);
    if (run) game_->start();
  }
  // Built on first use from options_ as they are then. Later changes to options_ have no effect
  // until adapter_ is reset, which also invalidates references returned earlier.
  RFactor2Adapter& adapter() {
    if (!adapter_) adapter_ = std::make_unique<RFactor2Adapter>(options_);
    return *adapter_;
  }
  BridgeResult<void> connect() { return rt_.await(adapter().connect()); }
  BridgeResult<TelemetryFrame> telemetry() { return rt_.await(adapter().get_telemetry()); }

  kit::Rf2Script script_;
  RFactor2AdapterOptions options_;
  std::unique_ptr<kit::Rf2Game> game_;
  Runtime rt_;
  std::unique_ptr<RFactor2Adapter> adapter_;
};

TEST_F(Rf2AdapterTest, DefaultsUntilTheFirstChangeThenTheGamesValues) {
  ASSERT_NO_FATAL_FAILURE(start_game(false));  // buffers published once, then still
  ASSERT_TRUE(connect());
  EXPECT_TRUE(adapter().is_connected());
  auto frame = telemetry();
  ASSERT_TRUE(frame);
  // Being connected is not the same as having data: before the first change the answer is a
  // successful default frame, not a NotConnected error.
  EXPECT_EQ(*frame, TelemetryFrame{});
  auto session = rt_.await(adapter().get_session());
  ASSERT_TRUE(session);
  EXPECT_EQ(*session, SessionInfo{});
  auto player = rt_.await(adapter().get_player());
  ASSERT_TRUE(player);
  EXPECT_TRUE(player->isPlayer);
  EXPECT_EQ(player->carIdx, 0);
  auto standings = rt_.await(adapter().get_standings());
  ASSERT_TRUE(standings);
  EXPECT_EQ(*standings, Standings{});
  auto extras = rt_.await(adapter().get_extras());
  ASSERT_TRUE(extras);
  EXPECT_EQ(std::get<RF2Extras>(extras->payload).currentSector, 0);

  // A step writes telemetry, but scoring is written only every other frame. The wait below needs
  // both: rpm comes from telemetry, and sessionTime goes on with scoring.
  game_->step();
  game_->step();
  ASSERT_TRUE(eventually([&] {
    auto f = telemetry();
    return f && f->rpm > 0.0f && f->sessionTime > 0.0;
  }));
  session = rt_.await(adapter().get_session());
  ASSERT_TRUE(session);
  // The buffers carry one text, "Pacefold Raceway (National)". It is split into name and
  // configuration, and the display name joins the two with a dash.
  EXPECT_EQ(session->track.displayName, "Pacefold Raceway - National");
  EXPECT_EQ(session->sessionType, SessionType::Practice);
  EXPECT_EQ(session->carCount, 4);
  EXPECT_TRUE(session->isActive);
  player = rt_.await(adapter().get_player());
  ASSERT_TRUE(player);
  EXPECT_EQ(player->name, "Alex Pace");
  // Indices are the game's own car ids, not places in a list: the player is 7 in a field of four,
  // and slot 3 answers to 11.
  EXPECT_EQ(player->carIdx, 7);
  auto remote = rt_.await(adapter().get_driver(11));  // slot 3: a remote human
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->name, "Dana Kerb");
  EXPECT_FALSE(remote->isAi);
  auto ai = rt_.await(adapter().get_driver(5));
  ASSERT_TRUE(ai);
  EXPECT_TRUE(ai->isAi);
  auto extended = rt_.await(adapter().get_extended_telemetry());
  ASSERT_TRUE(extended);
  // The game writes three Kelvin readings across a tyre, such as 373.15, 363.15 and 353.15, and
  // 373.15 - 273.15 gives 100 degrees Celsius. The first reading is the outer edge on a left tyre
  // but the inner edge on a right one, so the order is mirrored by side.
  EXPECT_FLOAT_EQ(extended->tires.frontLeft.tempOuter, 100.0f);
  EXPECT_FLOAT_EQ(extended->tires.frontRight.tempInner, 100.0f);
  EXPECT_EQ(extended->tires.rearLeft.compound, "Medium");
}

TEST_F(Rf2AdapterTest, NoGameShortBuffersAndTheNotConnectedAnswers) {
  const auto not_connected = [](const BridgeError& e) {
    return e.kind == BridgeErrorKind::NotConnected && e.message == "rF2/LMU not connected";
  };
  auto frame = telemetry();
  ASSERT_FALSE(frame);
  EXPECT_TRUE(not_connected(frame.error()));
  EXPECT_TRUE(not_connected(rt_.await(adapter().get_session()).error()));
  EXPECT_TRUE(not_connected(rt_.await(adapter().get_standings()).error()));
  EXPECT_TRUE(not_connected(rt_.await(adapter().get_driver(1)).error()));
  EXPECT_TRUE(not_connected(rt_.await(adapter().get_player()).error()));
  EXPECT_TRUE(not_connected(rt_.await(adapter().get_extras()).error()));
  EXPECT_TRUE(not_connected(rt_.await(adapter().get_extended_telemetry()).error()));

  // With no game the whole timeout is waited out, so it is kept short. The adapter is dropped
  // because the one already built holds the old options.
  options_.connect_timeout = 40ms;
  adapter_.reset();
  auto failed = connect();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, BridgeErrorKind::NotConnected);
  EXPECT_EQ(failed.error().message, "rFactor 2 not running or shared memory plugin not installed");
  EXPECT_FALSE(adapter().is_connected());
  EXPECT_EQ(adapter().running_update_tasks(), 0u);

  // Extended as long as its structure alone: not the plugin's mapping yet. Where objects are
  // whole pages (Windows) it is not seen short: the bytes it lacks read as zeros.
  script_.sizes = std::array<std::size_t, 8>{};
  // The array is indexed by the buffer's enum value. Seven entries keep the plugin's size; only
  // Extended is then made eight bytes too short.
  for (kit::Buffer b : kit::kBuffers) (*script_.sizes)[std::size_t(b)] = kit::plugin_size(b);
  (*script_.sizes)[std::size_t(kit::Buffer::extended)] = 10'144;
  ASSERT_NO_FATAL_FAILURE(start_game());
  // With pages of 4096 bytes, a 10'144-byte object is seen as 12'288 bytes, which passes the
  // 10'152 check; where sizes are exact, it stays too short and connect fails.
  const bool seen_whole = platform::visible_shared_memory_size(10'144) >= 10'152;
  EXPECT_EQ(connect().has_value(), seen_whole);

  // The same failure served as Le Mans Ultimate (without the game where it was taken).
  // A mapping's name lives while any handle to it is open: the connected adapter's update task
  // must have let go of the game's before the game's own handles close.
  options_.simulator = Simulator::LeMansUltimate;
  // Succeeds on either branch, so disconnecting an adapter whose connect failed is not an error.
  ASSERT_TRUE(rt_.await(adapter().disconnect()));
  ASSERT_TRUE(eventually([&] { return adapter().running_update_tasks() == 0; }));
  adapter_.reset();
  // Where the short buffer was accepted, the game would be found again, so it has to go. Elsewhere
  // it may stay, as its Extended buffer still keeps the connect from succeeding.
  if (seen_whole) game_.reset();
  failed = connect();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "Le Mans Ultimate not running or shared memory plugin not installed");
}

TEST_F(Rf2AdapterTest, StatusAndCapabilitiesNameTheSimulatorServed) {
  const Capabilities rf2 = adapter().capabilities();
  EXPECT_EQ(rf2.simulator, Simulator::RFactor2);
  EXPECT_EQ(rf2.adapterName, "rFactor 2 (rivlet)");
  EXPECT_EQ(rf2.telemetryRate, 60u);
  EXPECT_TRUE(rf2.liveTelemetry && rf2.extendedTelemetry && rf2.sessionInfo && rf2.standings &&
              rf2.sectorTimes && rf2.driverInfo && rf2.carInfo && rf2.fuelCalculations);
  EXPECT_FALSE(rf2.gapCalculations || rf2.licenseInfo || rf2.replayControl || rf2.cameraControl ||
               rf2.telemetryFiles || rf2.pitControl || rf2.settingsControl);
  SimConnection status = adapter().connection_status();
  EXPECT_EQ(status.adapter, "rFactor 2 (rivlet/rF2)");
  EXPECT_FALSE(status.connected);
  EXPECT_EQ(status.quality, 0.0f);

  // The adapter made above keeps its rFactor 2 options; only the local one is built with the
  // changed simulator. The connect further down still goes through the first.
  options_.simulator = Simulator::LeMansUltimate;
  RFactor2Adapter lmu(options_);
  EXPECT_EQ(lmu.simulator(), Simulator::LeMansUltimate);
  EXPECT_EQ(lmu.capabilities().simulator, Simulator::LeMansUltimate);
  EXPECT_EQ(lmu.capabilities().adapterName, "Le Mans Ultimate (rivlet/rF2)");
  EXPECT_EQ(lmu.connection_status().adapter, "Le Mans Ultimate (rivlet/rF2)");

  ASSERT_NO_FATAL_FAILURE(start_game());
  ASSERT_TRUE(connect());
  status = adapter().connection_status();
  EXPECT_TRUE(status.connected && status.detected);
  EXPECT_EQ(status.quality, 1.0f);
  EXPECT_FALSE(status.lastUpdate);
}

TEST_F(Rf2AdapterTest, DisconnectEndsTheUpdateTaskAndAReconnectNeverAddsASecond) {
  ASSERT_NO_FATAL_FAILURE(start_game());
  ASSERT_TRUE(connect());
  ASSERT_TRUE(eventually([&] { return adapter().running_update_tasks() == 1; }));
  ASSERT_TRUE(eventually([&] {
    auto f = telemetry();
    return f && f->rpm > 0.0f;
  }));

  // A connect while connected replaces the task.
  ASSERT_TRUE(connect());
  // The replaced task may still be winding down when connect returns, so the count is waited for
  // rather than read once.
  ASSERT_TRUE(eventually([&] { return adapter().running_update_tasks() == 1; }));
  ASSERT_TRUE(eventually([&] {
    auto f = telemetry();
    return f && f->sessionTime > 0.0;
  }));

  ASSERT_TRUE(rt_.await(adapter().disconnect()));
  EXPECT_FALSE(adapter().is_connected());
  EXPECT_TRUE(eventually([&] { return adapter().running_update_tasks() == 0; }));
  // Values from the earlier connection are not served after a disconnect, although frames had
  // arrived.
  EXPECT_FALSE(telemetry());

  ASSERT_TRUE(connect());
  EXPECT_TRUE(eventually([&] { return adapter().running_update_tasks() == 1; }));
  EXPECT_TRUE(eventually([&] {
    auto f = telemetry();
    return f && f->sessionTime > 0.0;
  }));
  // Dropping the adapter ends its task too.
  adapter_.reset();
}

TEST_F(Rf2AdapterTest, AHalfWrittenTelemetryBufferKeepsItsLastCompleteCopy) {
  ASSERT_NO_FATAL_FAILURE(start_game());
  ASSERT_TRUE(connect());
  // Waits for a lap time clearly above the default, so that the held values compared below are
  // real ones.
  ASSERT_TRUE(eventually([&] {
    auto f = telemetry();
    return f && f->rpm > 0.0f && f->lapTime > 0.1;
  }));
  support::log::Capture logs;
  game_->hold_write(kit::Buffer::telemetry);
  // The warning shows that the copy attempts were given up. A frame read before it could still be
  // followed by a newer complete copy, and the comparison would then fail.
  ASSERT_TRUE(eventually([&] {
    return logs.contains(support::log::Level::Warn, "sim_bridge::adapters::rfactor2",
                         "Telemetry stayed in the middle of a write");
  }));
  // The telemetry stands still while scoring goes on.
  const auto held = telemetry();
  ASSERT_TRUE(held);
  // Session time moving on proves that new snapshots are still being made; without that, an
  // unchanged lap time would show nothing.
  ASSERT_TRUE(eventually([&] {
    auto f = telemetry();
    return f && f->sessionTime > held->sessionTime + 0.05;
  }));
  auto later = telemetry();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->lapTime, held->lapTime);
  EXPECT_EQ(later->rpm, held->rpm);

  game_->finish_write(kit::Buffer::telemetry);
  EXPECT_TRUE(eventually([&] {
    auto f = telemetry();
    return f && f->lapTime > held->lapTime;
  }));
}

TEST_F(Rf2AdapterTest, ABufferCutShortWhileMappedIsADisconnectNotASigbus) {
  // Cut to nothing (not even its counters), and cut behind the counters, which go on moving so
  // that the whole buffer is copied again.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{64}}) {
    SCOPED_TRACE(cut);
    ASSERT_NO_FATAL_FAILURE(start_game());
    ASSERT_TRUE(connect());
    ASSERT_TRUE(eventually([&] {
      auto f = telemetry();
      return f && f->rpm > 0.0f;
    }));
    support::log::Capture logs;
    ASSERT_TRUE(game_->cut_short(kit::Buffer::telemetry, cut));
    // Nobody calls disconnect here: the update task meets the shrunken buffer and drops the
    // connection itself. The log is then checked without waiting, so the adapter has to log before
    // it reports itself disconnected.
    ASSERT_TRUE(eventually([&] { return !adapter().is_connected(); }));
    // Checked in two pieces because the text between them carries the sizes, as in "shrank to 64
    // bytes after it was mapped".
    EXPECT_TRUE(logs.contains(support::log::Level::Error, "sim_bridge::adapters::rfactor2",
                              "rF2 shared memory is no longer readable: shared memory shrank to "));
    EXPECT_TRUE(logs.contains(support::log::Level::Error, "sim_bridge::adapters::rfactor2",
                              "; disconnecting"));
    auto frame = telemetry();
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().kind, BridgeErrorKind::NotConnected);
    EXPECT_TRUE(eventually([&] { return adapter().running_update_tasks() == 0; }));
    // The next round creates a game under the same names, so the adapter's views and then the
    // game's own mappings must be gone first.
    adapter_.reset();
    game_.reset();
  }
}

TEST_F(Rf2AdapterTest, SubscribersReceiveTheFramesOfEachSnapshot) {
  ASSERT_NO_FATAL_FAILURE(start_game());
  // Subscribing works before connecting, and doing so here means the first update cannot be
  // missed.
  auto rx = rt_.await(adapter().subscribe_telemetry());
  ASSERT_TRUE(rx);
  auto second = rt_.await(adapter().subscribe_telemetry());
  ASSERT_TRUE(second);
  ASSERT_TRUE(connect());
  auto update = rx->recv_for(10s);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->simulator, Simulator::RFactor2);
  // The first update already has a turning engine: the defaults answered before the first change
  // are not sent to subscribers.
  EXPECT_GT(update->frame.rpm, 0.0f);
  EXPECT_TRUE(second->recv_for(10s));
  ASSERT_TRUE(rt_.await(adapter().unsubscribe_telemetry()));
  // Frames sent before the unsubscribe may still be queued, so the receiver is drained until it
  // reports closed.
  EXPECT_TRUE(test_kit::drains_to_closed(*rx, 10s));
}

// The game in another process under its own image name, found by the bridge's detection.
TEST(Rf2Bridge, TheProviderFindsTheGameByItsProcessAndAnswersTheScriptedSession) {
  kit::Rf2Script script;
  script.names = kit::Rf2Names::with_suffix(test_kit::unique_name("pfBridge"));
  script.player_lap_seconds = {30.0};
  auto sim = kit::Rf2SimProcess::start(kit::Rf2SimOptions{script, "rFactor2.exe", {}});
  ASSERT_TRUE(sim) << sim.error().text;

  // Detection is shown only the process started here, so another game on the machine cannot be
  // picked. The provider's environment keeps a plain pointer to the lister, which therefore has to
  // outlive the provider.
  test_kit::OnlyProcessLister lister(sim->pid());
  DetectionEnv env;
  env.lister = &lister;
  const std::string suffix = script.names.suffix;
  // Detection asks for the plain mapping names, while this game publishes them with the suffix;
  // without adding it the probe would look for mappings that this game does not have.
  env.probe = [suffix](std::string_view name) { return probe_mapping(std::string(name) + suffix); };
  RFactor2AdapterOptions options;
  options.client.suffix = suffix;
  SimProvider provider(env);
  provider.register_adapter(SharedAdapter::adopt(make_rfactor2_adapter(options)));

  Runtime rt;
  const std::array<Simulator, 1> enabled{Simulator::RFactor2};
  auto status = rt.await(provider.auto_connect(enabled));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->connected);
  auto adapter = provider.active_adapter();
  ASSERT_TRUE(adapter);
  // The adapter is passed as a parameter, not captured: parameters are kept in the coroutine's
  // frame, while captures would die with the temporary lambda. The read guard is held until the
  // inner call has finished.
  auto telemetry = [&] {
    return rt.await([](SharedAdapter a) -> BridgeTask<TelemetryFrame> {
      auto guard = co_await a.read();
      co_return co_await guard->get_telemetry();
    }(*adapter));
  };
  ASSERT_TRUE(eventually([&] {
    auto f = telemetry();
    return f && f->rpm > 0.0f && f->speedMps > 0.0f;
  }));
  auto session = rt.await([](SharedAdapter a) -> BridgeTask<SessionInfo> {
    auto guard = co_await a.read();
    co_return co_await guard->get_session();
  }(*adapter));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->track.name, "Pacefold Raceway");
  EXPECT_EQ(session->track.config, "National");
  EXPECT_EQ(session->carCount, 5);
  auto standings = rt.await([](SharedAdapter a) -> BridgeTask<Standings> {
    auto guard = co_await a.read();
    co_return co_await guard->get_standings();
  }(*adapter));
  ASSERT_TRUE(standings);
  EXPECT_EQ(standings->standings.size(), 5u);
  // The player's id again, not a position: the list has only five entries.
  EXPECT_EQ(standings->playerIdx, 7);
  ASSERT_TRUE(sim->quit());
}

}  // namespace
