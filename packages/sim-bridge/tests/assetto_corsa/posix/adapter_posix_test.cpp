// Pages as POSIX files: one cut short under the adapter (Windows sections cannot shrink), and views
// counted through /proc/self/maps.
#include <unistd.h>

#include "ac_adapter_fixture.hpp"

namespace {

// Pages are files in a folder other programs can write to: one cut short under the adapter ends
// the connection with an error, never a SIGBUS.
TEST_F(AcAdapterTest, APageCutShortWhileConnectedIsADisconnectNotASigbus) {
  const auto names = kit::AcNames::with_prefix(prefix_);
  for (const std::string& page : {names.graphics, names.physics}) {
    SCOPED_TRACE(page);
    support::log::Capture log;
    start_game(script(), false);  // no update thread: nothing writes the pages after the cut
    make_adapter();
    ASSERT_TRUE(connect());
    game_->step();
    ASSERT_TRUE(test_kit::eventually([&] { return has_snapshot(); }));
    ASSERT_EQ(::truncate(platform::shared_memory_path(page)->c_str(), 0), 0);
    ASSERT_TRUE(test_kit::eventually([&] { return !adapter_->is_connected(); }));
    EXPECT_TRUE(log.contains(support::log::Level::Error, "sim_bridge::adapters::assetto_corsa",
                             "AC shared memory was cut short while connected; disconnecting"));
    EXPECT_FALSE(rt_.await(adapter_->get_telemetry()));
    adapter_.reset();
    game_.reset();
  }
}

TEST_F(AcAdapterTest, DisconnectEndsTheOnlyUpdateTaskAndReleasesThePages) {
  start_game(script());
  make_adapter();
  ASSERT_TRUE(connect());
  ASSERT_TRUE(connect());  // a second connect replaces the first task, never adds one
  EXPECT_EQ(physics_views(), 2);
  ASSERT_TRUE(rt_.await(adapter_->disconnect()));
  EXPECT_EQ(physics_views(), 1);
  EXPECT_FALSE(adapter_->is_connected());
  ASSERT_TRUE(connect());
  EXPECT_TRUE(test_kit::eventually([&] { return has_snapshot(); }));
}

}  // namespace
