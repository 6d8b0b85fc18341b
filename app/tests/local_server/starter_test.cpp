// Switching the API on and off through the shell's LocalServerState: stopped, running, and
// ended but held after a bind failure.
#include <activity_store/plugin/state.hpp>
#include <chrono>
#include <pacefold/preferences/preferences.hpp>
#include <shell/builder.hpp>
#include <support/log.hpp>
#include <test_kit/wait.hpp>
#include <thread>

#include "api_test_support.hpp"
#include "lib/test_env.hpp"

namespace pacefold::testing {
namespace {

using support::log::Level;
// The capture is searched with this log target, so an equal message logged under another one does
// not satisfy the wait.
constexpr std::string_view kTarget = "pacefold_lib::local_server";

// Binds port 0, notes the number the system gave and lets the server go on return, which frees the
// port for the caller. The result is 0 when the bind fails.
std::uint16_t free_port() {
  TestStore store;
  auto bound = LocalApiServer::bind(store.state(), 0);
  return bound ? (*bound)->port() : 0;
}

// Counts by level and part of the text. The log target is not compared.
std::size_t count(const support::log::Capture& capture, Level level, std::string_view text) {
  std::size_t n = 0;
  for (const auto& r : capture.records()) {
    if (r.level == level && r.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

using test_kit::eventually;

// The members' order carries the setup: the port is found before the constructor body writes it to
// the preferences. On destruction the app goes before the store and the home folder it was built
// over.
struct StarterApp {
  test::TempHome home;
  TestStore store;
  std::optional<shell::App> app;
  std::uint16_t port = free_port();

  StarterApp() {
    Preferences prefs;
    prefs.viewerPort = port;
    // The preferences must be in the temporary home before the app is built and the API switched
    // on, because the port to serve comes from them.
    home.write_prefs(format_preferences_file(prefs));
    shell::Builder b;
    b.manage<LocalServerState>(local_api_starter());
    b.manage<activity_store::ActivityStorePlugin>();
    b.runtime({.threads = 2});
    auto built = b.build();
    EXPECT_TRUE(built) << built.error();
    app.emplace(std::move(*built));
    // Without a filled slot the server would answer 503, and the tests wait for 200.
    EXPECT_TRUE(handle().state<activity_store::ActivityStorePlugin>()->get().store->fill(store.db));
  }
  ~StarterApp() {
    // The API is switched off while the app can still give out a handle, and only then is the app
    // shut down.
    start_local_api(handle(), false);
    app->shutdown();
  }
  shell::AppHandle handle() const { return app->handle(); }
  int get_status() const {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(2, 0);
    auto r = c.Get("/api/sessions");
    // -1 means that no HTTP reply came at all, which keeps a stopped server apart from one that
    // answers with an error status.
    return r ? r->status : -1;
  }
};

TEST(LocalApiStarter, OnTwiceStartsOneServerAndOffStopsIt) {
  support::log::Capture capture;
  StarterApp app;
  const std::string started =
      "Local viewer started at http://127.0.0.1:" + std::to_string(app.port);

  start_local_api(app.handle(), true);
  start_local_api(app.handle(), true);
  // Starting happens in the background, so the log is polled. Once the line is there, the request
  // after it can expect an answer.
  ASSERT_TRUE(eventually([&] { return capture.contains(Level::Info, kTarget, started); }));
  EXPECT_EQ(app.get_status(), 200);
  EXPECT_EQ(count(capture, Level::Info, "Local viewer started"), 1u);

  start_local_api(app.handle(), false);
  // The line is expected as soon as the call returns, while the closing of the port is waited for.
  EXPECT_EQ(count(capture, Level::Info, "Local telemetry API disabled"), 1u);
  EXPECT_TRUE(eventually([&] { return app.get_status() == -1; }));
  // Off while stopped changes nothing and logs nothing.
  start_local_api(app.handle(), false);
  EXPECT_EQ(count(capture, Level::Info, "Local telemetry API disabled"), 1u);
  // And on again serves again.
  start_local_api(app.handle(), true);
  EXPECT_TRUE(eventually([&] { return app.get_status() == 200; }));
}

TEST(LocalApiStarter, ABindFailureIsHeldUntilSwitchedOff) {
  support::log::Capture capture;
  StarterApp app;
  TestStore other;
  // Holds the app's port for the whole test, so both attempts to start must fail.
  auto occupant = LocalApiServer::bind(other.state(), app.port);
  ASSERT_TRUE(occupant.has_value());
  const std::string failed =
      "Local telemetry API failed: Failed to bind 127.0.0.1:" + std::to_string(app.port) + ": " +
      address_in_use_text();

  start_local_api(app.handle(), true);
  ASSERT_TRUE(eventually([&] { return capture.contains(Level::Error, kTarget, failed); }));
  start_local_api(app.handle(), true);  // ended but held: nothing happens
  // Gives a wrongly started second attempt time to log its failure before the count is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(count(capture, Level::Error, "Local telemetry API failed"), 1u);

  start_local_api(app.handle(), false);
  // Switching off a server that already ended still logs this line, because the failed one was
  // held until now. A second failure afterwards proves that the hold was released.
  EXPECT_EQ(count(capture, Level::Info, "Local telemetry API disabled"), 1u);
  start_local_api(app.handle(), true);  // tries to bind again
  EXPECT_TRUE(
      eventually([&] { return count(capture, Level::Error, "Local telemetry API failed") == 2u; }));
}

}  // namespace
}  // namespace pacefold::testing
