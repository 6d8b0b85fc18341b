// Detection of a game's mapping that POSIX file ownership makes another user's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <platform/shared_memory.hpp>
#include <string>
#include <support/log.hpp>
#include <test_kit/shared_memory_publisher.hpp>

#include "fake_lister.hpp"
#include "real_game_detection.hpp"
#include "sim_bridge/provider/detection.hpp"

namespace sim_bridge {
namespace {

using testing::NamesLister;
using testing::RealGameDetection;

// A mapping under the game's name that belongs to another user is refused, and will stay refused
// however long one waits: the log says so instead of blaming a game still loading.
TEST_F(RealGameDetection, AnotherUsersGameMappingIsReportedAsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the mapping to another user";
  NamesLister lister({"LMU.exe"});
  test_kit::Publisher game_side;
  ASSERT_TRUE(game_side.add_mapping("LMU_Data", 4096).has_value());
  const std::string file = *platform::shared_memory_path("LMU_Data");
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);

  support::log::Capture log;
  Detection found = detect_running_sims_now({&lister, {}});
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_FALSE(found->front().api_available);
  EXPECT_TRUE(log.contains(support::log::Level::Info, "sim_bridge::provider::auto_detect",
                           "(api_available=false). LMU_Data shared memory refused: shared memory "
                           "\"LMU_Data\" is not available: owned by another user (uid 65534, "
                           "mode 0666)"));
  EXPECT_FALSE(log.contains(support::log::Level::Info, "sim_bridge", "may still be loading"));
}

}  // namespace
}  // namespace sim_bridge
