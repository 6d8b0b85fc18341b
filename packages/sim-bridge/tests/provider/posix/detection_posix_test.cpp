// Detection of a game's mapping that POSIX file ownership makes another user's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <platform/shared_memory.hpp>
#include <string>
#include <support/log.hpp>
#include <test_kit/process_filter.hpp>
#include <test_kit/shared_memory_publisher.hpp>
#include <thread>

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

// A process that another user runs under a game's image name is not this user's game: it neither
// shows as detected nor counts as running, while the same image of this user's own does.
TEST_F(RealGameDetection, AnotherUsersProcessIsNotThisUsersGame) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  struct Case {
    const char* image;
    uid_t uid;
    bool detected;
  };
  const Case cases[] = {{"ForzaHorizon6.exe", 65534, false},
                        {"LMU.exe", 65534, false},
                        {"ForzaHorizon6.exe", ::geteuid(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.image) + " of uid " + std::to_string(c.uid));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      if (::setresgid(c.uid, c.uid, c.uid) != 0 || ::setresuid(c.uid, c.uid, c.uid) != 0) {
        ::_exit(1);
      }
      ::close(ready[1]);  // the parent reads the end of the pipe: this process is the user's now
      ::execlp("sleep", c.image, "600", static_cast<char*>(nullptr));
      ::_exit(1);
    }
    ::close(ready[1]);
    char byte = 0;
    (void)::read(ready[0], &byte, 1);
    ::close(ready[0]);
    test_kit::OnlyProcessLister lister(static_cast<std::uint32_t>(pid));
    // exec gives the process its argv[0]; until then /proc shows the test's own.
    bool named = false;
    std::optional<bool> other;
    for (int i = 0; i < 500 && !named; ++i) {
      auto entries = lister.snapshot();
      ASSERT_TRUE(entries.has_value());
      for (const auto& e : *entries) {
        if (e.image_name == c.image) {
          named = true;
          other = e.other_user;
        }
      }
      if (!named) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(named);
    EXPECT_EQ(*other, !c.detected);
    auto found = detect_running_sims_now({&lister, [](std::string_view) { return true; }});
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->size(), c.detected ? 1u : 0u);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

}  // namespace
}  // namespace sim_bridge
