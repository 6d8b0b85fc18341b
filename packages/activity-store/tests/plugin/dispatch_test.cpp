// The command table as a window reaches it: names, argument rules and their exact rejections,
// the empty store, permissions.
#include <gtest/gtest.h>

#include <set>
#include <support/log.hpp>

#include "plugin_harness.hpp"

namespace activity_store::testing {
namespace {

// Members are built in the order written: the sandbox redirects the environment before the
// application looks up its data folder, and the lister needs the sandbox's marker. Destruction
// runs backwards, so the application has stopped before the lister it points to and the folder it
// writes to are gone.
class Dispatch : public ::testing::Test {
 protected:
  Sandbox sandbox_;
  SandboxLister lister_{sandbox_.marker()};
  StoreApp app_{StoreApp::default_options(sandbox_, lister_)};
};

struct ArgCase {
  std::string_view command;
  std::string_view args;
  std::string_view expected;  // exact, or a prefix when it ends in "…"
};

// "…" takes three bytes in UTF-8, so the cut is taken from the literal's own size. Cutting one
// character would leave two stray bytes in the prefix, and no answer would match it.
void expect_outcome(const std::string& got, std::string_view expected) {
  if (expected.ends_with("…")) {
    const auto prefix = expected.substr(0, expected.size() - std::string_view("…").size());
    EXPECT_TRUE(got.starts_with(prefix)) << got << "\n  expected prefix: " << prefix;
  } else {
    EXPECT_EQ(got, expected);
  }
}

// Each rejection names the offending key, and "ok:[]" rows show the same command accepting a valid
// value. A whole number written as 10.0 is still refused for `limit`, and 2147483648 is one more
// than a signed 32-bit integer holds. `maxSamples` takes 0 but not -1. A filter may also come as
// an array by position, but only at full length: 12 nulls are refused, 13 are accepted as an empty
// filter.
TEST_F(Dispatch, ArgumentsAreReadByTypeBeforeAnyBodyRuns) {
  const ArgCase cases[] = {
      {"activity_list_sessions", "{}",
       "err:invalid args `limit` for command `activity_list_sessions`: command "
       "activity_list_sessions missing required key limit"},
      {"activity_list_sessions", R"({"limit":2.5})",
       "err:invalid args `limit` for command `activity_list_sessions`: …"},
      {"activity_list_sessions", R"({"limit":10.0})",
       "err:invalid args `limit` for command `activity_list_sessions`: …"},
      {"activity_list_sessions", R"({"limit":"5"})",
       "err:invalid args `limit` for command `activity_list_sessions`: …"},
      {"activity_list_sessions", R"({"limit":2147483648})",
       "err:invalid args `limit` for command `activity_list_sessions`: …"},
      {"activity_list_sessions", R"({"limit":20})", "ok:[]"},
      {"activity_read_lap_telemetry", R"({"sessionId":"s","lap":2.5})",
       "err:invalid args `lap` for command `activity_read_lap_telemetry`: …"},
      {"activity_read_lap_telemetry", R"({"lap":1})",
       "err:invalid args `sessionId` for command `activity_read_lap_telemetry`: …"},
      {"activity_get_live_telemetry", R"({"sessionId":"s","maxSamples":-1})",
       "err:invalid args `maxSamples` for command `activity_get_live_telemetry`: …"},
      {"activity_get_live_telemetry", R"({"sessionId":"s","maxSamples":0})", "ok:[]"},
      {"activity_read_telemetry_time_range", R"({"sessionId":"s","startTime":10,"endTime":20})",
       "ok:[]"},
      {"activity_read_telemetry_time_range", R"({"sessionId":"s","startTime":"10","endTime":20})",
       "err:invalid args `startTime` for command `activity_read_telemetry_time_range`: …"},
      {"activity_end_session", R"({"sessionId":"s"})",
       "err:invalid args `endedAt` for command `activity_end_session`: …"},
      {"activity_cleanup", R"({"daysToKeep":null})",
       "err:invalid args `daysToKeep` for command `activity_cleanup`: …"},
      {"activity_record_lap", R"({"lap":{"id":"l","sessionId":"s","lapNumber":3.0}})",
       "err:invalid args `lap` for command `activity_record_lap`: …"},
      {"activity_add_batch", R"({"activities":{}})",
       "err:invalid args `activities` for command `activity_add_batch`: …"},
      {"activity_query", R"({"filter":{"minImportance":2.5}})",
       "err:invalid args `filter` for command `activity_query`: …"},
      {"activity_query", R"({"filter":{"sim":"rf2"}})",
       "err:invalid args `filter` for command `activity_query`: …"},
      {"activity_query",
       R"({"filter":[null,null,null,null,null,null,null,null,null,null,null,null]})",
       "err:invalid args `filter` for command `activity_query`: …"},
      {"activity_query",
       R"({"filter":[null,null,null,null,null,null,null,null,null,null,null,null,null]})", "ok:[]"},
      {"sim_supports_feature", R"({"sim":"i_racing","feature":"Track_Map"})",
       "err:invalid args `feature` for command `sim_supports_feature`: …"},
      {"sim_display_name", R"({"sim":"iRacing"})",
       "err:invalid args `sim` for command `sim_display_name`: …"},
      {"sim_from_string", R"({"s":7})", "err:invalid args `s` for command `sim_from_string`: …"},
  };
  for (const ArgCase& c : cases) {
    // The rows share one assertion, so the trace is what tells a failing row from the others.
    SCOPED_TRACE(std::string(c.command) + " " + std::string(c.args));
    expect_outcome(app_.call(c.command, c.args), c.expected);
  }
}

// The first call proves that the arguments are good, so the later answers can only come from the
// name: a change of case, a wrong letter or a trailing space is enough to miss the table.
TEST_F(Dispatch, NamesAreExactAndCaseSensitive) {
  EXPECT_EQ(app_.call("activity_get_laps", R"({"sessionId":"s"})"), "ok:[]");
  EXPECT_EQ(app_.call_direct("Activity_Get_Laps", R"({"sessionId":"s"})"), "unhandled");
  EXPECT_EQ(app_.call_direct("activity_get_lops", R"({"sessionId":"s"})"), "unhandled");
  EXPECT_EQ(app_.call_direct("activity_get_laps ", R"({"sessionId":"s"})"), "unhandled");
  // Through the window the shell answers for names the table does not have as unknown, not as
  // refused; a name of the table without a permission of its own is refused.
  const std::pair<std::string_view, std::string_view> window_cases[] = {
      {"activity_get_Laps", "err:command plugin:activity-store|activity_get_Laps not found"},
      {"activity_get_lops", "err:command plugin:activity-store|activity_get_lops not found"},
      {"activity_get_laps ", "err:command plugin:activity-store|activity_get_laps  not found"},
      {"activity_flush_active_telemetry",
       "err:Command plugin:activity-store|activity_flush_active_telemetry not allowed by ACL"},
  };
  for (const auto& [command, expected] : window_cases) {
    // The command comes back exactly as sent, which is why the row with the trailing space expects
    // two spaces before "not found".
    EXPECT_EQ(app_.call(command, R"({"sessionId":"s"})"), expected);
  }
}

// Of the 45 commands, 44 have a permission pair, and allow plus deny for each makes 88. The
// default set holds 44 entries. A new command changes these numbers together, unless it is left
// without a permission as the flush command is.
TEST_F(Dispatch, TableHasTheFortyFiveCommandsAndFortyFourPermissionPairs) {
  // The set drops repeats, so 45 is the number of distinct names.
  std::set<std::string_view> names(kActivityStoreCommands.begin(), kActivityStoreCommands.end());
  EXPECT_EQ(names.size(), 45u);
  auto permissions = activity_store_permissions();
  EXPECT_EQ(permissions.permissions.size(), 88u);
  EXPECT_EQ(permissions.default_set.size(), 44u);
  std::set<std::string> ids;
  for (const auto& p : permissions.permissions) ids.insert(p.identifier);
  EXPECT_TRUE(ids.contains("allow-activity-list-sessions"));
  EXPECT_TRUE(ids.contains("deny-activity-list-sessions"));
  EXPECT_FALSE(ids.contains("allow-activity-flush-active-telemetry"));
  // Every name answers something other than "unhandled" through the table.
  for (std::string_view name : kActivityStoreCommands) {
    // call_direct runs the plug-in's real handler, not just a lookup, so these two are not called
    // and the loop proves nothing about them.
    if (name == "daemon_spawn" || name == "daemon_stop") continue;
    // Empty arguments are enough here: a command that needs a key answers with an "err:" text,
    // which still shows that the table knows the name.
    EXPECT_NE(app_.call_direct(name, "{}"), "unhandled") << name;
  }
}

// A database that cannot be opened: the application still starts and the state answers.
TEST(DispatchEmptyStore, StoreCommandsFailOthersAnswer) {
  Sandbox sandbox;
  SandboxLister lister(sandbox.marker());
  // This has to come before the application starts. SQLite cannot open a folder as a database, so
  // set-up fails in the same way on each run.
  fs::create_directories(sandbox.db_path());  // a folder where the file should be
  // The capture must exist before the application is built, because the failure is logged during
  // set-up.
  support::log::Capture log;
  StoreApp app(StoreApp::default_options(sandbox, lister));
  EXPECT_TRUE(log.contains(support::log::Level::Error, "activity_store::plugin",
                           "Failed to initialize activity store: Database error: "));
  // The two state questions answer a plain false. Without a store, taking the role is an error,
  // while releasing it and beating are accepted and do nothing visible.
  EXPECT_EQ(app.call("activity_is_initialized"), "ok:false");
  EXPECT_EQ(app.call("activity_is_detector"), "ok:false");
  EXPECT_EQ(app.call("activity_try_become_detector"), "err:Coordinator not initialized");
  EXPECT_EQ(app.call("activity_release_detector"), "ok:null");
  EXPECT_EQ(app.call("activity_heartbeat"), "ok:null");
  EXPECT_EQ(app.call("activity_get_laps", R"({"sessionId":"s"})"),
            "err:Activity store not initialized");
  EXPECT_EQ(app.call("activity_get_session", R"({"sessionId":"s"})"),
            "err:Activity store not initialized");
  EXPECT_EQ(app.call("activity_cleanup_telemetry", R"({"daysToKeep":1})"),
            "err:Activity store not initialized");
  // Arguments are still read first.
  EXPECT_TRUE(app.call("activity_get_laps").starts_with("err:invalid args `sessionId`"));
  // The path is known without an open store, so a page can still show where the file was expected.
  EXPECT_EQ(app.call("activity_get_db_path"),
            "ok:" + support::json::to_json(sandbox.db_path().string()));
  // The first 14 characters are "ok:[" and the quoted first name, so the rest of the list can grow
  // without touching this test.
  EXPECT_EQ(app.call("sim_get_all").substr(0, 14), "ok:[\"i_racing\"");
  // The lister sees only processes of this sandbox, so a daemon running elsewhere on the machine
  // does not turn this into true.
  EXPECT_EQ(app.call("daemon_is_running"), "ok:false");
}

}  // namespace
}  // namespace activity_store::testing
