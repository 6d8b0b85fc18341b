/*
 * Drives two desktop services through a headless app: the local API, started and stopped by
 * start_local_api, and launch at login, switched by apply_autostart. ServicesApp registers fakes
 * in their place, so the checks read recorded calls, captured log lines or, in the last test, a
 * real autostart file in a temporary home. The LocalServerState factory notes the port it is given
 * and hands back a FakeApi, which writes its stop into the same list; that list therefore shows
 * the order of starts and stops.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <pacefold/lib/backend.hpp>
#include <pacefold/lib/services.hpp>
#include <pacefold/preferences/preferences.hpp>
#include <shell/builder.hpp>
#include <shell/headless.hpp>
#include <sstream>
#include <support/log.hpp>

#include "lib/test_env.hpp"

namespace pacefold {
namespace {

struct FakeApi final : LocalApiTask {
  explicit FakeApi(std::vector<std::string>* calls) : calls(calls) {}
  void stop() override { calls->push_back("stop"); }
  // Not owned: the list belongs to ServicesApp, whose destructor shuts the app down before its
  // members go.
  std::vector<std::string>* calls;
};

struct FailingLaunch final : LaunchAtLogin {
  std::expected<void, std::string> enable() override { return std::unexpected(std::string("no")); }
  std::expected<void, std::string> disable() override { return {}; }
};

struct ServicesApp {
  explicit ServicesApp(std::shared_ptr<LaunchAtLogin> launch = std::make_shared<FailingLaunch>())
      : launch_at_login(std::move(launch)) {
    shell::Builder b;
    b.engine(std::make_shared<shell::HeadlessEngine>());
    b.manage<LocalServerState>([this](const shell::AppHandle&, std::uint16_t port) {
      calls.push_back("start " + std::to_string(port));
      return std::make_unique<FakeApi>(&calls);
    });
    b.manage<DesktopServices>(DesktopServices{launch_at_login, nullptr, {}});
    app.emplace(std::move(*b.build()));
  }
  ~ServicesApp() { app->shutdown(); }
  // Built before the constructor body runs, so the app already sees the private folders when it is
  // built.
  test::TempHome home;
  std::shared_ptr<LaunchAtLogin> launch_at_login;
  std::vector<std::string> calls;
  std::optional<shell::App> app;
};

TEST(LocalApi, StartsOnceOnTheViewerPortAndStopsOnce) {
  ServicesApp s;
  support::log::Capture capture;
  ASSERT_TRUE(update_preference("viewerPort", 4999));
  start_local_api(s.app->handle(), true);
  start_local_api(s.app->handle(), true);
  start_local_api(s.app->handle(), false);
  start_local_api(s.app->handle(), false);
  // Four calls leave two entries: the repeated true finds the API running, and the repeated false
  // finds nothing to stop.
  EXPECT_EQ(s.calls, (std::vector<std::string>{"start 4999", "stop"}));
  EXPECT_TRUE(
      capture.contains(support::log::Level::Info, "pacefold_lib", "Local telemetry API disabled"));
}

TEST(LaunchAtLoginSetting, FailureIsOnlyLogged) {
  ServicesApp s;
  support::log::Capture capture;
  apply_autostart(s.app->handle(), true);
  apply_autostart(s.app->handle(), false);
  EXPECT_TRUE(capture.contains(support::log::Level::Warn, "pacefold_lib::preferences",
                               "Failed to enable autostart: no"));
  // One record in all: the failed enable is logged, while the disable succeeds without a word.
  EXPECT_EQ(capture.records().size(), 1u);
}

#ifndef _WIN32
// Without a display the program runs on the headless backend; the launch-at-login preference
// still reaches the system: the current user's XDG autostart entry.
TEST(LaunchAtLoginSetting, HeadlessProgramWritesAndRemovesTheAutostartEntry) {
  // The backend is chosen while the argument for ServicesApp is evaluated, before that object's
  // own home exists, so the display variables must be cleared here first.
  test::TempHome no_display;
  ASSERT_FALSE(display_present());
  ServicesApp s(select_backend({}, {}).launch_at_login);  // with a private config folder
  const auto entry = s.home.root() / "config" / "autostart" / "pacefold.desktop";
  support::log::Capture capture;
  apply_autostart(s.app->handle(), load_preferences().autostart);  // true by default
  ASSERT_TRUE(std::filesystem::is_regular_file(entry));
  std::ifstream in(entry);
  std::stringstream text;
  text << in.rdbuf();
  // The leading newline demands that the key starts a line; the trailing one below demands that
  // the flag ends its line.
  EXPECT_NE(text.str().find("\nExec="), std::string::npos) << text.str();
  EXPECT_NE(text.str().find(" --minimized\n"), std::string::npos) << text.str();
  apply_autostart(s.app->handle(), false);
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(capture.records().empty());
}
#endif

}  // namespace
}  // namespace pacefold
