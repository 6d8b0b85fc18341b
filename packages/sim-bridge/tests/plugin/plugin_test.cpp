/*
 * Drives the simulator bridge plug-in through a headless application and compares its answers as
 * text. Each test sends commands as the main window would, so a call passes the permission check,
 * the argument check and then the provider, which picks one of six fake adapters. Counters in the
 * fakes show which adapter was reached. Process names and open mappings come from the fixture, so
 * detection depends on what the test has set. The auto-connect tests rebuild the application with
 * a manual clock and move time forward themselves.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <platform/process_list.hpp>
#include <set>
#include <shell/builder.hpp>
#include <shell/headless.hpp>
#include <string>
#include <support/json.hpp>
#include <test_kit/wait.hpp>
#include <thread>
#include <vector>

#include "../provider/fake_adapter.hpp"
#include "sim_bridge/plugin/sim_bridge_plugin.hpp"

namespace sim_bridge {
namespace {

using namespace std::chrono_literals;
using testing::fake_script;
using testing::FakeAdapter;

// A process list the test can change while the bridge runs.
class MutableLister final : public platform::ProcessLister {
 public:
  // The lock is needed because the auto-connect task can take a snapshot on a runtime thread while
  // the test swaps the names.
  void set(std::vector<std::string> names) {
    std::lock_guard guard(mutex_);
    names_ = std::move(names);
  }
  platform::Result<std::vector<platform::ProcessEntry>> snapshot() const override {
    std::lock_guard guard(mutex_);
    std::vector<platform::ProcessEntry> entries;
    // The entries share the process number 1, so only the names tell them apart.
    for (const auto& name : names_) entries.push_back({1, name});
    return entries;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

// Bad JSON in a test is recorded as a failure, and an empty value is returned instead of reading a
// missing result.
shell::InvokeBody body(std::string_view text) {
  auto parsed = support::json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : shell::Json();
}

// "ok:<JSON>" or "err:<rejection as JSON or text>": one comparison checks an answer.
std::string outcome(const shell::InvokeResult& result) {
  if (result) return "ok:" + support::json::to_json(*result);
  return "err:" + shell::rejection_text(result.error());
}

// The plug-in in a headless application, its six adapters fakes in the registration order.
class BridgePlugin : public ::testing::Test {
 protected:
  // Auto-connect is off by default, so that no background task connects an adapter behind a test's
  // back. Tests that want the task or a manual clock call build again.
  void SetUp() override { build(false); }
  void TearDown() override {
    // The check covers a build that failed before an application existed.
    if (app_) app_->shutdown();
  }

  // Can run twice in one test, as SetUp has already built once. The old application is shut down
  // before its fakes are forgotten, and clearing the list makes the adapter indexes start at 0
  // again.
  void build(bool auto_connect, std::shared_ptr<shell::Clock> clock = nullptr) {
    if (app_) app_->shutdown();
    fakes_.clear();
    AdapterFactories f;
    // Keeps a second handle on each adapter the plug-in receives, so the test can look into it
    // later. The index in fakes_ is the order of the factory calls: 0 iRacing, 1 Le Mans Ultimate,
    // 2 Assetto Corsa EVO, 3 Forza Horizon 6, 4 rFactor 2, 5 Assetto Corsa.
    auto keep = [this](FakeScriptArgs a) {
      auto adapter = make_shared_adapter<FakeAdapter>(fake_script(a.sim, a.name));
      fakes_.push_back(adapter);
      return adapter;
    };
    f.iracing = [keep] { return SharedIRacing(keep({Simulator::IRacing, "iRacing (rivlet)"})); };
    f.le_mans_ultimate = [keep] {
      return SharedAdapter(keep({Simulator::LeMansUltimate, "LMU (native shared memory)"}));
    };
    f.assetto_corsa_evo = [keep] {
      return SharedAdapter(keep({Simulator::AssettoCorsaEvo, "AC EVO (native shared memory)"}));
    };
    // Also notes the port the plug-in passes in, so that a test can check the default.
    f.forza_horizon_6 = [this, keep](std::uint16_t port) {
      fh6_port_ = port;
      return SharedAdapter(keep({Simulator::ForzaHorizon6, "FH6 (Data Out UDP)"}));
    };
    f.rfactor2 = [keep](Simulator sim) {
      return SharedAdapter(keep({sim, "rFactor 2 (rivlet/rF2)"}));
    };
    f.assetto_corsa = [keep] {
      return SharedAdapter(keep({Simulator::AssettoCorsa, "Assetto Corsa (rivlet)"}));
    };

    SimBridgePluginOptions options;
    options.start_auto_connect = auto_connect;
    options.adapters = f;
    // Answers whether a named mapping is open from the test's own set instead of asking the
    // system. It reads fixture members through a pointer, so the application using it must not
    // outlive the fixture.
    options.detection = DetectionEnv{&lister_, [this](std::string_view name) {
                                       std::lock_guard guard(open_mutex_);
                                       return open_.contains(std::string(name));
                                     }};
    auto plugin = sim_bridge_plugin(options);
    // Taken before the plug-in is moved into the builder. Calling this handler directly skips the
    // permission check that calls from a window go through.
    handler_ = plugin.invoke;
    shell::RuntimeOptions runtime{.threads = 2, .clock = std::move(clock)};
    // The main window gets only the plug-in's default permission set, so a command outside that
    // set is refused for it.
    auto built = shell::Builder()
                     .plugin(std::move(plugin))
                     .capability({.identifier = "app-windows",
                                  .windows = {"main"},
                                  .permissions = {"sim-bridge:default"}})
                     .runtime(runtime)
                     .build();
    ASSERT_TRUE(built) << built.error();
    app_.emplace(std::move(*built));
  }

  struct FakeScriptArgs {
    Simulator sim;
    std::string name;
  };

  // Sends the command under its full plug-in name and waits at most 5 seconds, so a command that
  // hangs ends the wait instead of blocking the test run.
  std::string call(std::string_view command, std::string_view args = "{}") {
    return outcome(shell::invoke_and_wait(
        app_->handle(), "main", "plugin:sim-bridge|" + std::string(command), body(args), 5s));
  }
  Locked<SimProvider> provider() { return app_->handle().try_state<SimBridgeState>()->provider; }
  // The write lock is released when this returns, so the reference is used without it. Call this
  // only while no command or task is working on the adapter.
  FakeAdapter& fake(std::size_t i) { return *fakes_[i].try_write().value(); }
  std::shared_ptr<testing::FakeCounters> counters(std::size_t i) {
    // The auto-connect task holds an adapter's write side while it connects.
    const auto deadline = std::chrono::steady_clock::now() + test_kit::kPatience;
    auto side = fakes_[i].try_read();
    while (!side && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      side = fakes_[i].try_read();
    }
    // The counters are shared, so the caller can read them after the adapter's lock is released.
    return side.value()->counters();
  }
  void open(std::string name) {
    std::lock_guard guard(open_mutex_);
    open_.insert(std::move(name));
  }

  MutableLister lister_;
  std::mutex open_mutex_;
  std::set<std::string> open_;
  std::vector<Locked<FakeAdapter>> fakes_;
  std::uint16_t fh6_port_ = 0;
  shell::InvokeHandler handler_;
  // Declared last and so destroyed first: the lister, the mutex and the set of open names that its
  // detection uses must still exist until then.
  std::optional<shell::App> app_;
};

// The error a disconnected fake gives for telemetry. Despite the name it is not tied to one
// simulator: the test that uses it gets it from the Assetto Corsa adapter.
constexpr std::string_view kNotConnectedLmu =
    R"j({"message":"Fake not connected","type":"notConnected"})j";

TEST_F(BridgePlugin, RegistersSixAdaptersInOrderAllDisconnected) {
  // The whole answer is compared as text, so the order of the adapters, the order of the keys and
  // the null fields all count.
  EXPECT_EQ(
      call("get_available_sims"),
      "ok:["
      R"j({"simulator":"iRacing","detected":false,"connected":false,"quality":0.0,"lastUpdate":null,"error":null,"adapter":"iRacing (rivlet)"},)j"
      R"j({"simulator":"leMansUltimate","detected":false,"connected":false,"quality":0.0,"lastUpdate":null,"error":null,"adapter":"LMU (native shared memory)"},)j"
      R"j({"simulator":"assettoCorsaEvo","detected":false,"connected":false,"quality":0.0,"lastUpdate":null,"error":null,"adapter":"AC EVO (native shared memory)"},)j"
      R"j({"simulator":"forzaHorizon6","detected":false,"connected":false,"quality":0.0,"lastUpdate":null,"error":null,"adapter":"FH6 (Data Out UDP)"},)j"
      R"j({"simulator":"rFactor2","detected":false,"connected":false,"quality":0.0,"lastUpdate":null,"error":null,"adapter":"rFactor 2 (rivlet/rF2)"},)j"
      R"j({"simulator":"assettoCorsa","detected":false,"connected":false,"quality":0.0,"lastUpdate":null,"error":null,"adapter":"Assetto Corsa (rivlet)"}])j");
  EXPECT_EQ(fh6_port_, 5300);
  auto p = provider().try_read().value();
  // The provider's separate iRacing handle must be the very adapter at index 0, not a second
  // instance, or camera commands and live data would work on different objects.
  EXPECT_TRUE(p->iracing()->same_as(p->adapters()[0]));
}

TEST_F(BridgePlugin, ConnectSimWithoutAdapterIsABridgeErrorAndKeepsActive) {
  ASSERT_EQ(call("connect_sim", R"j({"simulator":"leMansUltimate"})j").substr(0, 3), "ok:");
  EXPECT_EQ(call("connect_sim", R"j({"simulator":"acc"})j"),
            R"j(err:{"message":"No adapter for Acc","type":"notConnected"})j");
  // The object form for an unknown simulator is a valid argument, so it gets past the argument
  // check and is refused by the bridge itself.
  EXPECT_EQ(call("connect_sim", R"j({"simulator":{"unknown":null}})j"),
            R"j(err:{"message":"No adapter for Unknown","type":"notConnected"})j");
  EXPECT_EQ(provider().try_read().value()->active(), 1u);
  EXPECT_EQ(counters(1)->telemetry, 0);
  // The counter going from 0 to 1 shows that adapter 1 still serves live data after both refused
  // connects.
  EXPECT_EQ(call("get_telemetry").substr(0, 3), "ok:");
  EXPECT_EQ(counters(1)->telemetry, 1);
}

// The key is the argument that the refusal has to name, which for an empty object is the one left
// out.
struct BadArgs {
  std::string command;
  std::string args;
  std::string key;
};

class BridgePluginBadArgs : public BridgePlugin, public ::testing::WithParamInterface<BadArgs> {};

// Refused by the argument check with the shell's text, while the provider is held by a writer:
// an answer at all proves no lock was waited for.
TEST_P(BridgePluginBadArgs, RefusedBeforeAnyLock) {
  const BadArgs& c = GetParam();
  auto held = provider().try_write();
  ASSERT_TRUE(held);
  // Asked while the write lock is held: a command that waited for the provider would run into the
  // time limit and give a different text.
  std::string answer = call(c.command, c.args);
  EXPECT_TRUE(
      answer.starts_with("err:invalid args `" + c.key + "` for command `" + c.command + "`: "))
      << answer;
  // Released before the counters are read, which show that no adapter was reached either.
  held.reset();
  EXPECT_EQ(counters(1)->driver, 0);
  EXPECT_EQ(counters(0)->connect + counters(1)->connect, 0);
}

// Simulator names are case-sensitive, so "iracing" fails where "iRacing" works. 2147483648 is one
// more than a signed 32-bit integer can hold. Commands repeat in the table, so the index is added
// to keep the test names unique, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Cases, BridgePluginBadArgs,
    ::testing::Values(BadArgs{"connect_sim", R"j({"simulator":"ACC"})j", "simulator"},
                      BadArgs{"connect_sim", R"j({"simulator":"iracing"})j", "simulator"},
                      BadArgs{"connect_sim", R"j({"simulator":3})j", "simulator"},
                      BadArgs{"connect_sim", R"j({})j", "simulator"},
                      BadArgs{"get_driver", R"j({"carIdx":3.5})j", "carIdx"},
                      BadArgs{"get_driver", R"j({"carIdx":2147483648})j", "carIdx"},
                      BadArgs{"get_driver", R"j({"carIdx":"3"})j", "carIdx"},
                      BadArgs{"replay_seek_frame", R"j({"frame":1.5})j", "frame"},
                      BadArgs{"replay_set_speed", R"j({"speed":"2"})j", "speed"},
                      BadArgs{"set_camera_group", R"j({})j", "groupId"}),
    [](const auto& info) { return info.param.command + "_" + std::to_string(info.index); });

TEST_F(BridgePlugin, UnknownVariantNamesTheTwelveSimulators) {
  std::string answer = call("connect_sim", R"j({"simulator":"ACC"})j");
  EXPECT_NE(answer.find("ACC"), std::string::npos) << answer;
  EXPECT_NE(answer.find("leMansUltimate"), std::string::npos) << answer;
  EXPECT_NE(answer.find("forzaHorizon6"), std::string::npos) << answer;
}

TEST_F(BridgePlugin, ConfigureSimIsRefusedFromAWindowButRunsForTheApplication) {
  // The permission check answers before the command runs, so the adapter's configure count stays
  // at 0.
  EXPECT_EQ(
      call("configure_sim", R"j({"simulator":"forzaHorizon6","key":"fake_key","value":"x"})j"),
      "err:Command plugin:sim-bridge|configure_sim not allowed by ACL");
  EXPECT_EQ(counters(3)->configure, 0);

  // The command itself still exists in the table: reached directly, it configures the adapter
  // whether or not it is active.
  std::promise<shell::InvokeResult> answered;
  shell::Invoke direct{app_->handle(), "main", "configure_sim",
                       body(R"j({"simulator":"forzaHorizon6","key":"fake_key","value":"5301"})j"),
                       shell::Responder("configure_sim", [&](shell::InvokeResult r) {
                         answered.set_value(std::move(r));
                       })};
  // True means only that the handler knows the command; the result comes separately through the
  // responder.
  ASSERT_TRUE(handler_(direct));
  EXPECT_EQ(
      outcome(answered.get_future().get()),
      R"j(ok:{"simulator":"forzaHorizon6","detected":false,"connected":false,"quality":0.0,"lastUpdate":null,"error":null,"warnings":["config 5301"],"adapter":"FH6 (Data Out UDP)"})j");
  // Configuring an adapter must not make it the active one.
  EXPECT_FALSE(provider().try_read().value()->active().has_value());
}

TEST_F(BridgePlugin, CommandNamesMatchExactly) {
  // The handler must refuse a different case, a longer name, a bare prefix and the empty name, so
  // it cannot be matching by prefix or ignoring case.
  for (std::string name : {"Get_Telemetry", "get_telemetry_now", "get", ""}) {
    shell::Invoke other{app_->handle(), "main", name, shell::no_args(), shell::Responder()};
    EXPECT_FALSE(handler_(other)) << name;
  }
  EXPECT_EQ(call("Get_Telemetry"),
            "err:Command plugin:sim-bridge|Get_Telemetry not allowed by ACL");
  // The exact name passes the permission check and gets as far as the bridge's own error.
  EXPECT_EQ(call("get_telemetry"),
            R"j(err:{"message":"No active connection","type":"notConnected"})j");
}

TEST_F(BridgePlugin, LiveDataWithoutActiveAdapter) {
  for (std::string_view command : {"get_telemetry", "get_extended_telemetry", "get_session",
                                   "get_player", "get_extras", "get_capabilities"}) {
    EXPECT_EQ(call(command), R"j(err:{"message":"No active connection","type":"notConnected"})j")
        << command;
  }
  EXPECT_EQ(call("get_driver", R"j({"carIdx":3})j"),
            R"j(err:{"message":"No active connection","type":"notConnected"})j");
  // Standings have their own message, so they are checked apart from the other live data commands.
  EXPECT_EQ(call("get_standings"),
            R"j(err:{"message":"No active connection for standings","type":"notConnected"})j");
  // Without an active simulator no adapter may be asked as a substitute, iRacing included.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(counters(i)->standings, 0);
}

// The standings follow the active simulator; iRacing answers them only while it is the active
// one, so a connected Le Mans Ultimate is not hidden behind a disconnected iRacing.
TEST_F(BridgePlugin, StandingsComeFromTheActiveAdapter) {
  ASSERT_EQ(call("connect_sim", R"j({"simulator":"leMansUltimate"})j").substr(0, 3), "ok:");
  EXPECT_EQ(
      call("get_standings"),
      R"j(ok:{"drivers":[],"standings":[],"leaderIdx":null,"playerIdx":null,"updatedAt":42})j");
  EXPECT_EQ(counters(1)->standings, 1);
  EXPECT_EQ(counters(0)->standings, 0);

  // Once iRacing is connected it becomes the active one, and its count rises from 0 to 1.
  ASSERT_EQ(call("connect_sim", R"j({"simulator":"iRacing"})j").substr(0, 3), "ok:");
  EXPECT_EQ(call("get_standings").substr(0, 3), "ok:");
  EXPECT_EQ(counters(0)->standings, 1);
}

TEST_F(BridgePlugin, DriverIndexReachesTheAdapterUnchanged) {
  ASSERT_EQ(call("connect_sim", R"j({"simulator":"leMansUltimate"})j").substr(0, 3), "ok:");
  EXPECT_NE(call("get_driver", R"j({"carIdx":3})j").find(R"j("carIdx":3)j"), std::string::npos);
  EXPECT_EQ(counters(1)->last_car_idx, 3);
  // The lowest signed 32-bit value is still accepted and passed on, negative sign included; the
  // bridge itself sets no range for car indexes.
  EXPECT_NE(call("get_driver", R"j({"carIdx":-2147483648})j").find("-2147483648"),
            std::string::npos);
}

TEST_F(BridgePlugin, DisconnectAllKeepsTheActiveAdapter) {
  ASSERT_EQ(call("connect_sim", R"j({"simulator":"leMansUltimate"})j").substr(0, 3), "ok:");
  ASSERT_EQ(call("connect_sim", R"j({"simulator":"assettoCorsa"})j").substr(0, 3), "ok:");
  EXPECT_TRUE(fake(1).is_connected());  // connecting a second simulator leaves the first alone
  EXPECT_EQ(call("disconnect_all"), "ok:null");  // the fakes' disconnect errors are ignored
  // Every adapter is told to disconnect once, including the four that were never connected.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(counters(i)->disconnect, 1);
  EXPECT_EQ(provider().try_read().value()->active(), 5u);
  // The active index is still 5, so the request reaches that adapter and returns its error instead
  // of "No active connection".
  EXPECT_EQ(call("get_telemetry"), "err:" + std::string(kNotConnectedLmu));
  EXPECT_NE(call("get_capabilities").find("Assetto Corsa (rivlet) capabilities"),
            std::string::npos);
}

TEST_F(BridgePlugin, CameraAndReplayAlwaysGoToIRacing) {
  ASSERT_EQ(call("connect_sim", R"j({"simulator":"leMansUltimate"})j").substr(0, 3), "ok:");
  for (auto [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"replay_pause", "{}"},
           {"replay_play", "{}"},
           {"replay_set_speed", R"j({"speed":2})j"},
           {"replay_seek_frame", R"j({"frame":100})j"},
           {"get_replay_position", "{}"},
           {"get_camera_groups", "{}"},
           {"get_current_camera", "{}"},
           {"set_camera_group", R"j({"groupId":4})j"},
           {"set_camera_target", R"j({"carIdx":5})j"}}) {
    // The message is the iRacing fake's own, although Le Mans Ultimate is the active simulator.
    EXPECT_EQ(call(command, args),
              R"j(err:{"message":"Rivlet not connected","type":"notConnected"})j")
        << command;
  }
  // Sets the state straight on the fake, without connect_sim, so Le Mans Ultimate stays active and
  // the next calls show that being active does not matter here.
  fake(0).set_connected(true);
  EXPECT_EQ(call("replay_set_speed", R"j({"speed":2})j"), "ok:null");
  // The speed of 2.0 is the value set by the call before, so both commands reached the same
  // adapter.
  EXPECT_EQ(call("get_replay_position"),
            R"j(ok:{"frame":0,"totalFrames":0,"sessionTime":0.0,"speed":2.0,"isPlaying":false})j");
  EXPECT_EQ(call("set_camera_target", R"j({"carIdx":5})j"), "ok:null");
  EXPECT_EQ(counters(0)->last_car_idx, 5);
}

TEST_F(BridgePlugin, AutoConnectCommandDetectsAndConnects) {
  EXPECT_EQ(call("auto_connect"),
            R"j(err:{"message":"No simulator detected or running","type":"notConnected"})j");
  // The process name and the mapping are both set here, which is what makes the answer say
  // detected.
  lister_.set({"LMU.exe"});
  open("LMU_Data");
  EXPECT_EQ(
      call("auto_connect"),
      R"j(ok:{"simulator":"leMansUltimate","detected":true,"connected":true,"quality":0.0,"lastUpdate":null,"error":null,"adapter":"LMU (native shared memory)"})j");
  EXPECT_EQ(provider().try_read().value()->active(), 1u);
}

TEST_F(BridgePlugin, AutoConnectTaskRetriesOnTheRuntimeClockUntilConnected) {
  auto clock = std::make_shared<shell::ManualClock>();
  build(true, clock);
  // Waits until the task has gone to sleep on the manual clock. Moving the clock earlier could
  // pass before the sleep was registered, and a count other than 1 would mean an extra sleeper.
  auto wait_for_sleeper = [&] {
    test_kit::eventually([&] { return clock->waiting() != 0; });
    return clock->waiting() == 1;
  };
  ASSERT_TRUE(wait_for_sleeper());  // first pass found nothing, the task sleeps
  EXPECT_EQ(counters(1)->connect, 0);

  lister_.set({"LMU.exe"});
  open("LMU_Data");
  // The game can be found by now, but the delay is 2000 ms: at 1999 ms nothing may happen, and the
  // next millisecond wakes the task.
  clock->advance(1999ms);
  EXPECT_EQ(counters(1)->connect, 0);
  clock->advance(1ms);
  // The connect runs on a runtime thread after the clock moves, so the test has to wait for it.
  test_kit::eventually([&] { return counters(1)->connect != 0; });
  EXPECT_EQ(counters(1)->connect, 1);
  // Connected: the task ended and sleeps no more.
  test_kit::eventually([&] { return clock->waiting() == 0; });
  EXPECT_EQ(clock->waiting(), 0u);
  EXPECT_NE(call("get_available_sims")
                .find(R"j("simulator":"leMansUltimate","detected":true,"connected":true)j"),
            std::string::npos);
}

TEST_F(BridgePlugin, WithoutTheOptionNoTaskRuns) {
  auto clock = std::make_shared<shell::ManualClock>();
  // The game is present before the application is built, so a task started by mistake would find
  // it in its first pass.
  lister_.set({"LMU.exe"});
  open("LMU_Data");
  build(false, clock);
  // Real time, since a stray task would need a moment on a runtime thread to show itself.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(clock->waiting(), 0u);
  EXPECT_EQ(counters(1)->connect, 0);
}

TEST(SimBridgePermissions, TwentyOneAllowNineDenyDefaultSetOfAllows) {
  auto table = sim_bridge_permissions();
  std::vector<std::string> allow, deny;
  // Whatever does not start with "allow-" is counted as a deny, so an entry of another kind would
  // upset the count of nine.
  for (const auto& p : table.permissions) {
    (p.identifier.starts_with("allow-") ? allow : deny).push_back(p.identifier);
  }
  EXPECT_EQ(allow.size(), 21u);
  EXPECT_EQ(deny.size(), 9u);
  EXPECT_EQ(table.default_set, allow);
  EXPECT_EQ(allow.front(), "allow-get-available-sims");
  EXPECT_EQ(allow.back(), "allow-set-camera-target");
  EXPECT_EQ(deny.back(), "deny-get-capabilities");
  // The missing permission is why a window cannot call configure_sim, although the command itself
  // is in the table.
  EXPECT_EQ(std::count(allow.begin(), allow.end(), "allow-configure-sim"), 0);
  EXPECT_EQ(kSimBridgeCommands[4], "configure_sim");
  EXPECT_EQ(kSimBridgeCommands[21], "set_camera_target");
}

}  // namespace
}  // namespace sim_bridge
