// The run loop: first turn (configured windows, setup hook, Ready), exit requests and their
// refusal, restart, and windows closing.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "shell/builder.hpp"
#include "shell/headless.hpp"
#include "test_helpers.hpp"

namespace shell {
namespace {

using namespace std::chrono_literals;

// Runs the loop on a thread of its own so that the test can act as the outside world.
class RunLoop : public ::testing::Test {
 protected:
  // Adds the shared engine to the test's own configuration and stores the app. It must come before
  // start, which reads app_ from the loop's thread.
  void build(Builder&& builder) {
    auto built = builder.engine(engine_).build();
    ASSERT_TRUE(built) << built.error();
    app_.emplace(std::move(*built));
  }
  // Starts the loop and, unless the first turn fails, waits until it reported Ready.
  void start(RunEventHandler handler, bool wait_ready = true) {
    // Shared with the handler on the loop's thread, because start returns while the loop goes on
    // running.
    auto ready = std::make_shared<std::promise<void>>();
    auto ready_future = ready->get_future();
    loop_ = std::async(std::launch::async, [this, handler, ready] {
      return app_->run([handler, ready](const AppHandle& app, RunEvent& event) {
        // Signalled before the test's handler runs, so a handler that exits on Ready cannot hold
        // up start. A promise can be set only once, so Ready must come a single time per run.
        if (event.kind() == RunEvent::Kind::Ready) ready->set_value();
        if (handler) handler(app, event);
      });
    });
    if (wait_ready) {
      ASSERT_EQ(ready_future.wait_for(10s), std::future_status::ready);
    }
  }
  // Waits for the loop to end and hands over its exit code or error. The future can be read only
  // once, so a test calls this once, as its last step with the loop.
  std::expected<int, std::string> finish() {
    EXPECT_EQ(loop_.wait_for(10s), std::future_status::ready);
    return loop_.get();
  }
  // Runs fn on the loop's thread and waits for it.
  void on_loop(std::function<void()> fn) {
    // Set after fn has returned, so whatever fn changed on the loop's thread is visible to the
    // test once the wait succeeds.
    std::promise<void> done;
    ASSERT_TRUE(app_->handle().run_on_main_thread([&] {
      fn();
      done.set_value();
    }));
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  }
  std::shared_ptr<HeadlessEngine> engine_ = std::make_shared<HeadlessEngine>();
  std::optional<App> app_;
  // Declared after app_ and so destroyed first. The destructor of a future from std::async waits
  // for its thread, which keeps the app alive until the loop has ended.
  std::future<std::expected<int, std::string>> loop_;
};

TEST_F(RunLoop, FirstTurnCreatesWindowsThenRunsSetupThenReportsReady) {
  std::vector<std::string> log;
  build(std::move(Builder()
                      .window({.label = "main", .title = "Pacefold"})
                      .window({.label = "later", .create_at_startup = false})
                      .setup([&](const AppHandle& app) {
                        // Sees one window: "main" is created before the hook runs, and "later" is
                        // not to be created at startup.
                        log.push_back("setup sees " + std::to_string(app.window_labels().size()));
                        return std::expected<void, std::string>{};
                      })));
  start([&](const AppHandle& app, RunEvent& event) {
    if (event.kind() == RunEvent::Kind::Ready) {
      log.push_back("ready");
      app.exit(0);
    }
  });
  ASSERT_EQ(finish(), 0);
  // The log was written on the loop's thread. Reading it without a lock works because finish has
  // already waited for that thread.
  EXPECT_EQ(log, (std::vector<std::string>{"setup sees 1", "ready"}));
  EXPECT_EQ(engine_->open_windows(), std::vector<std::string>{"main"});
}

TEST_F(RunLoop, SetupFailureEndsRunWithItsText) {
  build(std::move(Builder().setup([](const AppHandle&) -> std::expected<void, std::string> {
    return std::unexpected("tray icon missing");
  })));
  // The first turn fails before Ready, so waiting for it would only run into the timeout. The
  // empty handler is skipped by the test in start.
  start({}, /*wait_ready=*/false);
  auto result = finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "tray icon missing");
}

// The application's exit policy in miniature: refuse unless a quit flag is set or it is a
// restart.
struct Policy {
  // Set by the test's thread while the loop's thread reads it. The list of requests needs no such
  // care, as the test reads it only after the loop has ended.
  std::atomic<bool> quit{false};
  std::vector<std::optional<int>> requests;
  void operator()(const AppHandle&, RunEvent& event) {
    if (event.kind() != RunEvent::Kind::ExitRequested) return;
    // Recorded before the decision, so refused requests are in the list as well.
    requests.push_back(event.exit_code());
    // Reading the flag also clears it, so one setting lets through one request and the next is
    // refused again.
    if (quit.exchange(false)) return;
    if (event.exit_code() != kRestartExitCode) event.prevent_exit();
  }
};

TEST_F(RunLoop, RefusedExitKeepsRunningUntilLetThrough) {
  build(std::move(Builder().window({.label = "main"})));
  // Held by pointer because the atomic makes Policy impossible to copy, while the handler is
  // copied on its way to the loop. It also lets the test set the flag later.
  auto policy = std::make_shared<Policy>();
  start([policy](const AppHandle& app, RunEvent& e) { (*policy)(app, e); });
  auto handle = app_->handle();
  on_loop([&] { handle.exit(1); });
  // Last window closing: an exit request without a code, refused as well.
  on_loop([&] { engine_->user_close("main"); });
  // An empty task gives anything the close has queued a turn on the loop before the checks.
  on_loop([] {});
  EXPECT_TRUE(engine_->open_windows().empty());
  // A timeout is the wanted result here: the loop is still running after two refusals and with no
  // window left.
  EXPECT_EQ(loop_.wait_for(20ms), std::future_status::timeout);
  policy->quit = true;
  on_loop([&] { handle.exit(0); });
  ASSERT_EQ(finish(), 0);
  // 1 is the refused exit, the empty value is the last window closing, and 0 is the request let
  // through by the flag.
  EXPECT_EQ(policy->requests, (std::vector<std::optional<int>>{1, std::nullopt, 0}));
  EXPECT_FALSE(app_->restart_requested());
}

TEST_F(RunLoop, RestartPassesThePolicy) {
  build(Builder());
  auto policy = std::make_shared<Policy>();
  start([policy](const AppHandle& app, RunEvent& e) { (*policy)(app, e); });
  // The quit flag is not set, so this gets through only because its request carries the restart
  // code, which the policy does not refuse.
  app_->handle().restart();
  ASSERT_EQ(finish(), kRestartExitCode);
  EXPECT_TRUE(app_->restart_requested());
}

TEST_F(RunLoop, CloseHandlerCanKeepTheWindow) {
  build(std::move(Builder().window({.label = "main"})));
  std::vector<std::string> events;
  start([](const AppHandle&, RunEvent& e) {
    // Refuses only requests without a code, so closing the last window does not end the loop but
    // the exit(0) at the end does.
    if (e.kind() == RunEvent::Kind::ExitRequested && !e.exit_code()) e.prevent_exit();
  });
  auto handle = app_->handle();
  on_loop([&] {
    auto main = handle.get_window("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(main->on_window_event([&](WindowEvent& e) {
      events.push_back(e.kind() == WindowEventKind::CloseRequested ? "close" : "other");
      // The name is added first, so the size is 1 during the first close request and only that one
      // is refused. At the second it is 2 and the window goes.
      if (e.kind() == WindowEventKind::CloseRequested && events.size() == 1) e.prevent_close();
    }));
  });
  on_loop([&] { engine_->user_close("main"); });
  EXPECT_EQ(engine_->open_windows(), std::vector<std::string>{"main"});
  on_loop([&] { engine_->user_close("main"); });
  EXPECT_TRUE(engine_->open_windows().empty());
  // One refused request, one that was let through, and then one further event from the window that
  // did close.
  EXPECT_EQ(events, (std::vector<std::string>{"close", "close", "other"}));
  EXPECT_FALSE(handle.get_window("main"));
  handle.exit(0);
  ASSERT_EQ(finish(), 0);
}

TEST(Windows, CreateLookUpAndOperate) {
  auto engine = std::make_shared<HeadlessEngine>();
  auto app = Builder().engine(engine).build();
  ASSERT_TRUE(app) << app.error();
  auto handle = app->handle();
  // Nothing runs the loop in this test. Creating and operating windows works on the built app
  // directly.
  auto viewer = handle.create_window({.label = "viewer-s1", .visible = false});
  ASSERT_TRUE(viewer) << viewer.error();
  EXPECT_EQ(viewer->is_visible(), false);
  ASSERT_TRUE(viewer->show());
  EXPECT_EQ(viewer->is_visible(), true);
  ASSERT_TRUE(viewer->set_focus());
  ASSERT_TRUE(viewer->unminimize());

  // The label is still in use, so a second window is refused and the first one stays usable.
  auto again = handle.create_window({.label = "viewer-s1"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "a window with label `viewer-s1` already exists");
  auto bad = handle.create_window({.label = "viewer-a b"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "Window labels must only include alphanumeric characters, `-`, `/`, `:` and `_`.");

  ASSERT_TRUE(viewer->destroy());
  EXPECT_FALSE(handle.get_window("viewer-s1"));
  // The test's window object outlives the window itself. Using it afterwards gives an error that
  // names the label.
  auto gone = viewer->show();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "window `viewer-s1` not found");
}

}  // namespace
}  // namespace shell
