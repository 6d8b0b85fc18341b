/*
 * Checks the tray and the start-up hook on a headless app. The tray's texts and menu are first
 * compared as plain data; then TrayFixture runs the status task on a clock the test moves by hand
 * and counts the recorder-status-changed events it sends. The last group calls run_app_setup and
 * reads the result from the windows, the tray and the order of captured log lines. HeadlessTray
 * stands in for the system tray and can be clicked or told to fail.
 */
#include <gtest/gtest.h>

#include <pacefold/lib/setup.hpp>
#include <pacefold/lib/tray.hpp>
#include <pacefold/preferences/preferences.hpp>
#include <support/log.hpp>
#include <test_kit/wait.hpp>
#include <thread>

#include "lib/headless_app.hpp"

namespace pacefold {
namespace {

using namespace std::chrono_literals;
using test::HeadlessApp;

// Builds a Recording status; an absent track or car is passed as nullopt to reach the fallback
// texts.
RecorderStatus recording(std::optional<std::string> track, std::optional<std::string> car,
                         int lap) {
  RecorderStatus s;
  s.state = RecordingState::Recording;
  s.trackName = std::move(track);
  s.carName = std::move(car);
  s.currentLap = lap;
  return s;
}

TEST(Tray, TextsPerState) {
  auto of = [](RecordingState state) {
    RecorderStatus s;
    s.state = state;
    return tray_texts(s);
  };
  // The first text is the tooltip, the second the status line in the menu. The tooltip names
  // track, car and lap; the status line leaves the car out, which decides below whether a change
  // is reported.
  EXPECT_EQ(of(RecordingState::Idle), (TrayTexts{"Pacefold — Idle", "Status: Idle"}));
  EXPECT_EQ(of(RecordingState::Connecting),
            (TrayTexts{"Pacefold — Connecting...", "Status: Connecting..."}));
  EXPECT_EQ(of(RecordingState::WaitingForSession),
            (TrayTexts{"Pacefold — Waiting for session", "Status: Waiting for session"}));
  EXPECT_EQ(of(RecordingState::Error), (TrayTexts{"Pacefold — Error", "Status: Error"}));
  EXPECT_EQ(tray_texts(recording("Spa", "GT3", 4)),
            (TrayTexts{"Pacefold — Recording: Spa GT3 (Lap 4)", "Status: Recording ▶ Spa L4"}));
  // A missing track reads "Unknown" but a missing car is empty, which leaves two spaces before
  // "(Lap 2)".
  EXPECT_EQ(
      tray_texts(recording(std::nullopt, std::nullopt, 2)),
      (TrayTexts{"Pacefold — Recording: Unknown  (Lap 2)", "Status: Recording ▶ Unknown L2"}));
}

TEST(Tray, MenuModel) {
  auto items = tray_menu_items();
  ASSERT_EQ(items.size(), 6u);
  const std::string sep = "────────────";
  EXPECT_EQ(items[0], (TrayMenuItem{"show_window", "Show Window", true}));
  EXPECT_EQ(items[1], (TrayMenuItem{"open_viewer", "Open Viewer", true}));
  // Separators are ordinary disabled items with a line of dashes as text, so they count among the
  // six and need ids of their own.
  EXPECT_EQ(items[2], (TrayMenuItem{"sep1", sep, false}));
  EXPECT_EQ(items[3], (TrayMenuItem{"status", "Status: Idle", false}));
  EXPECT_EQ(items[4], (TrayMenuItem{"sep2", sep, false}));
  EXPECT_EQ(items[5], (TrayMenuItem{"quit", "Quit Pacefold", true}));
}

// Waits (real time) until the condition holds.
using test_kit::eventually;

struct TrayFixture : ::testing::Test {
  HeadlessApp app;
  std::shared_ptr<HeadlessTray> tray = std::make_shared<HeadlessTray>();
  // Atomic because the tests read it while the status task may be sending an event; the payload
  // list is guarded by the mutex instead.
  std::atomic<int> changes{0};
  std::mutex m;
  std::vector<std::string> payloads;

  void SetUp() override {
    app.handle().listen("recorder-status-changed", [this](const shell::Event& e) {
      std::lock_guard lock(m);
      payloads.push_back(support::json::to_json(e.payload));
      // Raised after the payload is stored, so a test that sees the new count also finds its
      // payload.
      ++changes;
    });
    ASSERT_TRUE(create_tray(app.handle(), *tray, std::vector<std::uint8_t>(4096)));
    spawn_tray_status_task(app.handle(), 2s);
    // The task must already be asleep on the test clock before the first tick; time moved earlier
    // would not count towards its 2 s wait.
    ASSERT_TRUE(eventually([&] { return app.clock->waiting() >= 1; }));
  }
  // One 2 s step of the task, waiting until it sleeps again.
  void tick() {
    app.clock->advance(2s);
    // A short real pause lets the woken task do its work; the wait that follows makes sure it
    // sleeps again, so the next advance is not lost.
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(eventually([&] { return app.clock->waiting() >= 1; }));
  }
  // Call it only once RecorderState is managed. The write lock is tried rather than waited for, so
  // a status held elsewhere fails the test instead of blocking it.
  void set_status(RecorderStatus s) {
    auto state = app.handle().try_state<RecorderState>();
    auto guard = state->status.try_write();
    ASSERT_TRUE(guard);
    **guard = std::move(s);
  }
  void flush_main_thread() {
    // The headless loop is not running: run queued main-thread work by hand.
    app.handle().run_on_main_thread([] {});
  }
};

TEST_F(TrayFixture, StatusTaskFollowsTheStatusLineOnly) {
  tick();
  EXPECT_EQ(changes.load(), 0) << "no RecorderState yet: nothing changes";
  app.handle().manage<RecorderState>();
  tick();
  // The first status the task sees counts as a change, even though it is the default one.
  ASSERT_TRUE(eventually([&] { return changes.load() == 1; }));
  tick();
  EXPECT_EQ(changes.load(), 1) << "same status, no event";

  set_status(recording("Spa", "GT3", 1));
  tick();
  ASSERT_TRUE(eventually([&] { return changes.load() == 2; }));
  // GT3 to LMP2 changes the tooltip, but the status line stays "Status: Recording ▶ Spa L1", so no
  // event follows. The next step moves the lap to 2, which alters that line and sends one.
  set_status(recording("Spa", "LMP2", 1));
  tick();
  EXPECT_EQ(changes.load(), 2) << "a car change alone is not shown";
  set_status(recording("Spa", "LMP2", 2));
  tick();
  ASSERT_TRUE(eventually([&] { return changes.load() == 3; }));
  std::lock_guard lock(m);
  EXPECT_NE(payloads.back().find("\"currentLap\":2"), std::string::npos) << payloads.back();
}

TEST_F(TrayFixture, MenuActions) {
  EXPECT_EQ(tray->tooltip("main"), "Pacefold — Idle");
  tray->click("main", "open_viewer");
  EXPECT_TRUE(app.handle().get_window("viewer"));
  tray->click("main", "status");  // disabled: nothing
  // The main window is destroyed first, so show_window has to create it again rather than just
  // reveal it.
  ASSERT_TRUE(app.handle().get_window("main")->destroy());
  tray->click("main", "show_window");
  EXPECT_TRUE(app.handle().get_window("main"));
  tray->click("main", "quit");
  // Quitting is observed through the flag it sets in AppExitState.
  EXPECT_TRUE(app.handle().try_state<AppExitState>()->quit_requested.load());
}

struct SetupCase {
  std::vector<std::string> args;
  // Whether the main window still exists once the setup has run.
  bool main_after;
};

TEST(SetupHook, NormalAndTrayOnlyStarts) {
  // Just the exact argument "--minimized" gives a tray-only start; a value after it or other
  // letter case leaves the window open.
  const std::vector<SetupCase> cases = {
      {{"pacefold"}, true},
      {{"pacefold", "--minimized"}, false},
      {{"pacefold", "--minimized=1"}, true},
      {{"pacefold", "--MINIMIZED"}, true},
  };
  for (const auto& c : cases) {
    // A fresh app for each case, since the setup may destroy the main window.
    HeadlessApp app(c.args);
    support::log::Capture capture;
    auto tray = std::make_shared<HeadlessTray>();
    SetupOptions options{
        .tray = tray, .tray_icon = std::vector<std::uint8_t>(4096), .start_recorder = false};
    ASSERT_TRUE(run_app_setup(app.handle(), options));
    // The window and the log line must agree: the line about the destroyed window appears exactly
    // when the window is gone. The tray is there either way, as it is the way back to the window.
    EXPECT_EQ(app.handle().get_window("main").has_value(), c.main_after) << c.args.back();
    EXPECT_TRUE(tray->has("main"));
    EXPECT_EQ(capture.contains(support::log::Level::Info, "pacefold_lib",
                               "Autostart: main window destroyed (headless tray mode)"),
              !c.main_after);
    EXPECT_TRUE(
        capture.contains(support::log::Level::Info, "pacefold_lib", "Pacefold setup complete"));
  }
}

TEST(SetupHook, TrayFailureStopsTheHook) {
  HeadlessApp app;
  support::log::Capture capture;
  auto tray = std::make_shared<HeadlessTray>();
  // The error text given here must come out of the hook unchanged, and none of the later steps may
  // leave a log line.
  tray->fail_next_create("no tray here");
  auto done = run_app_setup(app.handle(), {.tray = tray, .start_recorder = false});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "no tray here");
  EXPECT_FALSE(capture.contains(support::log::Level::Info, "pacefold_lib", "System tray created"));
  EXPECT_FALSE(
      capture.contains(support::log::Level::Info, "pacefold_lib", "Pacefold setup complete"));
  EXPECT_FALSE(capture.contains(support::log::Level::Info, "pacefold_lib", "Sync manager started"));
}

// The tray and the window come first; the background work starts after the setup is logged.
TEST(SetupHook, SyncWorkerStartsAfterTheTrayAndTheSetupLine) {
  HeadlessApp app;
  support::log::Capture capture;
  auto tray = std::make_shared<HeadlessTray>();
  ASSERT_TRUE(run_app_setup(app.handle(), {.tray = tray, .start_recorder = false}));
  std::vector<std::string> order;
  for (const auto& r : capture.records()) {
    for (const char* line :
         {"System tray created", "Pacefold setup complete", "Sync manager started"}) {
      // Other records are skipped, so lines in between do not matter; a repeated or missing line
      // would still change the list and fail the comparison.
      if (r.message == line) order.push_back(line);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"System tray created", "Pacefold setup complete",
                                             "Sync manager started"}));
}

}  // namespace
}  // namespace pacefold
