// The bridge's provider connecting the adapter while the kit's game runs as another process, and
// the queries answering through the adapter's shared handle with names from the fake content.
#include <gtest/gtest.h>

#include "platform/shared_memory.hpp"
#include "sim_bridge/adapters/assetto_corsa/ac_adapter.hpp"
#include "sim_bridge/provider/provider.hpp"
#include "test_kit/assetto_corsa/ac_content.hpp"
#include "test_kit/assetto_corsa/ac_game.hpp"
#include "test_kit/runtime.hpp"
#include "test_kit/temp_dir.hpp"
#include "test_kit/wait.hpp"

namespace {

using namespace sim_bridge;
namespace kit = test_kit::ac;

// One shared-access query through the adapter's handle, as the bridge's commands ask.
template <class T, class Op>
BridgeResult<T> ask(test_kit::Runtime& rt, SharedAdapter adapter, Op op) {
  // T stands only in the return type and cannot be deduced, so callers name it and leave Op to the
  // compiler. The handle and op are passed as parameters to be copied into the coroutine frame,
  // where they last as long as the query.
  return rt.await([](SharedAdapter a, Op op) -> BridgeTask<T> {
    auto guard = co_await a.read();
    // The inner task is awaited while the guard is held; returning it unawaited would let it run
    // after read access had ended.
    co_return co_await op(*guard);
  }(std::move(adapter), op));
}

TEST(AcBridge, ProviderConnectsToTheGameInAnotherProcess) {
  const std::string prefix = test_kit::unique_name("pfAcBridge") + "_";
  test_kit::TempDir tmp("pf-ac-bridge");
  const auto content = kit::make_fake_steam_library(tmp.path());
  kit::AcScript script;
  script.names = kit::AcNames::with_prefix(prefix);
  script.session = kit::kSessionRace;
  script.lap_seconds = {30.0};
  // The pages belong to another process, so the adapter can reach them only by name, through the
  // prefix both sides get.
  auto sim = kit::AcSimProcess::start({script, "acs.exe", {}});
  ASSERT_TRUE(sim) << sim.error().text;

  AcAdapterOptions options;
  options.names = ac::AcPageNames::with_prefix(prefix);
  ac::AcDiscovery discovery;
  discovery.steam_root = content.steam_root;
  discovery.use_registry = false;
  options.discovery = discovery;
  options.setups_profile = content.profile;
  // Declared before the provider, so the provider and its adapter are destroyed while the runtime
  // still exists.
  test_kit::Runtime rt;
  SimProvider provider;
  provider.register_adapter(SharedAdapter::adopt(make_ac_adapter(options)));
  auto status = rt.await(provider.connect(Simulator::AssettoCorsa));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->connected);
  EXPECT_TRUE(status->warnings.empty());

  auto adapter = provider.active_adapter();
  ASSERT_TRUE(adapter);
  // The connection can be ready before the first sample. Waiting for a speed above 0 shows that
  // data really crosses from the other process.
  ASSERT_TRUE(test_kit::eventually([&] {
    auto f =
        ask<TelemetryFrame>(rt, *adapter, [](const SimAdapter& a) { return a.get_telemetry(); });
    return f && f->speedKph > 0;
  }));
  auto session =
      ask<SessionInfo>(rt, *adapter, [](const SimAdapter& a) { return a.get_session(); });
  ASSERT_TRUE(session);
  EXPECT_EQ(session->sessionType, SessionType::Race);
  // The script names no layout, so the track's own name is used and no layout id follows it.
  EXPECT_EQ(session->track.displayName, std::string(kit::kFakeTrackName) + " (AC)");
  auto player = ask<Driver>(rt, *adapter, [](const SimAdapter& a) { return a.get_player(); });
  ASSERT_TRUE(player);
  EXPECT_EQ(player->car.name, kit::kFakeCarName);
  // The game is asked to end and has to do so properly, so that a failure in the other process
  // fails this test too.
  ASSERT_TRUE(sim->quit());
}

}  // namespace
