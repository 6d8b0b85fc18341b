// A headless application with the application's managed states and command table, for tests
// that drive it without the event loop of run().
#pragma once

#include <functional>
#include <pacefold/lib/app_context.hpp>
#include <pacefold/lib/backend.hpp>
#include <pacefold/lib/commands.hpp>
#include <pacefold/lib/exit_policy.hpp>
#include <pacefold/lib/local_page_guard.hpp>
#include <pacefold/lib/services.hpp>
#include <pacefold/logs/app_log.hpp>
#include <shell/builder.hpp>
#include <shell/headless.hpp>

#include "lib/test_env.hpp"

namespace pacefold::test {

// Builds the application on a headless engine and a manual clock, and shuts it down with the
// object. Tests send commands through call() and play the user through engine.
struct HeadlessApp {
  // `extend` adds to the builder before it builds (plug-ins, permissions).
  explicit HeadlessApp(std::vector<std::string> args = {"pacefold"}, bool create_main = true,
                       CloudSettings cloud = {},
                       const std::function<void(shell::Builder&)>& extend = {}) {
    engine = std::make_shared<shell::HeadlessEngine>();
    clock = std::make_shared<shell::ManualClock>();
    shell::Builder b;
    b.args(std::move(args));
    b.manage<AppExitState>();
    b.manage<LocalServerState>();
    b.manage<AuthState>(std::move(cloud));
    b.manage<DesktopServices>(DesktopServices{});
    b.invoke_handler(app_invoke_handler());
    // The application gets the engine wrapped in the page guard, while the engine member keeps the
    // inner one for tests to drive.
    b.engine(guard_local_pages(engine));
    b.runtime({.threads = 2, .clock = clock});
    // Runs last before build(), when the application's own states and handler are already
    // registered.
    if (extend) extend(b);
    auto built = b.build();
    EXPECT_TRUE(built) << built.error();
    app.emplace(std::move(*built));
    if (create_main) {
      auto created = handle().create_window(main_window_config());
      EXPECT_TRUE(created) << created.error();
    }
  }
  ~HeadlessApp() {
    // Drops the log's handle first, so that logging does not use the application during or after
    // shutdown.
    clear_log_app_handle();
    app->shutdown();
  }

  shell::AppHandle handle() const { return app->handle(); }
  shell::InvokeResult call(std::string_view command, shell::InvokeBody body = shell::no_args(),
                           std::string_view window = "main") const {
    return shell::invoke_and_wait(handle(), window, command, std::move(body));
  }
  static shell::InvokeBody args(std::string_view json_text) {
    // The parse result is used unchecked, so the text must be valid JSON.
    return shell::InvokeBody(*support::json::parse(json_text));
  }

  // Declared first, so the temporary home exists before the application is built and is removed
  // after it is gone.
  TempHome home;
  std::shared_ptr<shell::HeadlessEngine> engine;
  std::shared_ptr<shell::ManualClock> clock;
  std::optional<shell::App> app;
};

// A success becomes "<ok: ...>", so a test expecting an error fails and shows the value it got.
inline std::string error_of(const shell::InvokeResult& r) {
  return r ? std::string("<ok: ") + support::json::to_json(*r) + ">"
           : shell::rejection_text(r.error());
}

}  // namespace pacefold::test
