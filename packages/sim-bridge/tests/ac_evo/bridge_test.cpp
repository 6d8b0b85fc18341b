// The bridge's provider connecting the adapter while the kit's game runs, and the queries
// answering through the adapter's shared handle.
#include <gtest/gtest.h>

#include <thread>

#include "sim_bridge/adapters/ac_evo/acevo_adapter.hpp"
#include "sim_bridge/provider/provider.hpp"
#include "test_kit/ac_evo/acevo_game.hpp"
#include "test_kit/await.hpp"

namespace {

using namespace sim_bridge;

using test_kit::await;

TEST(AcEvoBridge, ProviderConnectsAndQueriesAnswerTheScriptedSession) {
  const std::string prefix = test_kit::unique_name("pfBridge") + "_";
  test_kit::acevo::AcEvoScript script;
  // The game's pages and the adapter's options further down get the same prefix, so both sides
  // meet on one set of shared memory names; with different prefixes the adapter would look for
  // pages this game does not write.
  script.names = test_kit::acevo::AcEvoNames::with_prefix(prefix);
  script.track = "Vallelunga";
  script.layout = "Club";
  // Session type code 1 is expected back as SessionType::Race.
  script.session_type = 1;
  auto game = test_kit::acevo::AcEvoGame::create(script);
  ASSERT_TRUE(game) << game.error().text;
  (*game)->start();

  AcEvoAdapterOptions options;
  options.names = AcEvoPageNames::with_prefix(prefix);
  SimProvider provider;
  provider.register_adapter(SharedAdapter::adopt(make_ac_evo_adapter(options)));
  auto status = await(provider.connect(Simulator::AssettoCorsaEvo));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->connected);
  EXPECT_EQ(status->quality, 1.0f);

  auto adapter = provider.active_adapter();
  ASSERT_TRUE(adapter);
  // The handle is a parameter because coroutine parameters are copied into the coroutine frame, so
  // it and the read guard stay alive until get_session has finished.
  auto session = await([](SharedAdapter a) -> BridgeTask<SessionInfo> {
    auto guard = co_await a.read();
    co_return co_await guard->get_session();
  }(*adapter));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->track.displayName, "Vallelunga - Club");
  EXPECT_EQ(session->sessionType, SessionType::Race);
  // The id joins the track name and the page's session key; the layout takes no part in it.
  EXPECT_EQ(session->sessionId, "acevo-Vallelunga-session-1");
  auto caps = await([](SharedAdapter a) -> asio::awaitable<Capabilities> {
    auto guard = co_await a.read();
    co_return guard->capabilities();
  }(*adapter));
  EXPECT_EQ(caps.adapterName, "Assetto Corsa EVO (native shared memory)");
}

}  // namespace
