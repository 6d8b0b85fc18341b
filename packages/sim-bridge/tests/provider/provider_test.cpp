/*
 * Drives SimProvider and its auto-connect logic against fake adapters, with invented process names
 * and open mappings as the detection input. Bridge wires these together, and its helpers take the
 * provider's write lock and run one coroutine to its end. Tests then compare the returned status,
 * the active index and the number of connect calls per adapter. The task tests replace the sleep
 * between passes, so retries run without real waiting and the world can change between two passes.
 */
#include "sim_bridge/provider/provider.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <support/log.hpp>
#include <vector>

#include "fake_adapter.hpp"
#include "fake_lister.hpp"
#include "run_async.hpp"
#include "sim_bridge/provider/auto_connect.hpp"

namespace sim_bridge {
namespace {

using testing::FakeAdapter;
using testing::FakeScript;
using testing::NamesLister;
using testing::run_async;

// A provider with the six simulators of the real registration, each a fake adapter.
struct Bridge {
  // The detection environment keeps a pointer to lister and a lambda over this, so a Bridge must
  // stay where it was built; a copy's provider would still look at the original. The lambda reads
  // open_mappings on each call, so a mapping added later is seen by the next detection.
  explicit Bridge(std::vector<std::string> running = {}, std::set<std::string> open = {},
                  std::vector<FakeScript> scripts = default_scripts())
      : lister(std::move(running)), open_mappings(std::move(open)) {
    SimProvider p(DetectionEnv{&lister, [this](std::string_view name) {
                                 return open_mappings.contains(std::string(name));
                               }});
    for (std::size_t i = 0; i < scripts.size(); ++i) {
      auto adapter = make_shared_adapter<FakeAdapter>(scripts[i]);
      // The provider and this list hold handles to the same adapter, and position i here is also
      // its registration index and the value active() reports.
      fakes.push_back(adapter);
      if (i == 0 && scripts[i].simulator == Simulator::IRacing) {
        p.register_iracing(adapter);
      } else {
        p.register_adapter(adapter);
      }
    }
    provider = Locked<SimProvider>::make(std::move(p));
  }

  // The tests use these positions as numbers: 0 iRacing, 1 LMU, 2 AC EVO, 3 FH6, 4 rFactor 2, 5
  // Assetto Corsa. Acc is left out, which the cases about a game without an adapter depend on.
  static std::vector<FakeScript> default_scripts() {
    return {testing::fake_script(Simulator::IRacing, "iRacing (rivlet)"),
            testing::fake_script(Simulator::LeMansUltimate, "LMU (native shared memory)"),
            testing::fake_script(Simulator::AssettoCorsaEvo, "AC EVO (native shared memory)"),
            testing::fake_script(Simulator::ForzaHorizon6, "FH6 (Data Out UDP)"),
            testing::fake_script(Simulator::RFactor2, "rFactor 2 (rivlet/rF2)"),
            testing::fake_script(Simulator::AssettoCorsa, "Assetto Corsa (rivlet)")};
  }

  // The lambda object lives until run_async returns, so its captures stay valid while the
  // coroutine runs; keeping the task to run later would leave them dangling. The write guard is
  // held for the whole connect.
  BridgeResult<SimConnection> connect(Simulator sim) {
    return run_async([&]() -> BridgeTask<SimConnection> {
      auto guard = co_await provider.write();
      co_return co_await guard->connect(sim);
    }());
  }
  // Without an argument every simulator in kAutoDetectSimulators is enabled; an explicit empty
  // list enables none.
  BridgeResult<SimConnection> auto_connect(std::vector<Simulator> enabled = {
                                               kAutoDetectSimulators.begin(),
                                               kAutoDetectSimulators.end()}) {
    return run_async([&]() -> BridgeTask<SimConnection> {
      auto guard = co_await provider.write();
      co_return co_await guard->auto_connect(enabled);
    }());
  }
  // Needs the provider free of writers, as try_read yields nothing while one holds the lock.
  std::optional<std::size_t> active() { return provider.try_read().value()->active(); }
  // The guard is released on return, so the reference is used without the lock. Call it only while
  // no coroutine is working with the adapter.
  FakeAdapter& fake(std::size_t i) { return *fakes[i].try_write().value(); }
  int connects(std::size_t i) { return fakes[i].try_read().value()->counters()->connect; }

  NamesLister lister;
  std::set<std::string> open_mappings;
  std::vector<Locked<FakeAdapter>> fakes;
  Locked<SimProvider> provider;
};

TEST(SimProvider, RegistrationKeepsOrderAndTheIRacingHandleIsTheFirstEntry) {
  Bridge bridge;
  auto provider = bridge.provider.try_read().value();
  ASSERT_EQ(provider->adapters().size(), 6u);
  ASSERT_TRUE(provider->iracing().has_value());
  EXPECT_TRUE(provider->iracing()->same_as(provider->adapters()[0]));
  EXPECT_FALSE(provider->active().has_value());
}

TEST(SimProvider, ConnectMakesTheAdapterActive) {
  Bridge bridge;
  auto status = bridge.connect(Simulator::LeMansUltimate);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->connected);
  EXPECT_EQ(status->adapter, "LMU (native shared memory)");
  EXPECT_EQ(bridge.active(), 1u);
}

// The message uses the enumerator's name, Acc, and not the display name that the auto-connect
// messages carry.
TEST(SimProvider, ConnectWithoutAdapterNamesTheIdentifierAndKeepsActive) {
  Bridge bridge;
  ASSERT_TRUE(bridge.connect(Simulator::LeMansUltimate));
  for (auto [sim, text] : {std::pair{Simulator::Acc, "No adapter for Acc"},
                           std::pair{Simulator::Unknown, "No adapter for Unknown"}}) {
    auto status = bridge.connect(sim);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), BridgeError::not_connected(text));
    EXPECT_EQ(bridge.active(), 1u);
  }
}

TEST(SimProvider, FailedConnectPassesTheErrorAndKeepsThePreviousActive) {
  auto scripts = Bridge::default_scripts();
  scripts[1].connect_error =
      BridgeError::not_connected("LMU shared memory (LMU_Data) not available");
  Bridge bridge({}, {}, scripts);
  ASSERT_TRUE(bridge.connect(Simulator::IRacing));
  auto status = bridge.connect(Simulator::LeMansUltimate);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), *scripts[1].connect_error);
  EXPECT_EQ(bridge.active(), 0u);
}

// Adapters 1 and 2 both claim Le Mans Ultimate. When the first fails there is no fallback to the
// second, whose count stays 0.
TEST(SimProvider, OnlyTheFirstAdapterOfASimulatorIsTried) {
  auto scripts = Bridge::default_scripts();
  scripts[2].simulator = Simulator::LeMansUltimate;
  scripts[1].connect_error = BridgeError::timeout("first one fails");
  Bridge bridge({}, {}, scripts);
  EXPECT_FALSE(bridge.connect(Simulator::LeMansUltimate));
  EXPECT_EQ(bridge.connects(1), 1);
  EXPECT_EQ(bridge.connects(2), 0);
}

TEST(SimProvider, ActiveIndexOutOfRangeCountsAsUnset) {
  Bridge bridge;
  auto provider = bridge.provider.try_write().value();
  // Six adapters make 0 to 5 valid, so 6 is the first index out of range.
  provider->set_active(6);
  EXPECT_FALSE(provider->active().has_value());
  EXPECT_FALSE(provider->active_adapter().has_value());
}

// ----- auto-connect -----

struct AutoConnectCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  std::string label;
  std::vector<std::string> running;
  std::set<std::string> open;
  std::optional<Simulator> chosen;  // the status's simulator
  bool connected = false;
  // Checked in every row, failing ones included; nullopt means no adapter is active afterwards.
  std::optional<std::size_t> active;
  // The adapter's own name once connected, otherwise the image name of the detected process.
  std::string adapter;
  std::optional<std::string> error;  // status error text, or the pass's failure message
  // When set, the pass returns an error instead of a status, and chosen, connected and adapter are
  // not compared.
  bool fails = false;
};

// An open interface counts before the order of simulators: LMU with its mapping beats iRacing
// without one, yet iRacing wins when both are open. Acc with an open interface is reported ahead
// of a connectable LMU although it has no adapter, so nothing becomes active. A running game with
// a closed interface gets a status of its own, except RaceRoom, which ends like an empty process
// list.
std::vector<AutoConnectCase> auto_connect_cases() {
  using S = Simulator;
  // Follows the display name of a game whose interface is open but which was not connected.
  const std::string waiting =
      " is running but not in an active session yet. Recording will start automatically when "
      "you go on track.";
  return {
      {"nothing_running",
       {"explorer.exe"},
       {},
       {},
       false,
       {},
       "",
       "No simulator detected or running",
       true},
      {"lmu_with_interface_connects",
       {"LMU.exe"},
       {"LMU_Data"},
       S::LeMansUltimate,
       true,
       1u,
       "LMU (native shared memory)",
       {},
       false},
      {"lmu_up_beats_iracing_down",
       {"LMU.exe", "iRacingSim64DX11.exe"},
       {"LMU_Data"},
       S::LeMansUltimate,
       true,
       1u,
       "LMU (native shared memory)",
       {},
       false},
      {"iracing_first_when_both_up",
       {"LMU.exe", "iRacingSim64DX11.exe"},
       {"LMU_Data", "Local\\IRSDKMemMapFileName"},
       S::IRacing,
       true,
       0u,
       "iRacing (rivlet)",
       {},
       false},
      {"acc_has_no_adapter",
       {"AC2-Win64-Shipping.exe"},
       {"Local\\acpmf_physics"},
       S::Acc,
       false,
       {},
       "AC2-Win64-Shipping.exe",
       "Assetto Corsa Competizione" + waiting,
       false},
      {"acc_beats_lmu_by_priority",
       {"AC2-Win64-Shipping.exe", "LMU.exe"},
       {"Local\\acpmf_physics", "LMU_Data"},
       S::Acc,
       false,
       {},
       "AC2-Win64-Shipping.exe",
       "Assetto Corsa Competizione" + waiting,
       false},
      {"rfactor2_without_plugin",
       {"rFactor2.exe"},
       {},
       S::RFactor2,
       false,
       {},
       "rFactor2.exe",
       "rFactor 2 process detected but shared memory API unavailable. Install the "
       "rF2SharedMemoryMapPlugin in the Plugins folder.",
       false},
      {"acevo_pages_not_up",
       {"AssettoCorsaEVO.exe"},
       {},
       S::AssettoCorsaEvo,
       false,
       {},
       "AssettoCorsaEVO.exe",
       "Assetto Corsa EVO process detected but shared memory is not available yet.",
       false},
      {"raceroom_is_never_chosen",
       {"RRRE64.exe"},
       {},
       {},
       false,
       {},
       "",
       "No simulator detected or running",
       true},
  };
}

class AutoConnectTable : public ::testing::TestWithParam<AutoConnectCase> {};

TEST_P(AutoConnectTable, ChoosesConnectsAndReports) {
  const AutoConnectCase& c = GetParam();
  Bridge bridge(c.running, c.open);
  auto result = bridge.auto_connect();
  if (c.fails) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), BridgeError::not_connected(*c.error));
  } else {
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // Dereferences chosen, so each row that does not fail must set it.
    EXPECT_EQ(result->simulator, *c.chosen);
    EXPECT_EQ(result->connected, c.connected);
    EXPECT_EQ(result->adapter, c.adapter);
    EXPECT_EQ(result->error, c.error);
    // This status is built from detection alone: the game is seen, but there is no data quality or
    // update time to report.
    if (!c.connected) {
      EXPECT_TRUE(result->detected);
      EXPECT_EQ(result->quality, 0.0f);
      EXPECT_FALSE(result->lastUpdate.has_value());
    }
  }
  EXPECT_EQ(bridge.active(), c.active);
}

INSTANTIATE_TEST_SUITE_P(Cases, AutoConnectTable, ::testing::ValuesIn(auto_connect_cases()),
                         [](const auto& info) { return info.param.label; });

TEST(AutoConnect, RefusesWithoutAdaptersOrEnabledSimulators) {
  // The third empty list replaces the default scripts, so this provider has no adapters at all.
  Bridge empty({}, {}, {});
  auto none = empty.auto_connect();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), BridgeError::not_connected("No adapters registered"));

  Bridge bridge;
  ASSERT_TRUE(bridge.connect(Simulator::AssettoCorsa));
  auto disabled = bridge.auto_connect({});
  ASSERT_FALSE(disabled.has_value());
  EXPECT_EQ(disabled.error(),
            BridgeError::not_connected("No simulators enabled for auto-detection"));
  // The refusal comes before anything is changed, so the adapter connected above stays active.
  EXPECT_EQ(bridge.active(), 5u);
}

TEST(AutoConnect, ReusesAConnectedEnabledAdapterWithoutDetecting) {
  Bridge bridge({"LMU.exe"}, {"LMU_Data"});
  // Set behind the provider's back, so no active index exists yet; the pass has to find the
  // adapter by its connected state. LMU is running with its mapping open, and its connect count of
  // 0 shows that it was passed over.
  bridge.fake(4).set_connected(true);  // rFactor 2, connected earlier
  auto result = bridge.auto_connect();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->simulator, Simulator::RFactor2);
  EXPECT_EQ(bridge.active(), 4u);
  EXPECT_EQ(bridge.connects(1), 0);
}

TEST(AutoConnect, ConnectedAdapterOutsideTheEnabledListIsNotReused) {
  Bridge bridge({"explorer.exe"});
  ASSERT_TRUE(bridge.connect(Simulator::ForzaHorizon6));
  auto result = bridge.auto_connect({Simulator::IRacing});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), BridgeError::not_connected("No simulator detected or running"));
  // Unlike the refusal for an empty enabled list, a pass that gets as far as detection and finds
  // nothing drops the active adapter.
  EXPECT_FALSE(bridge.active().has_value());
}

TEST(AutoConnect, FailedConnectBecomesANotConnectedStatus) {
  auto scripts = Bridge::default_scripts();
  scripts[1].connect_error =
      BridgeError::not_connected("LMU shared memory (LMU_Data) not available");
  Bridge bridge({"Le Mans Ultimate.exe"}, {"LMU_Data"}, scripts);
  auto result = bridge.auto_connect();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->connected);
  // In lower case although the lister gave capitals: the status does not repeat the spelling of
  // the process list.
  EXPECT_EQ(result->adapter, "le mans ultimate.exe");
  EXPECT_EQ(result->error,
            "Le Mans Ultimate is running but not in an active session yet. Recording will start "
            "automatically when you go on track.");
  EXPECT_FALSE(bridge.active().has_value());
  // One attempt was made; its own error text is replaced by the general waiting message.
  EXPECT_EQ(bridge.connects(1), 1);
}

// iRacing's map is there while the game sits in its menus, but it never connects: the next
// running game with its interface up is connected instead of waiting behind it for good.
TEST(AutoConnect, AGameThatDoesNotConnectLetsTheNextOneIn) {
  const std::string iracing_waiting =
      "iRacing is running but not in an active session yet. Recording will start automatically "
      "when you go on track.";
  const struct {
    const char* what;
    bool lmu_fails;
    std::optional<std::size_t> active;
  } cases[] = {{"lmu connects", false, 1u}, {"both fail", true, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto scripts = Bridge::default_scripts();
    scripts[0].connect_error = BridgeError::not_connected("iRacing not running or not accessible");
    if (c.lmu_fails) scripts[1].connect_error = BridgeError::not_connected("LMU not ready");
    Bridge bridge({"iRacingSim64DX11.exe", "LMU.exe"}, {"Local\\IRSDKMemMapFileName", "LMU_Data"},
                  scripts);
    auto result = bridge.auto_connect();
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // iRacing is tried first and fails in both cases, and LMU then gets exactly one attempt in the
    // same pass.
    EXPECT_EQ(bridge.connects(0), 1);
    EXPECT_EQ(bridge.connects(1), 1);
    EXPECT_EQ(bridge.active(), c.active);
    if (c.active) {
      EXPECT_TRUE(result->connected);
      EXPECT_EQ(result->simulator, Simulator::LeMansUltimate);
    } else {
      EXPECT_FALSE(result->connected);
      // When both fail, the status describes the first choice, not the game tried last.
      EXPECT_EQ(result->simulator, Simulator::IRacing);
      EXPECT_EQ(result->error, iracing_waiting);
    }
  }
}

TEST(AutoConnect, DoesNotTryToConnectWhileTheInterfaceIsDown) {
  Bridge bridge({"LMU.exe"});
  auto result = bridge.auto_connect();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->error,
            "Le Mans Ultimate process detected but shared memory API unavailable. Install the "
            "rF2SharedMemoryMapPlugin in the Plugins folder.");
  // With no mapping open the adapter is not even asked, and the status explains the missing
  // interface instead.
  EXPECT_EQ(bridge.connects(1), 0);
}

// ----- the auto-connect task -----

TEST(AutoConnectTask, RetriesEveryPeriodUntilConnectedThenEnds) {
  support::log::Capture logs;
  Bridge bridge({"LMU.exe"});
  std::vector<std::chrono::steady_clock::duration> sleeps;
  AutoConnectTaskOptions options;
  // Stands in for the timer: it records the requested wait and returns true to let the task go on.
  options.sleep = [&](std::chrono::steady_clock::duration d) -> asio::awaitable<bool> {
    sleeps.push_back(d);
    if (sleeps.size() == 3) bridge.open_mappings.insert("LMU_Data");  // the game finished loading
    co_return true;
  };
  std::uint32_t passes = run_async(auto_connect_task(bridge.provider, options));
  // Three passes find the mapping missing and each is followed by a sleep. The third sleep opens
  // it, so pass 4 connects and the task ends without sleeping again.
  EXPECT_EQ(passes, 4u);
  // The options leave the period alone, so each wait is the default of two seconds.
  EXPECT_EQ(sleeps, std::vector<std::chrono::steady_clock::duration>(3, std::chrono::seconds(2)));
  EXPECT_EQ(bridge.active(), 1u);

  using support::log::Level;
  EXPECT_TRUE(logs.contains(Level::Info, "sim_bridge",
                            "Sim bridge waiting for LeMansUltimate: Le Mans Ultimate process "
                            "detected but shared memory API unavailable."));
  // The first waiting line is logged at Info; attempts 2 and 3 repeat it at Debug.
  EXPECT_TRUE(logs.contains(Level::Debug, "sim_bridge", "Sim bridge waiting for LeMansUltimate"));
  EXPECT_TRUE(
      logs.contains(Level::Info, "sim_bridge", "Sim bridge auto-connected to LeMansUltimate"));
}

TEST(AutoConnectTask, KeepsWaitingOnFailuresAndStopsWhenTheRuntimeDoes) {
  support::log::Capture logs;
  Bridge bridge({"explorer.exe"});
  int sleeps = 0;
  AutoConnectTaskOptions options;
  options.period = std::chrono::milliseconds(5);
  options.sleep = [&](std::chrono::steady_clock::duration) -> asio::awaitable<bool> {
    // Returns true on the first call and false on the second, which ends the task after two
    // passes. A failed pass alone does not end it.
    co_return ++sleeps < 2;
  };
  EXPECT_EQ(run_async(auto_connect_task(bridge.provider, options)), 2u);
  EXPECT_TRUE(logs.contains(support::log::Level::Info, "sim_bridge",
                            "Sim bridge auto-connect waiting: Not connected: No simulator detected "
                            "or running"));
}

TEST(AutoConnectTask, WaitingLinesAreInfoOnFirstAndEveryFifteenthAttempt) {
  // The last value is 4294967280, still a multiple of 15, so the rule is checked close to the top
  // of the 32-bit range.
  for (std::uint32_t n : {1u, 15u, 30u, 45u, 4294967295u - 15u})
    EXPECT_TRUE(waiting_line_is_info(n)) << n;
  for (std::uint32_t n : {2u, 14u, 16u, 29u, 4294967294u})
    EXPECT_FALSE(waiting_line_is_info(n)) << n;
  EXPECT_EQ(next_attempt(1), 2u);
  // The counter stays at its maximum instead of wrapping round to 0.
  EXPECT_EQ(next_attempt(4294967295u), 4294967295u);
}

}  // namespace
}  // namespace sim_bridge
