// Pages as POSIX files: cut short under the adapter (Windows sections cannot shrink), and owned by
// another user.
#include <sys/stat.h>
#include <unistd.h>

#include "acevo_adapter_fixture.hpp"
#include "test_kit/forked.hpp"

namespace {

// Pages are someone else's files in a folder anyone can write to.
TEST_F(AcEvoAdapterTest, APageCutShortWhileConnectedEndsCaptureWithoutAFault) {
  support::log::Capture log;
  auto game = AcEvoGame::create(script_);  // no update thread: nothing writes the pages later
  ASSERT_TRUE(game) << game.error().text;
  (*game)->step();
  auto adapter = make();
  ASSERT_TRUE(await(adapter->connect()));
  const auto graphics = platform::shared_memory_path(script_.names.graphics);
  ASSERT_EQ(::truncate(graphics->c_str(), 0), 0);
  ASSERT_TRUE(eventually([&] { return !adapter->is_connected(); }));
  EXPECT_TRUE(log.contains(support::log::Level::Error, "sim_bridge::adapters::ac_evo",
                           "AC EVO shared memory was cut short while connected; ending capture"));
  EXPECT_TRUE(await(adapter->get_telemetry()));  // the last sample still answers
}

TEST_F(AcEvoAdapterTest, PagesOfAnotherUserAreUnavailable) {
  if (auto why = test_kit::other_user_unavailable()) GTEST_SKIP() << *why;
  test_kit::Forked other([&](const test_kit::Forked::Channel& ch) {
    if (!test_kit::become_other_user()) return 2;
    auto game = AcEvoGame::create(script_);
    if (!game) return 3;
    (*game)->step();
    for (const auto& name :
         {script_.names.physics, script_.names.graphics, script_.names.statics}) {
      if (::chmod(platform::shared_memory_path(name)->c_str(), 0666) != 0) return 4;
    }
    ch.notify();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(other.wait_ready());
  auto adapter = make();
  EXPECT_EQ(await(adapter->connect()).error(),
            BridgeError::not_connected("AC EVO shared memory is unavailable; enter a driving "
                                       "session and ensure the SDK is enabled"));
  EXPECT_FALSE(adapter->is_connected());
  other.kill();
  for (const auto& name : {script_.names.physics, script_.names.graphics, script_.names.statics}) {
    (void)platform::remove_shared_memory(name);
  }
}

}  // namespace
