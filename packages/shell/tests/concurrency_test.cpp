// The handle is shared by every thread: commands, events, listeners and state at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shell/builder.hpp"
#include "shell/commands.hpp"
#include "shell/headless.hpp"
#include "test_helpers.hpp"

namespace shell {
namespace {

TEST(Concurrency, HandleIsUsableFromManyThreadsAtOnce) {
  struct Hits {
    std::atomic<int> n{0};
  };
  // The handler counts the call in managed state and emits one event with the new count, so each
  // call touches state, events and listeners together.
  CommandTable table;
  table.async("hit", [](Invoke& call) -> InvokeResult {
    auto hits = call.app.state<Hits>();
    if (!hits) return reject_text(hits.error());
    (void)call.app.emit("hit", Json(++hits->get().n));
    return Json(true);
  });
  auto engine = std::make_shared<HeadlessEngine>();
  auto app = Builder().engine(engine).manage<Hits>().invoke_handler(table.handler()).build();
  ASSERT_TRUE(app) << app.error();
  auto handle = app->handle();
  ASSERT_TRUE(handle.create_window({.label = "main"}));
  std::atomic<int> heard{0}, answered{0};
  constexpr int kThreads = 4, kCalls = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread registers its listener before its first call and removes it after its last, so
    // listeners come and go while other threads emit.
    threads.emplace_back([&] {
      auto id = handle.listen("hit", [&](const Event&) { ++heard; });
      for (int i = 0; i < kCalls; ++i) {
        if (testing::outcome(invoke_and_wait(handle, "main", "hit")) == "ok:true") ++answered;
        (void)handle.manage<std::string>("first");  // ignored after the first
        (void)handle.window_labels();
      }
      handle.unlisten(id);
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads with 50 calls each make 200 answers, 200 counted hits and 200 deliveries to the one
  // window.
  EXPECT_EQ(answered.load(), kThreads * kCalls);
  EXPECT_EQ(handle.state<Hits>()->get().n.load(), kThreads * kCalls);
  EXPECT_EQ(engine->delivered().size(), static_cast<std::size_t>(kThreads * kCalls));
  // How many listeners are registered at each emit depends on timing, so no exact total can be
  // expected.
  EXPECT_GT(heard.load(), 0);
}

}  // namespace
}  // namespace shell
