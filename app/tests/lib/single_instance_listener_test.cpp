// The running instance's listener inside one process: it answers a later launch, and the
// application's shutdown does not wait for the listener's accept to time out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <pacefold/lib/single_instance.hpp>
#include <platform/local_pipe.hpp>
#include <platform/process.hpp>
#include <shell/builder.hpp>
#include <shell/headless.hpp>
#include <string>
#include <string_view>
#include <support/log.hpp>
#include <thread>
#include <vector>

#include "lib/test_env.hpp"
#include "test_kit/wait.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h first: the tool-help header needs its types.
#include <tlhelp32.h>
#endif

namespace pacefold {
namespace {

using namespace std::chrono_literals;

struct ListeningApp {
  explicit ListeningApp(std::chrono::milliseconds client_timeout = 2s) {
    options.key = "io.pacefold.listener-" + std::to_string(platform::current_pid());
    options.folder = home.root() / "runtime";
    options.client_timeout = client_timeout;
    shell::Builder b;
    b.plugin(single_instance_plugin([this](const shell::AppHandle&, const std::vector<std::string>&,
                                           const std::string&) { ++launches; },
                                    options));
    b.engine(engine);
    b.runtime({.threads = 1});
    auto built = b.build();
    EXPECT_TRUE(built) << built.error();
    if (built) app.emplace(std::move(*built));
  }

  platform::PipeOptions pipe_options() const {
    platform::PipeOptions o;
    o.folder = options.folder;
    return o;
  }

  test::TempHome home;
  SingleInstanceOptions options;
  std::shared_ptr<shell::HeadlessEngine> engine = std::make_shared<shell::HeadlessEngine>();
  std::atomic<int> launches{0};  // later launches that reached the callback on the loop
  std::optional<shell::App> app;
};

TEST(SingleInstanceListener, AnswersALaterLaunchThenShutsDownAtOnce) {
  ListeningApp running;
  ASSERT_TRUE(running.app);

  std::thread loop([&] { running.engine->run(); });
  // As a second launch hands over: one frame of arguments, one receipt back.
  for (int round = 0; round < 2; ++round) {
    auto conn = platform::connect_pipe(running.options.key, running.pipe_options());
    ASSERT_TRUE(conn) << conn.error().text;
    ASSERT_TRUE(conn->write_frame(std::string_view(R"({"args":["pacefold"],"cwd":"/"})")));
    auto receipt = conn->read_frame(64);
    ASSERT_TRUE(receipt) << receipt.error().text;
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(receipt->data()), receipt->size()),
              "ok");
  }

  const auto deadline = std::chrono::steady_clock::now() + test_kit::kPatience;
  while (running.launches.load() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  running.engine->quit();
  loop.join();
  EXPECT_EQ(running.launches.load(), 2);

  // The listener waits for clients in long stretches; shutdown must wake it, not outwait it.
  const auto t0 = std::chrono::steady_clock::now();
  running.app->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(platform::connect_pipe(running.options.key, running.pipe_options()));
}

#ifndef _WIN32
// The listener sleeps until a client comes. When its socket file has been removed (a cleaned
// runtime folder), shutdown cannot wake it by connecting and must still end; a later launch
// then simply finds no running instance.
TEST(SingleInstanceListener, ShutsDownWhenItsSocketFileIsGone) {
  ListeningApp running;
  ASSERT_TRUE(running.app);
  std::size_t removed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(*running.options.folder)) {
    if (entry.is_socket()) removed += std::filesystem::remove(entry.path()) ? 1 : 0;
  }
  ASSERT_EQ(removed, 1u);
  running.app->shutdown();
  EXPECT_FALSE(platform::connect_pipe(running.options.key, running.pipe_options()));
}
#endif

// The threads of this process now.
std::size_t thread_count() {
#ifdef _WIN32
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  std::size_t count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more;
       more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ++count;
  }
  ::CloseHandle(snapshot);
  return count;
#else
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator{}));
#endif
}

// Clients that connect and say nothing hold at most a few threads, for a short while; a real
// launch that meets a full listener tries again and gets through.
TEST(SingleInstanceListener, SilentClientsHoldFewThreadsAndALaunchStillGetsThrough) {
  ListeningApp running(200ms);
  ASSERT_TRUE(running.app);
  std::thread loop([&] { running.engine->run(); });
  const std::size_t before = thread_count();

  std::vector<platform::PipeConnection> silent;
  for (int i = 0; i < 300; ++i) {
    auto conn = platform::connect_pipe(running.options.key, running.pipe_options());
    ASSERT_TRUE(conn) << i << ": " << conn.error().text;
    silent.push_back(std::move(*conn));
  }
  // Every client beyond the few being served is dropped at once.
  auto dropped = [&] {
    std::size_t n = 0;
    for (auto& c : silent) {
      auto r = c.read_frame(64, 0ms);
      if (!r && r.error().kind == platform::ErrorKind::closed) ++n;
    }
    return n;
  };
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (dropped() < silent.size() - kMaxHandOverConnections &&
         std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(dropped(), silent.size() - kMaxHandOverConnections);
  EXPECT_LE(thread_count(), before + kMaxHandOverConnections);

  SingleInstanceOptions launch = running.options;
  launch.answer_timeout = 20s;
  auto handed = hand_over_to_running_instance(launch, {"pacefold", "pacefold://x"}, "/");
  EXPECT_TRUE(handed) << handed.error();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (running.launches.load() < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(running.launches.load(), 1);
  running.engine->quit();
  loop.join();
  running.app->shutdown();
}

// A process that listens but never answers: the later launch gives up with a clear error.
TEST(SingleInstanceHandOver, NoAnswerEndsInAnErrorInsteadOfWaitingForEver) {
  test::TempHome home;
  SingleInstanceOptions options;
  options.key = "io.pacefold.silent-" + std::to_string(platform::current_pid());
  options.folder = home.root() / "runtime";
  options.answer_timeout = 300ms;
  platform::PipeOptions pipe;
  pipe.folder = options.folder;
  auto silent = platform::PipeServer::listen(options.key, pipe);
  ASSERT_TRUE(silent) << silent.error().text;
  auto handed = hand_over_to_running_instance(options, {"pacefold"}, "/");
  ASSERT_FALSE(handed);
  EXPECT_NE(handed.error().find("no answer within 300 ms"), std::string::npos) << handed.error();
}

// A link larger than the running instance takes is refused by the later launch at once, with a
// message saying why, rather than after waiting for an answer that cannot come.
TEST(SingleInstanceHandOver, ALinkLargerThanTheFrameIsRefusedAtOnce) {
  test::TempHome home;
  SingleInstanceOptions options;
  options.key = "io.pacefold.large-" + std::to_string(platform::current_pid());
  options.folder = home.root() / "runtime";
  options.answer_timeout = 600s;  // a wait would end the test run, not the hand-over
  platform::PipeOptions pipe;
  pipe.folder = options.folder;
  auto silent = platform::PipeServer::listen(options.key, pipe);
  ASSERT_TRUE(silent) << silent.error().text;
  for (std::size_t size : {std::size_t{64} * 1024, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const std::string link = "pacefold://auth?code=" + std::string(size, 'a');
    auto handed = hand_over_to_running_instance(options, {"pacefold", link}, "/");
    ASSERT_FALSE(handed);
    EXPECT_TRUE(handed.error().starts_with("the link and arguments are too large to hand over"))
        << handed.error();
    EXPECT_NE(handed.error().find("at most 65536)"), std::string::npos) << handed.error();
  }
}

}  // namespace
}  // namespace pacefold
