// A command that answers with JSON text, called from a real page: the page's promise settles
// with the value that text stands for, member order and all, without a parse on the native side.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <shell/builder.hpp>
#include <shell/commands.hpp>
#include <shell/gtk/gtk_engine.hpp>
#include <thread>

#include "desktop_kit.hpp"

namespace shell::gtk {
namespace {

using namespace std::chrono_literals;
using testing::PrivateDisplay;
using testing::PrivateHome;

constexpr std::string_view kAnswerPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><script src="/app.js"></script></head><body></body></html>)HTML";

// Reports the answer as the page sees it, stringified by the page itself.
constexpr std::string_view kAnswerScript = R"JS(
const pf = window.__PACEFOLD__;
pf.invoke("listing", {})
  .then((v) => pf.invoke("report", { text: JSON.stringify(v) }));
)JS";

std::optional<std::string> answer_lookup(std::string_view path) {
  if (path == "/index.html") return std::string(kAnswerPage);
  if (path == "/app.js") return std::string(kAnswerScript);
  return std::nullopt;
}

TEST(GtkTextAnswer, PageGetsTheValueOfTheText) {
  std::optional<PrivateDisplay> display = PrivateDisplay::start();
  if (!display) GTEST_SKIP() << "no private X server (Xvfb) available";
  PrivateHome home;
  home.apply();
  ::setenv("DISPLAY", display->name().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);

  GtkEngineOptions options;
  options.lookup = &answer_lookup;
  auto engine = GtkEngine::create(options);
  if (!engine) GTEST_SKIP() << "GTK cannot open the display: " << engine.error();

  std::mutex m;
  std::condition_variable cv;
  std::optional<std::string> reported;
  CommandTable table;
  table.task("listing", [](Invoke& call) {
    // 1e400 is beyond any value the native side holds: only unparsed text gets it to the page.
    call.responder.resolve_json_text(R"([{"b":1,"a":[true,null,"x\"y"]},2.5,1e400])");
  });
  table.sync("report", [&](Invoke& call) -> InvokeResult {
    auto text = call.args().required<std::string>("text");
    if (!text) return reject_text(text.error());
    std::lock_guard lock(m);
    reported = *text;
    cv.notify_all();
    return Json(nullptr);
  });
  WindowConfig window;
  window.label = "main";
  window.title = "Pacefold";
  auto app = Builder().window(window).engine(*engine).invoke_handler(table.handler()).build();
  ASSERT_TRUE(app) << app.error();
  auto handle = app->handle();
  std::thread watcher([&] {
    {
      std::unique_lock lock(m);
      cv.wait_for(lock, 30s, [&] { return reported.has_value(); });
    }
    handle.exit(0);
  });
  auto code = app->run();
  watcher.join();
  app->shutdown();
  ASSERT_TRUE(code) << code.error();
  ASSERT_TRUE(reported) << "the page's call never came back";
  EXPECT_EQ(*reported, R"([{"b":1,"a":[true,null,"x\"y"]},2.5,null])");
}

}  // namespace
}  // namespace shell::gtk
