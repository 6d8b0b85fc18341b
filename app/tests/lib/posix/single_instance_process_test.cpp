// POSIX only: the program started here is pointed at the test's folders through the XDG
// variables, and ended by SIGTERM; a Windows process takes its folders from the user's profile.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <platform/local_pipe.hpp>
#include <platform/process.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "lib/test_env.hpp"

namespace pacefold {
namespace {

using namespace std::chrono_literals;

std::filesystem::path pacefold_binary() {
  return std::filesystem::path(PF_BINARY_DIR) / "app/pacefold";
}

bool wait_for_text(const std::filesystem::path& file, std::string_view text,
                   std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (test::read_file(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(SingleInstanceProcess, SecondLaunchHandsOverItsLinkAndExitsZero) {
  if (!std::filesystem::exists(pacefold_binary())) GTEST_SKIP() << "pacefold not built";
  test::TempHome home;
  ::setenv("NO_COLOR", "1", 1);
  ::setenv("PACEFOLD_LOG", "info", 1);
  // A first run without launch at login or a recorder in the way of the test's time.
  home.write_prefs(
      R"({"closeBehavior":"tray","autoUpload":false,"autostart":false,"viewerPort":4061})");
  const auto first_log = home.root() / "first.log";
  platform::SpawnOptions first;
  first.program = pacefold_binary();
  first.output_file = first_log;
  auto running = platform::ChildProcess::spawn(first);
  ASSERT_TRUE(running) << running.error().text;
  ASSERT_TRUE(wait_for_text(first_log, "Pacefold setup complete", 60s))
      << test::read_file(first_log);

  const auto second_log = home.root() / "second.log";
  platform::SpawnOptions second;
  second.program = pacefold_binary();
  second.args = {"pacefold://auth/callback?cdToken=s3cret"};
  second.output_file = second_log;
  auto handed = platform::ChildProcess::spawn(second);
  ASSERT_TRUE(handed) << handed.error().text;
  auto status = handed->wait(10s);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(*status, 0);
  const std::string second_out = test::read_file(second_log);
  EXPECT_NE(second_out.find("Starting Pacefold recorder..."), std::string::npos) << second_out;
  EXPECT_EQ(second_out.find("Pacefold setup complete"), std::string::npos) << second_out;

  ASSERT_TRUE(wait_for_text(first_log, "Deep link found in argv: pacefold://auth/callback", 10s))
      << test::read_file(first_log);
  EXPECT_EQ(test::read_file(first_log).find("s3cret"), std::string::npos);

  ASSERT_EQ(::kill(static_cast<pid_t>(running->pid()), SIGTERM), 0);
  auto ended = running->wait(10s);
  ASSERT_TRUE(ended) << ended.error().text;
  EXPECT_EQ(*ended, 0) << test::read_file(first_log);
}

// A second launch whose running instance never answers can still be ended with SIGTERM while it
// waits (the launch holds the signal back until its own handler is in place).
TEST(SingleInstanceProcess, SigtermEndsALaunchWaitingOnASilentInstance) {
  if (!std::filesystem::exists(pacefold_binary())) GTEST_SKIP() << "pacefold not built";
  test::TempHome home;
  platform::PipeOptions pipe;
  pipe.folder = home.root() / "runtime";
  auto silent = platform::PipeServer::listen("io.pacefold", pipe);
  ASSERT_TRUE(silent) << silent.error().text;
  platform::SpawnOptions second;
  second.program = pacefold_binary();
  second.output_file = home.root() / "second.log";
  auto launch = platform::ChildProcess::spawn(second);
  ASSERT_TRUE(launch) << launch.error().text;
  auto conn = silent->accept(30s);  // the launch is in its hand-over now
  ASSERT_TRUE(conn) << conn.error().text << test::read_file(home.root() / "second.log");
  ASSERT_EQ(::kill(static_cast<pid_t>(launch->pid()), SIGTERM), 0);
  auto status = launch->wait(10s);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(*status, 128 + SIGTERM);
}

}  // namespace
}  // namespace pacefold
