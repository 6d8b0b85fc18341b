// The small helpers every test leans on: a wrong answer here would make other tests pass or fail
// for the wrong reason.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "test_kit/await.hpp"
#include "test_kit/fake_process.hpp"
#include "test_kit/process_filter.hpp"
#include "test_kit/realdata_check.hpp"
#include "test_kit/temp_dir.hpp"
#include "test_kit/wait.hpp"

namespace {

using namespace std::chrono_literals;

TEST(TempDir, IsNewPerObjectAndGoesWithAllItHolds) {
  std::filesystem::path kept;
  {
    test_kit::TempDir a("pf-kit");
    test_kit::TempDir b("pf-kit");
    ASSERT_NE(a.path(), b.path());
    EXPECT_TRUE(std::filesystem::is_empty(a.path()));
    EXPECT_NE(a.path().filename().string().find("pf-kit-" +
                                                std::to_string(platform::current_pid()) + "-"),
              std::string::npos);
    std::filesystem::create_directories(a.path() / "sub");
    std::ofstream(a.path() / "sub" / "f.txt") << "x";
    // A test that took write access away.
    std::filesystem::permissions(a.path(), std::filesystem::perms(0500));
    kept = a.path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(Eventually, TrueOnceTheConditionHoldsFalseAfterTheTimeout) {
  std::atomic<bool> flag{false};
  std::jthread setter([&] {
    std::this_thread::sleep_for(20ms);
    flag.store(true);
  });
  EXPECT_TRUE(test_kit::eventually([&] { return flag.load(); }));
  int asked = 0;
  EXPECT_FALSE(test_kit::eventually([&] { return ++asked < 0; }, 30ms, 5ms));
  EXPECT_GE(asked, 2);  // polled, and asked once more at the end
}

TEST(DrainsToClosed, TrueOnlyWhenTheChannelEndsClosed) {
  std::optional<support::Broadcast<int>> tx(std::in_place, 4);
  auto closed = tx->subscribe();
  tx->send(1);  // still held: taken before the end shows
  tx.reset();
  EXPECT_TRUE(test_kit::drains_to_closed(closed));

  support::Broadcast<int> open(4);
  auto silent = open.subscribe();
  EXPECT_FALSE(test_kit::drains_to_closed(silent, 10ms));  // a timeout is not the end
  auto behind = open.subscribe();
  for (int i = 0; i < 8; ++i) open.send(i);
  EXPECT_FALSE(test_kit::drains_to_closed(behind, 10ms));  // nor is lost data
}

TEST(Await, GivesTheCoroutinesResult) {
  auto task = []() -> asio::awaitable<int> { co_return 42; };
  EXPECT_EQ(test_kit::await(task()), 42);
}

TEST(OnlyProcessLister, ShowsTheOneProcessAmongOthersOfTheSameName) {
  auto mine = test_kit::FakeProcess::start("KitGame.exe");
  auto other = test_kit::FakeProcess::start("KitGame.exe");
  ASSERT_TRUE(mine) << mine.error().text;
  ASSERT_TRUE(other) << other.error().text;
  const test_kit::OnlyProcessLister lister(mine->pid());
  // /proc may need a moment before it shows the final argv[0].
  ASSERT_TRUE(test_kit::eventually([&] {
    auto seen = lister.snapshot();
    return seen && seen->size() == 1 && seen->front().image_name == "KitGame.exe";
  }));
  auto seen = lister.snapshot();
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ(seen->front().pid, mine->pid());
  ASSERT_TRUE(mine->stop());
  EXPECT_TRUE(test_kit::eventually([&] {
    auto after = lister.snapshot();
    return after && after->empty();
  }));
}

// The processes started while the test's environment holds its mark are shown (with any they
// start in turn, such as a console host), never the test itself nor to another mark's lister.
TEST(MarkedProcessLister, ShowsTheProcessesStartedUnderTheMark) {
  const std::string mark = "PF_KIT_LISTER_MARK";
  const std::string value = "kit" + std::to_string(platform::current_pid());
  platform::set_environment_variable(mark, value);
  auto first = test_kit::FakeProcess::start("KitGame.exe");
  auto second = test_kit::FakeProcess::start("KitOther.exe");
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(second) << second.error().text;
  const test_kit::MarkedProcessLister lister(mark, value);
  const test_kit::MarkedProcessLister stranger(mark, value + "x");
  const auto pids = [](const test_kit::MarkedProcessLister& l) {
    std::set<std::uint32_t> out;
    if (auto seen = l.snapshot()) {
      for (const auto& e : *seen) out.insert(e.pid);
    }
    return out;
  };
  EXPECT_TRUE(test_kit::eventually([&] {
    const auto seen = pids(lister);
    return seen.contains(first->pid()) && seen.contains(second->pid());
  })) << ::testing::PrintToString(pids(lister));
  EXPECT_FALSE(pids(lister).contains(platform::current_pid()));
  EXPECT_TRUE(pids(stranger).empty());
  const std::uint32_t gone = first->pid();
  ASSERT_TRUE(first->stop());
  EXPECT_TRUE(test_kit::eventually([&] {
    const auto seen = pids(lister);
    return !seen.contains(gone) && seen.contains(second->pid());
  }));
  platform::remove_environment_variable(mark);
}

// A checkout without the real files names what is missing: the first folder that is not there,
// else the file.
TEST(RealData, TheMissingFolderIsNamed) {
  test_kit::TempDir dir;
  const auto root = dir.path();
  std::ofstream(root / "here.bin") << "x";
  struct Case {
    std::filesystem::path path;
    std::optional<std::filesystem::path> named;
  };
  const std::vector<Case> cases = {
      {root / "here.bin", std::nullopt},
      {root / "gone.bin", root / "gone.bin"},
      {root / "shared" / "realdata" / "motec", root / "shared"},
      {root / "shared" / "realdata" / "iracing" / "map.bin", root / "shared"},
  };
  for (const auto& c : cases) {
    const auto missing = test_kit::missing_realdata(c.path);
    ASSERT_EQ(missing.has_value(), c.named.has_value()) << c.path;
    if (!missing) continue;
    EXPECT_EQ(*missing, "the real files are not here: " + c.named->string() +
                            " is missing (clone beside a shared/realdata folder to run this test)");
  }
}

}  // namespace
