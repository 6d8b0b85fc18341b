// The GTK engine under a private X server: a window built from a definition, a page served from
// the application's scheme calling a command and getting its answer, events reaching the page,
// navigation away from the application refused.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <shell/builder.hpp>
#include <shell/commands.hpp>
#include <shell/gtk/gtk_engine.hpp>
#include <shell/gtk/tray.hpp>
#include <thread>

#include "desktop_kit.hpp"

namespace shell::gtk {
namespace {

using namespace std::chrono_literals;
using testing::PrivateDisplay;
using testing::PrivateHome;

// The script sits in the head and runs before the body is parsed, so it may touch the status
// paragraph only later, from a promise callback.
constexpr std::string_view kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>t</title><script src="/app.js"></script></head>
<body><p id="status">waiting</p></body></html>)HTML";

// Asks for a status, reports what came back, waits for an event and reports it too, then tries
// to leave for another origin and reports where it is.
constexpr std::string_view kScript = R"JS(
const pf = window.__PACEFOLD__;
pf.listen("test-event", (e) => pf.invoke("report", { what: "event", value: e.payload }));
pf.invoke("ping", { n: 41 })
  .then((v) => { document.getElementById("status").textContent = "status: " + v;
                 return pf.invoke("report", { what: "ping", value: v }); })
  .then(() => pf.invoke("no_such_command").catch((e) => pf.invoke("report", { what: "reject", value: e })))
  .then(() => { location.href = "https://example.invalid/elsewhere";
                setTimeout(() => pf.invoke("report", { what: "stayed", value: location.href }), 500); });
)JS";

struct Fixture {
  static PrivateDisplay* display() {
    // A function-local static, so the X server is started once, by the first test that asks, and
    // shared by the tests in this file. A failed start is remembered as well, and each test then
    // skips on the null pointer.
    static std::optional<PrivateDisplay> shared = [] {
      std::string why;
      auto d = PrivateDisplay::start(&why);
      return d;
    }();
    return shared ? &*shared : nullptr;
  }
};

// Paths arrive with a leading slash, and nullopt means there is no such resource. It is a plain
// function so that its address can be put in the engine options.
std::optional<std::string> lookup(std::string_view path) {
  if (path == "/index.html") return std::string(kPage);
  if (path == "/app.js") return std::string(kScript);
  return std::nullopt;
}

WindowConfig main_window() {
  WindowConfig c;
  c.label = "main";
  // The watcher finds the window on the X server by this title, so the two strings must agree.
  c.title = "Pacefold";
  c.width = 760;
  c.height = 700;
  c.min_width = 620;
  c.min_height = 500;
  c.maximizable = false;
  c.centered = true;
  return c;
}

TEST(GtkEngineWindow, ShowsTheEmbeddedPageWhichCallsCommandsAndHearsEvents) {
  PrivateDisplay* display = Fixture::display();
  if (display == nullptr) GTEST_SKIP() << "no private X server (Xvfb) available";
  PrivateHome home;
  home.apply();
  ::setenv("DISPLAY", display->name().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  // Xvfb has no GPU: pages paint in software, where the screenshot sees them.
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);

  GtkEngineOptions options;
  options.lookup = &lookup;
  // The environment has to be complete by this point, because GTK reads it when it opens the
  // display. WAYLAND_DISPLAY is cleared so that a developer's Wayland session isn't chosen over
  // the private X server.
  auto engine = GtkEngine::create(options);
  if (!engine) GTEST_SKIP() << "GTK cannot open the display: " << engine.error();

  // Written by the "report" command and read by the watcher thread, hence the lock. Declared ahead
  // of the application, so it outlives the handler that refers to it.
  struct Reports {
    std::mutex m;
    std::map<std::string, std::string> values;
    std::condition_variable cv;
  } reports;

  CommandTable table;
  table.sync("ping", [](Invoke& call) -> InvokeResult {
    auto n = call.args().required<int>("n");
    if (!n) return reject_text(n.error());
    // The page sends 41, so the answer is "ok 42"; the added one shows that the number really went
    // through the command.
    return Json(std::string("ok ") + std::to_string(*n + 1));
  });
  table.sync("report", [&reports](Invoke& call) -> InvokeResult {
    auto what = call.args().required<std::string>("what");
    auto value = call.args().lookup("value");
    if (!what || !value) return reject_text("bad report");
    std::lock_guard lock(reports.m);
    // Stored as JSON text, which is why the strings expected below carry their own quotes.
    reports.values[*what] = support::json::to_json(**value);
    reports.cv.notify_all();
    return Json(nullptr);
  });

  auto app =
      Builder().window(main_window()).engine(*engine).invoke_handler(table.handler()).build();
  ASSERT_TRUE(app) << app.error();
  auto handle = app->handle();

  std::string failure;
  std::optional<testing::Geometry> geometry;
  bool event_heard = false;
  // run() occupies the test's thread until exit, so the waiting is done on a second one. Its
  // results go to plain variables, which is sound because they are read after join().
  std::thread watcher([&] {
    auto wait_for = [&](const std::string& key, std::chrono::seconds limit) {
      std::unique_lock lock(reports.m);
      // The predicate is tested before sleeping, so a report that came in earlier is not missed.
      return reports.cv.wait_for(lock, limit, [&] { return reports.values.contains(key); });
    };
    if (!wait_for("ping", 30s)) {
      // Recorded and asserted later: a fatal assertion here would leave the lambda before exit()
      // and run() would not return.
      failure = "the page's call never came back";
    } else {
      (void)handle.emit("test-event", Json(std::string("hello")));
      // The page registers its listener before it sends the ping, so by now the event has someone
      // to hear it.
      event_heard = wait_for("event", 10s);
      (void)wait_for("reject", 10s);
      (void)wait_for("stayed", 10s);
      // Measured before exit(), while the window is still on the screen.
      geometry = testing::window_geometry(display->name(), "Pacefold");
      auto shot = testing::artifact_dir() / "engine_main_window.png";
      testing::run({"import", "-display", display->name(), "-window", "root", shot.string()});
    }
    // Reached on both branches, since this is what ends run().
    handle.exit(0);
  });
  auto code = app->run();
  // Joined before any fatal assertion can leave the test: destroying a joinable thread calls
  // std::terminate.
  watcher.join();
  app->shutdown();

  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
  ASSERT_TRUE(failure.empty()) << failure;
  EXPECT_EQ(reports.values["ping"], "\"ok 42\"");
  EXPECT_TRUE(event_heard);
  EXPECT_EQ(reports.values["event"], "\"hello\"");
  EXPECT_NE(reports.values["reject"].find("no_such_command"), std::string::npos)
      << reports.values["reject"];
  // The page tried to leave and looked again 500 ms later. That this report arrives, and with the
  // old address, shows that the navigation was refused and the page kept running.
  EXPECT_EQ(reports.values["stayed"], "\"pacefold-app://localhost/index.html\"");
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->width, 760);
  EXPECT_EQ(geometry->height, 700);
}

TEST(GtkTray, BuildsTheIndicatorMenuAndRenamesItems) {
  PrivateDisplay* display = Fixture::display();
  if (display == nullptr) GTEST_SKIP() << "no private X server (Xvfb) available";
  PrivateHome home;
  home.apply();
  ::setenv("DISPLAY", display->name().c_str(), 1);
  if (!display_available()) GTEST_SKIP() << "GTK cannot open the display";
  TraySpec spec;
  spec.id = "main";
  // Four bytes a pixel: 32 * 32 * 4 = 4096, matching the width and height given below.
  spec.icon_rgba.assign(32 * 32 * 4, 0xff);
  spec.icon_width = 32;
  spec.icon_height = 32;
  spec.tooltip = "Pacefold";
  spec.menu = {{"show_window", "Show", true}, {"status", "Idle", false}};
  auto tray = Tray::create(spec);
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_TRUE((*tray)->set_item_text("status", "Recording"));
  // An id that is not in the menu is reported as false.
  EXPECT_FALSE((*tray)->set_item_text("nope", "x"));
  (*tray)->set_tooltip("Pacefold — Recording");

  // Ten bytes can't fill the 32 by 32 icon still declared, which needs 4096. Creation has to fail
  // here, as trusting the dimensions would read past the buffer.
  spec.icon_rgba.resize(10);
  EXPECT_FALSE(Tray::create(spec));
}

}  // namespace
}  // namespace shell::gtk
