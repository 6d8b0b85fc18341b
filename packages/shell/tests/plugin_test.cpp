// Plug-in set-up order and failure, and managed state by type.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "shell/builder.hpp"
#include "shell/commands.hpp"
#include "shell/headless.hpp"
#include "test_helpers.hpp"

namespace shell {
namespace {

using testing::outcome;

// Builds small apps to check the life of plug-ins and the state shared by type. Set-up hooks run
// inside build, so their order, a failure or an exception shows in the build result and in a log
// the hooks write to. State added through the builder or by a hook is then looked up through the
// app handle, and commands reach it the same way. Shutdown hooks are checked last, again through a
// log.
struct Counter {
  explicit Counter(int start) : value(start) {}
  // An atomic member makes Counter neither copyable nor movable, so manage has to construct it
  // from the arguments it is given.
  std::atomic<int> value;
};
struct Unmanaged {};

// The hook keeps the name and the result by value but the log by reference, so the log must
// outlive every use of the plug-in. The default result means success.
Plugin recording(std::string name, std::vector<std::string>& log,
                 std::expected<void, std::string> result = {}) {
  return Plugin{.name = name, .setup = [name, &log, result](const AppHandle&) {
                  log.push_back(name);
                  return result;
                }};
}

TEST(PluginSetup, RunsInRegistrationOrder) {
  std::vector<std::string> log;
  auto app = Builder()
                 .plugin(recording("single-instance", log))
                 .plugin(recording("sim-bridge", log))
                 .plugin(recording("activity-store", log))
                 .build();
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(log, (std::vector<std::string>{"single-instance", "sim-bridge", "activity-store"}));
}

TEST(PluginSetup, FailureEndsTheBuildAndStopsLaterPlugins) {
  std::vector<std::string> log;
  std::atomic<bool> task_ran{false};
  Plugin spawner{.name = "spawner", .setup = [&](const AppHandle& app) {
                   // A task started by an earlier plug-in must not outlive a failed build.
                   app.runtime().spawn_after(std::chrono::hours(1), [&] { task_ran = true; });
                   return std::expected<void, std::string>{};
                 }};
  auto app =
      Builder()
          .plugin(std::move(spawner))
          .plugin(recording("activity-store", log, std::unexpected("Database error: locked")))
          .plugin(recording("after", log))
          .build();
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error(), "failed to initialize plugin `activity-store`: Database error: locked");
  // The failing plug-in logs its name before it returns the error, so its entry is expected.
  // "after" is missing because its hook was not called.
  EXPECT_EQ(log, std::vector<std::string>{"activity-store"});
  EXPECT_FALSE(task_ran);
}

TEST(PluginSetup, ThrowingSetupIsAFailure) {
  auto app = Builder()
                 .plugin({.name = "bad",
                          .setup = [](const AppHandle&) -> std::expected<void, std::string> {
                            throw std::runtime_error("no memory map");
                          }})
                 .build();
  ASSERT_FALSE(app);
  // The exception's text takes the place of a returned error, in the same sentence as an ordinary
  // failure.
  EXPECT_EQ(app.error(), "failed to initialize plugin `bad`: no memory map");
}

TEST(PluginSetup, DuplicateNamesAreRefused) {
  auto app = Builder().plugin({.name = "x"}).plugin({.name = "x"}).build();
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error(), "plugin `x` is registered twice");
}

TEST(ManagedState, OnePerTypeFirstRegistrationWins) {
  auto app = Builder().manage<Counter>(1).build();
  ASSERT_TRUE(app) << app.error();
  auto handle = app->handle();
  // False means the type is already taken. The new value is dropped and the Counter holding 1
  // stays.
  EXPECT_FALSE(handle.manage<Counter>(2));
  auto counter = handle.state<Counter>();
  ASSERT_TRUE(counter);
  EXPECT_EQ(counter->get().value, 1);
  // The same object every time: a change through one lookup is seen by the next.
  counter->get().value = 5;
  EXPECT_EQ(handle.state<Counter>()->get().value, 5);
  // Another type has a place of its own, so Counter does not stand in its way.
  EXPECT_TRUE(handle.manage<std::string>("text"));
  EXPECT_EQ(handle.state<std::string>()->get(), "text");
}

TEST(ManagedState, MissingTypeIsAnError) {
  auto app = Builder().build();
  ASSERT_TRUE(app) << app.error();
  auto missing = app->handle().state<Unmanaged>();
  ASSERT_FALSE(missing);
  // The message spells out the qualified type name, so moving or renaming the struct changes the
  // expected text.
  EXPECT_EQ(missing.error(), "state not managed: shell::(anonymous namespace)::Unmanaged");
  // The same lookup for callers that treat absence as normal: a null pointer instead of an error.
  EXPECT_EQ(app->handle().try_state<Unmanaged>(), nullptr);
}

TEST(ManagedState, PluginStateReachesCommandsOfOthers) {
  Plugin owner{.name = "owner", .setup = [](const AppHandle& app) {
                 app.manage<Counter>(41);
                 return std::expected<void, std::string>{};
               }};
  CommandTable table;
  table.async("bump", [](Invoke& call) -> InvokeResult {
    // Looked up when the command runs, which is after set-up, so it does not matter that another
    // plug-in added the state.
    auto counter = call.app.state<Counter>();
    if (!counter) return reject_text(counter.error());
    return Json(++counter->get().value);
  });
  auto app = Builder().plugin(std::move(owner)).invoke_handler(table.handler()).build();
  ASSERT_TRUE(app) << app.error();
  // The set-up hook stored 41 and the command returns the value after adding one.
  EXPECT_EQ(outcome(invoke_and_wait(app->handle(), "main", "bump")), "ok:42");
}

TEST(PluginShutdown, HooksRunOnceInReverseOrder) {
  std::vector<std::string> log;
  auto hook = [&log](std::string name) {
    return [&log, name](const AppHandle&) { log.push_back(name); };
  };
  {
    // The inner scope destroys the app before the log is compared, so a hook run again during
    // destruction would show up too.
    auto app = Builder()
                   .plugin({.name = "first", .on_shutdown = hook("first")})
                   .plugin({.name = "second", .on_shutdown = hook("second")})
                   .build();
    ASSERT_TRUE(app) << app.error();
    app->shutdown();
    // The second call must find the hooks already done; otherwise the log would hold four names.
    app->shutdown();
  }
  EXPECT_EQ(log, (std::vector<std::string>{"second", "first"}));
}

}  // namespace
}  // namespace shell
