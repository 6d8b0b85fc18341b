// The running instance's listener inside one process: it answers a later launch, and the
// application's shutdown does not wait for the listener's accept to time out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <pacefold/lib/single_instance.hpp>
#include <platform/local_pipe.hpp>
#include <shell/builder.hpp>
#include <shell/headless.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/test_env.hpp"

namespace pacefold {
namespace {

using namespace std::chrono_literals;

struct ListeningApp {
  ListeningApp() {
    options.key = "io.pacefold.listener-" + std::to_string(::getpid());
    options.folder = home.root() / "runtime";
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

  const auto deadline = std::chrono::steady_clock::now() + 10s;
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

}  // namespace
}  // namespace pacefold
