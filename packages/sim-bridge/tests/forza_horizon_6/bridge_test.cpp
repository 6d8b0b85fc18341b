// The bridge's provider connecting the adapter while the kit's game streams, and the queries
// answering through the adapter's shared handle.
#include <gtest/gtest.h>

#include <atomic>

#include "../provider/fake_adapter.hpp"
#include "../provider/fake_lister.hpp"
#include "fh6_test_support.hpp"
#include "sim_bridge/adapters/forza_horizon_6/fh6_adapter.hpp"
#include "sim_bridge/provider/provider.hpp"
#include "support/time.hpp"
#include "test_kit/forza_horizon_6/fh6_game.hpp"

namespace {

using namespace sim_bridge;

TEST(Fh6Bridge, ProviderConnectsAndQueriesAnswerTheScriptedDrive) {
  const std::uint16_t port = fh6_test::free_udp_port();
  SimProvider provider;
  provider.register_adapter(make_shared_fh6_adapter(port));

  test_kit::fh6::Fh6Script script;
  script.event = false;
  script.rate_hz = 120;
  script.car_ordinal = 777;
  auto game = test_kit::fh6::Fh6Game::start(script, port);
  ASSERT_TRUE(game) << game.error().text;

  auto status = fh6_test::await(provider.connect(Simulator::ForzaHorizon6));
  ASSERT_TRUE(status) << status.error().message;
  auto adapter = provider.active_adapter();
  ASSERT_TRUE(adapter);
  // Connected once the game's first datagram is in.
  ASSERT_TRUE(fh6_test::eventually([&] {
    return fh6_test::await([](SharedAdapter a) -> BridgeTask<bool> {
             auto guard = co_await a.read();
             co_return guard->is_connected();
           }(*adapter))
        .value_or(false);
  }));

  auto session = [&]() -> BridgeResult<SessionInfo> {
    return fh6_test::await([](SharedAdapter a) -> BridgeTask<SessionInfo> {
      auto guard = co_await a.read();
      co_return co_await guard->get_session();
    }(*adapter));
  };
  ASSERT_TRUE(fh6_test::eventually([&] { return session().has_value(); }));
  EXPECT_EQ(session()->track.name, "Forza Horizon 6 Free Drive");
  EXPECT_EQ(session()->sessionType, SessionType::LonePractice);
  auto player = fh6_test::await([](SharedAdapter a) -> BridgeTask<Driver> {
    auto guard = co_await a.read();
    co_return co_await guard->get_player();
  }(*adapter));
  ASSERT_TRUE(player);
  EXPECT_EQ(player->car.name, "Forza car #777");
  EXPECT_EQ(fh6_test::await([](SharedAdapter a) -> asio::awaitable<std::optional<std::string>> {
              auto guard = co_await a.read();
              co_return guard->get_config("udp_port");
            }(*adapter)),
            std::to_string(port));
}

// FH6 running beside Le Mans Ultimate, whose interface comes up later. An FH6 that sends
// nothing (the user's own game idle, or a process of another user under its name), or that has
// fallen silent for half a minute, does not hold the bridge: the next pass connects Le Mans
// Ultimate. One that sends keeps its connection, as a connected adapter always has; and a port
// someone else holds is said on the status.
TEST(Fh6Bridge, AnFh6ThatSendsNothingYieldsToTheNextGameWithData) {
  const std::vector<Simulator> enabled = {Simulator::LeMansUltimate, Simulator::ForzaHorizon6};
  struct Case {
    const char* name;
    bool fh6_sends;
    bool goes_quiet;  // the game stops sending, and 30 s pass on the adapter's clock
    bool port_taken;
    Simulator second_pass;  // what the pass after Le Mans Ultimate's interface came up returns
    bool second_connected;
  };
  const Case cases[] = {
      {"FH6 idle", false, false, false, Simulator::LeMansUltimate, true},
      {"FH6 driving", true, false, false, Simulator::ForzaHorizon6, true},
      {"FH6 fallen silent", true, true, false, Simulator::LeMansUltimate, true},
      {"port held by another program", false, false, true, Simulator::LeMansUltimate, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = fh6_test::free_udp_port();
    std::optional<fh6_test::PortHolder> holder;
    if (c.port_taken) holder.emplace(port);
    auto lmu_up = std::make_shared<std::atomic<bool>>(false);
    sim_bridge::testing::NamesLister lister({"ForzaHorizon6.exe", "LMU.exe"});
    SimProvider provider(DetectionEnv{
        &lister, [lmu_up](std::string_view name) { return name == "LMU_Data" && lmu_up->load(); }});
    support::time::ManualSystemClock clock{support::time::from_unix_millis(1'700'000'000'000)};
    Fh6AdapterOptions options;
    options.udp_port = port;
    options.clock = &clock;
    provider.register_adapter(SharedAdapter::adopt(make_fh6_adapter(options)));
    provider.register_adapter(make_shared_adapter<sim_bridge::testing::FakeAdapter>(
        sim_bridge::testing::fake_script(Simulator::LeMansUltimate, "LMU")));
    std::unique_ptr<test_kit::fh6::Fh6Game> game;
    if (c.fh6_sends) {
      test_kit::fh6::Fh6Script script;
      script.event = false;
      auto started = test_kit::fh6::Fh6Game::start(script, port);
      ASSERT_TRUE(started) << started.error().text;
      game = std::move(*started);
    }

    auto first = fh6_test::await(provider.auto_connect(enabled));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->simulator, Simulator::ForzaHorizon6);
    EXPECT_TRUE(first->detected);
    if (c.port_taken) {
      EXPECT_FALSE(first->connected);
      const std::string p = std::to_string(port);
      EXPECT_NE(first->error.value_or("").find("port " + p + " is in use by another program"),
                std::string::npos)
          << first->error.value_or("");
    }
    if (c.fh6_sends) {
      // Connected once its first datagram is in.
      ASSERT_TRUE(fh6_test::eventually([&] {
        auto status = fh6_test::await(provider.auto_connect(enabled));
        return status && status->connected && status->simulator == Simulator::ForzaHorizon6;
      }));
    } else {
      EXPECT_FALSE(first->connected);
    }
    if (c.goes_quiet) {
      game->quit();
      clock.advance(std::chrono::seconds(29));
      auto still = fh6_test::await(provider.auto_connect(enabled));
      ASSERT_TRUE(still);
      EXPECT_TRUE(still->connected && still->simulator == Simulator::ForzaHorizon6);
      clock.advance(std::chrono::seconds(1));
    }

    lmu_up->store(true);
    auto second = fh6_test::await(provider.auto_connect(enabled));
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->simulator, c.second_pass);
    EXPECT_EQ(second->connected, c.second_connected);
  }
}

}  // namespace
