/*
 * Tests when the application may end, what closing its windows does, and the fixed settings it is
 * built from. The exit rule is checked first as a pure function and then through run events, which
 * add the one-time quit flag and the stored preference. The window tests act as the user on a
 * headless engine and look at which windows remain. The last two tests build the application
 * context and compare it with literal values.
 */
#include <gtest/gtest.h>

#include <pacefold/lib/exit_policy.hpp>
#include <pacefold/lib/windows.hpp>
#include <pacefold/preferences/preferences.hpp>

#include "lib/headless_app.hpp"

namespace pacefold {
namespace {

using test::HeadlessApp;

// An empty code stands for an exit request that carries no exit code.
struct ExitCase {
  bool flag;
  const char* close_behavior;
  std::optional<int> code;
  bool exits;
};

TEST(ExitPolicy, DecisionTable) {
  // A set flag allows the exit whatever the other inputs are. Without it, exactly "tray" blocks
  // every listed code except the restart code. Any other text lets the exit through, including
  // "Tray" with a capital and the empty string.
  const std::vector<ExitCase> cases = {
      {true, "tray", std::nullopt, true},
      {true, "tray", 1, true},
      {false, "tray", std::nullopt, false},
      {false, "tray", 0, false},
      {false, "tray", 1, false},
      {false, "tray", shell::kRestartExitCode, true},
      {false, "Tray", std::nullopt, true},
      {false, "quit", 0, true},
      {false, "", 3, true},
  };
  for (const auto& c : cases) {
    // The -1 only marks a missing code in the failure message; the function itself receives the
    // empty optional.
    EXPECT_EQ(exit_allowed(c.flag, c.close_behavior, c.code), c.exits)
        << c.flag << " " << c.close_behavior << " " << c.code.value_or(-1);
  }
}

// Passes one exit request through the real event handler and reports whether the handler left it
// alone.
bool let_through(const shell::AppHandle& app, std::optional<int> code) {
  shell::RunEvent event(shell::RunEvent::Kind::ExitRequested, code);
  on_run_event(app, event);
  return !event.exit_prevented();
}

TEST(ExitPolicy, QuitFlagIsConsumedOnceAndPreferencesAreReadEachTime) {
  HeadlessApp app;
  EXPECT_FALSE(let_through(app.handle(), std::nullopt));
  // The flag covers a single request: the next one is allowed and clears it, and the one after
  // that is blocked again by the tray preference.
  app.handle().try_state<AppExitState>()->quit_requested = true;
  EXPECT_TRUE(let_through(app.handle(), 1));
  EXPECT_FALSE(let_through(app.handle(), 0)) << "the flag was consumed";
  app.home.write_prefs("{ not json");
  EXPECT_FALSE(let_through(app.handle(), 0)) << "a corrupt file reads as the default tray";
  // The change takes effect on the next request without rebuilding the application, and the update
  // succeeds even though the file before it was not valid JSON.
  ASSERT_TRUE(update_preference("closeBehavior", "quit"));
  EXPECT_TRUE(let_through(app.handle(), std::nullopt));
}

TEST(Windows, CloseToTrayAndBack) {
  HeadlessApp app;
  // HeadlessApp creates its main window without this handler, so the test attaches it.
  // recreate_main_window needs no such call, as the second close below shows.
  attach_main_window_handler(app.handle());
  app.engine->user_close("main");
  EXPECT_FALSE(app.handle().get_window("main")) << "destroyed to the tray";

  recreate_main_window(app.handle());
  ASSERT_TRUE(app.handle().get_window("main"));
  app.engine->user_close("main");
  EXPECT_FALSE(app.handle().get_window("main")) << "the rebuilt window has the rule too";

  // The window is gone afterwards with either preference, so the difference between the two is
  // checked on the event itself in CloseIsCancelledWithTray.
  ASSERT_TRUE(update_preference("closeBehavior", "quit"));
  recreate_main_window(app.handle());
  app.engine->user_close("main");
  EXPECT_FALSE(app.handle().get_window("main")) << "closes normally";
}

TEST(Windows, CloseIsCancelledWithTray) {
  HeadlessApp app;
  bool cancelled = false;
  (void)app.handle().get_window("main")->on_window_event([&](shell::WindowEvent& e) {
    // The handler is called directly here, so that close_prevented() can be read from the same
    // event straight after it. Other kinds of window event are ignored.
    if (e.kind() == shell::WindowEventKind::CloseRequested) {
      on_main_window_event(app.handle(), e);
      cancelled = e.close_prevented();
    }
  });
  app.engine->user_close("main");
  EXPECT_TRUE(cancelled);
}

TEST(Windows, ViewerAndDebugWindowsOpenOncePerLabel) {
  HeadlessApp app;
  // No session gives the plain label "viewer", while a session adds "-" and its id. An empty id is
  // still an id and gives "viewer-", a separate window. Asking again for an open label returns
  // that label and adds no second window.
  EXPECT_EQ(open_viewer_window(app.handle(), std::nullopt).value(), "viewer");
  EXPECT_EQ(open_viewer_window(app.handle(), "abc").value(), "viewer-abc");
  EXPECT_EQ(open_viewer_window(app.handle(), "abc").value(), "viewer-abc");
  EXPECT_EQ(open_viewer_window(app.handle(), std::string()).value(), "viewer-");
  EXPECT_EQ(open_live_debug(app.handle()).value(), "live-debug");
  EXPECT_EQ(open_live_debug(app.handle()).value(), "live-debug");
  auto labels = app.handle().window_labels();
  // Sorting makes the comparison independent of the order in which the labels are listed.
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels,
            (std::vector<std::string>{"live-debug", "main", "viewer", "viewer-", "viewer-abc"}));
  // A JSON null for sessionId is treated as no session, not as text, and so leads to "viewer".
  auto r = app.call("open_local_viewer", HeadlessApp::args(R"({"sessionId":null})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->as_string(), "viewer");
}

TEST(Windows, TrayIconDoubleClickToggles) {
  HeadlessApp app;
  // A single click changes nothing. Each double click switches state: the first removes the main
  // window and the second builds it again.
  on_tray_icon_event(app.handle(), TrayIconEventKind::Click);
  EXPECT_TRUE(app.handle().get_window("main"));
  on_tray_icon_event(app.handle(), TrayIconEventKind::DoubleClick);
  EXPECT_FALSE(app.handle().get_window("main"));
  on_tray_icon_event(app.handle(), TrayIconEventKind::DoubleClick);
  EXPECT_TRUE(app.handle().get_window("main"));
}

TEST(Windows, OnlyTheApplicationsOwnPagesMayBeShown) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"index.html", true},
      {"/index.html", true},
      {"pacefold-app://localhost/index.html", true},
      {"https://pacefold.io/", false},
      {"http://localhost:5298/", false},
      {"//evil.example/", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
  };
  // A leading slash is not enough to pass: "/index.html" is a path within the application, but
  // "//evil.example/" names another host and is refused.
  for (const auto& [url, allowed] : cases) EXPECT_EQ(is_app_page_url(url), allowed) << url;
}

TEST(AppContext, MainWindowAndCapability) {
  auto context = build_app_context_on_thread(assets::embedded_assets());
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->identifier, "io.pacefold");
  EXPECT_EQ(context->version, "0.2.43");
  ASSERT_EQ(context->windows.size(), 1u);
  const auto& main = context->windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.width, 760);
  EXPECT_EQ(main.height, 700);
  EXPECT_EQ(main.min_width, 620);
  EXPECT_EQ(main.min_height, 500);
  EXPECT_FALSE(main.maximizable);
  EXPECT_EQ(context->default_icon.size(), 4096u);
  ASSERT_EQ(context->capabilities.size(), 1u);
  // The capability covers local pages in the main window and in the viewers; "viewer-*" matches
  // the labels open_viewer_window makes for sessions. "live-debug" is not in the list, so that
  // window gets nothing from this capability.
  EXPECT_TRUE(context->capabilities[0].local_only);
  EXPECT_EQ(context->capabilities[0].windows,
            (std::vector<std::string>{"main", "viewer", "viewer-*"}));
}

// The plug-in settings and the package information the shell and the installers take.
TEST(AppContext, PluginSettingsAndPackageInformation) {
  auto context = build_app_context_on_thread(assets::embedded_assets());
  ASSERT_TRUE(context) << context.error();
  const std::string& endpoint = context->updater_endpoint;
  ASSERT_TRUE(endpoint.starts_with("https://")) << endpoint;
  const auto path = endpoint.find('/', std::string_view("https://").size());
  ASSERT_NE(path, std::string::npos) << endpoint;
  EXPECT_EQ(endpoint.substr(path),
            "/api/desktop/updater/pacefold"
            "?version={{current_version}}&target={{target}}&arch={{arch}}");
  EXPECT_EQ(context->updater_pubkey, "");
  EXPECT_EQ(context->deep_link_schemes, std::vector<std::string>{"pacefold"});
  EXPECT_TRUE(context->shell_open);
  EXPECT_EQ(context->shell_open_pattern, R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  EXPECT_EQ(
      context->package_icons,
      (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(context->package.name, "Pacefold");
  // The version is held here as three numbers and above as the text "0.2.43", so a version change
  // has to update both expectations.
  EXPECT_EQ(context->package.version, (SemanticVersion{0, 2, 43}));
  EXPECT_EQ(context->package.authors.size(), 1u);
  EXPECT_EQ(context->package.description,
            "Pacefold - Lightweight Telemetry Recorder for Sim Racing");
  EXPECT_EQ(context->package.package_name, "pacefold");
}

}  // namespace
}  // namespace pacefold
