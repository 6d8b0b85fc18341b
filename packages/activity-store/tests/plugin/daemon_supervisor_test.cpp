// The supervisor against the kit's stand-in daemon, found on PATH under the name ledgerd.
#include <gtest/gtest.h>

#include <fstream>
#include <platform/environment.hpp>
#include <platform/process.hpp>
#include <test_kit/fake_daemon/fake_ledgerd.hpp>
#include <test_kit/wait.hpp>
#include <thread>

#include "plugin_harness.hpp"

namespace activity_store::testing {
namespace {

using namespace std::chrono_literals;

std::uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
#ifdef _WIN32
    // Links need a privilege on Windows; a copy under the daemon's name does as well.
    fs::copy_file(test_kit::fake_ledgerd_program(), daemon());
#else
    fs::create_symlink(test_kit::fake_ledgerd_program(), daemon());
#endif
    const auto path = platform::environment_variable("PATH");
    sandbox_.set_env("PATH", bin().string() + platform::kPathListSeparator +
                                 (path ? *path : std::string("/usr/bin")));
    fs::create_directories(sandbox_.maker_folder());
  }
  void TearDown() override {
    app_.shutdown();
    // No daemon of this test outlives it.
    if (auto mine = lister_.snapshot()) {
      for (const auto& p : *mine) (void)platform::terminate_process(p.pid);
    }
  }
  fs::path bin() const { return sandbox_.root() / "bin"; }
  // ledgerd, with the program suffix of the system (".exe" on Windows).
  fs::path daemon() const {
    return bin() /
           fs::path("ledgerd").concat(test_kit::fake_ledgerd_program().extension().string());
  }
  fs::path log() const { return sandbox_.maker_folder() / "ledgerd.log"; }
  std::string status_text(bool running, std::optional<std::uint32_t> pid) const {
    return std::string("ok:{\"running\":") + (running ? "true" : "false") +
           ",\"pid\":" + (pid ? std::to_string(*pid) : "null") +
           ",\"executablePath\":" + support::json::to_json(daemon().string()) +
           ",\"logPath\":" + support::json::to_json(log().string()) + "}";
  }
  bool eventually_pid() const {
    return test_kit::eventually([&] { return daemon_pid().has_value(); });
  }
  // The daemon has taken its lock, as the supervisor judges "running".
  bool eventually_running() {
    return test_kit::eventually([&] { return app_.call("daemon_is_running") == "ok:true"; });
  }
  std::optional<std::uint32_t> daemon_pid() const {
    auto mine = lister_.snapshot();
    if (!mine || mine->empty()) return std::nullopt;
    return mine->front().pid;
  }

  Sandbox sandbox_;
  SandboxLister lister_{sandbox_.marker()};
  StoreApp app_{StoreApp::default_options(sandbox_, lister_)};
};

TEST_F(Supervisor, LockFileTestNeverCreatesOrKeepsALock) {
  EXPECT_EQ(app_.call("daemon_is_running"), "ok:false");
  EXPECT_FALSE(fs::exists(sandbox_.maker_folder() / "ledgerd.lock"));
  std::ofstream(sandbox_.maker_folder() / "ledgerd.lock") << "stale";
  EXPECT_EQ(app_.call("daemon_is_running"), "ok:false");
  EXPECT_FALSE(platform::file_is_locked(sandbox_.maker_folder() / "ledgerd.lock"));
  EXPECT_EQ(app_.call("daemon_get_status"), status_text(false, std::nullopt));
  auto held = platform::FileLock::acquire(sandbox_.maker_folder() / "ledgerd.lock");
  ASSERT_TRUE(held);
  EXPECT_EQ(app_.call("daemon_is_running"), "ok:true");
}

TEST_F(Supervisor, SpawnRunsOnceStatusFindsItStopEndsIt) {
  const std::string spawned = app_.call("daemon_spawn");
  ASSERT_TRUE(eventually_pid());
  const std::uint32_t pid = *daemon_pid();
  // Whether the daemon was up by the spawn's answer depends on how busy the machine is.
  EXPECT_TRUE(spawned == status_text(true, pid) || spawned == status_text(false, pid)) << spawned;
  ASSERT_TRUE(eventually_running());
  EXPECT_EQ(app_.call("daemon_get_status"), status_text(true, pid));
  // Already running: nothing new is started.
  EXPECT_EQ(app_.call("daemon_spawn"), status_text(true, pid));
  EXPECT_EQ(lister_.snapshot()->size(), 1u);
  std::ifstream in(log());
  std::string first_line;
  std::getline(in, first_line);
  EXPECT_EQ(first_line, "fake-ledgerd serving, pid " + std::to_string(pid));

  EXPECT_EQ(app_.call("daemon_stop"), "ok:null");
  EXPECT_EQ(app_.call("daemon_is_running"), "ok:false");
  EXPECT_FALSE(platform::process_alive(pid));  // gone, not left as a zombie
  EXPECT_FALSE(daemon_pid());
  EXPECT_EQ(app_.call("daemon_stop"), "ok:null");
}

TEST_F(Supervisor, LogIsRotatedAtTheBoundary) {
  const std::pair<std::uintmax_t, bool> cases[] = {{kDaemonLogRotateBytes - 1, false},
                                                   {kDaemonLogRotateBytes, true}};
  for (auto [size, rotated] : cases) {
    SCOPED_TRACE(size);
    {
      std::ofstream(log(), std::ios::trunc) << std::string(size, 'a');
      std::ofstream(fs::path(log()).concat(".1"), std::ios::trunc) << "older";
    }
    // A busy machine may start the daemon after the spawn's answer; the rotation came before.
    ASSERT_TRUE(app_.call("daemon_spawn").starts_with("ok:{\"running\":"));
    ASSERT_TRUE(eventually_running());
    ASSERT_EQ(app_.call("daemon_stop"), "ok:null");
    if (rotated) {
      EXPECT_EQ(size_of(fs::path(log()).concat(".1")), size);
      EXPECT_LT(size_of(log()), 1000u);
    } else {
      EXPECT_EQ(size_of(fs::path(log()).concat(".1")), 5u);
      EXPECT_GT(size_of(log()), size);
    }
  }
}

TEST_F(Supervisor, SlowDaemonIsReportedNotRunningWithItsPid) {
  sandbox_.set_env(std::string(test_kit::kFakeLedgerdLockDelayVar), "1500");
  const std::string spawned = app_.call("daemon_spawn");
  ASSERT_TRUE(eventually_pid());
  EXPECT_EQ(spawned, status_text(false, *daemon_pid()));
}

TEST_F(Supervisor, FailuresAreReportedNotHidden) {
  sandbox_.set_env("PATH", "/nonexistent");
  EXPECT_EQ(app_.call("daemon_spawn"), "err:Daemon executable not found");
  sandbox_.set_env("PATH", bin().string());

  // The lock is held by someone that is not listed as ledgerd: stop cannot end it.
  auto held = platform::FileLock::acquire(sandbox_.maker_folder() / "ledgerd.lock");
  ASSERT_TRUE(held);
  EXPECT_EQ(app_.call("daemon_stop"),
            "err:Failed to stop daemon: no process found for the running daemon");

  // A ledgerd process is ended but the lock stays held: the stop did not stop the daemon.
  sandbox_.set_env(std::string(test_kit::kFakeLedgerdDataDirVar),
                   (sandbox_.root() / "elsewhere").string());
  platform::SpawnOptions other;
  other.program = daemon();
  ASSERT_TRUE(platform::spawn_detached(other));
  ASSERT_TRUE(eventually_pid());
  EXPECT_EQ(app_.call("daemon_stop"),
            "err:Failed to stop daemon: the daemon still holds its lock file");
}

TEST(SupervisorCandidates, ReleaseSearchIsOwnFolderOnly) {
  DaemonSupervisorOptions options;
  options.development_candidates = false;
  const auto release = daemon_executable_candidates(options);
  ASSERT_EQ(release.size(), 2u);
  auto self = platform::current_executable();
  ASSERT_TRUE(self);
  EXPECT_EQ(release[0], self->parent_path() / "ledgerd.exe");
  EXPECT_EQ(release[1], self->parent_path() / "ledgerd");
  options.development_candidates = true;
#ifdef NDEBUG
  // A release build never looks in the development folders, even when asked.
  EXPECT_EQ(daemon_executable_candidates(options).size(), 2u);
#else
  EXPECT_GT(daemon_executable_candidates(options).size(), 2u);
#endif
}

}  // namespace
}  // namespace activity_store::testing
