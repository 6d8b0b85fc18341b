// The bridge's provider connecting the adapter while the kit's game streams, and the queries
// answering through the adapter's shared handle.
#include <gtest/gtest.h>

#include "fh6_test_support.hpp"
#include "sim_bridge/adapters/forza_horizon_6/fh6_adapter.hpp"
#include "sim_bridge/provider/provider.hpp"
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
  EXPECT_TRUE(status->connected);
  auto adapter = provider.active_adapter();
  ASSERT_TRUE(adapter);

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

}  // namespace
