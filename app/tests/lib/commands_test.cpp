/*
 * Sends commands to a headless application by name, with JSON or raw arguments, and checks the
 * replies and the exact error texts the front-end would receive. Each test builds its own
 * HeadlessApp, so stored preferences and the sign-in token start fresh. Within a test the order of
 * calls matters, because later calls read what earlier ones stored.
 */
#include <gtest/gtest.h>

#include <future>
#include <pacefold/lib/commands.hpp>
#include <pacefold/preferences/preferences.hpp>
#include <set>

#include "lib/headless_app.hpp"

namespace pacefold {
namespace {

using test::error_of;
using test::HeadlessApp;

TEST(AppCommands, TableHoldsExactlyTheThirtySixNames) {
  // A set drops repeated names, so 36 counts distinct commands.
  std::set<std::string_view> names(kAppCommands.begin(), kAppCommands.end());
  EXPECT_EQ(names.size(), 36u);
  HeadlessApp app;
  // Letter case matters: the shell answers it as an unknown command.
  EXPECT_EQ(error_of(app.call("Get_Preferences")), shell::unknown_command_text("Get_Preferences"));
}

struct ArgCase {
  const char* command;
  const char* args;  // JSON object; "bytes" for a raw payload
  const char* error;
};

TEST(AppCommands, ArgumentErrors) {
  HeadlessApp app;
  // The cases are refused at different depths. Some lack a key or carry a raw payload, others have
  // well-formed arguments with a value the command rejects, and the last ones fail on state: this
  // application has no token and no store. The whole text is compared, so a change of wording in
  // any layer shows up here.
  const std::vector<ArgCase> cases = {
      {"set_preference", R"({"key":"autostart"})",
       "invalid args `value` for command `set_preference`: command set_preference missing "
       "required key value"},
      {"set_preference", "bytes",
       "invalid args `key` for command `set_preference`: command set_preference expected a value "
       "for key key but the IPC call used a bytes payload"},
      {"get_session_laps", "{}",
       "invalid args `sessionId` for command `get_session_laps`: command get_session_laps missing "
       "required key sessionId"},
      {"set_ac_install_dir", "{}",
       "invalid args `path` for command `set_ac_install_dir`: command set_ac_install_dir missing "
       "required key path"},
      {"exchange_cross_domain_token", R"({"exchangeUrl":"https://x"})",
       "invalid args `token` for command `exchange_cross_domain_token`: command "
       "exchange_cross_domain_token missing required key token"},
      {"sync_selected_laps_to_cloud", R"({"sessionId":"s","lapNumbers":[]})",
       "No laps selected for sync"},
      {"set_auth_api_base", R"({"apiBase":""})", "API base cannot be empty"},
      {"set_preference", R"({"key":"AutoUpload","value":true})",
       "Unknown preference key: AutoUpload"},
      {"open_local_viewer", R"({"sessionId":"a b"})",
       "Window labels must only include alphanumeric characters, `-`, `/`, `:` and `_`."},
      {"import_motec", R"({"ldPath":"/nonexistent/x.ld"})", "Selected .ld file does not exist"},
      {"upload_session", R"({"sessionId":"s"})", "Not authenticated. Please log in first."},
      {"get_track_map_from_telemetry", R"({"sessionId":"s","trackLength":5000})",
       "Store not initialized"},
  };
  for (const auto& c : cases) {
    // The string_view makes this a comparison of contents; comparing the two char pointers would
    // test addresses instead.
    shell::InvokeBody body = std::string_view(c.args) == "bytes"
                                 ? shell::InvokeBody(shell::Bytes{1, 2})
                                 : HeadlessApp::args(c.args);
    EXPECT_EQ(error_of(app.call(c.command, std::move(body))), c.error)
        << c.command << " " << c.args;
  }
}

TEST(AppCommands, TypeMismatchNamesArgumentAndCommand) {
  HeadlessApp app;
  // Not only the JSON type counts: 70000 is a whole number but is refused as a lap filter entry,
  // and 1.5 is a number but is refused as a limit.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"get_track_map_from_telemetry", R"({"sessionId":"s","trackLength":"long"})"},
      {"get_live_track_map_preview", R"({"lapFilter":[70000]})"},
      {"list_recorded_sessions", R"({"limit":1.5})"},
      {"sync_selected_laps_to_cloud", R"({"sessionId":"s","lapNumbers":3})"},
      {"get_session_laps", R"({"sessionId":3})"},
  };
  for (const auto& [command, args] : cases) {
    auto text = error_of(app.call(command, HeadlessApp::args(args)));
    // Only the frame of the message is pinned, with the command's name in it; the argument name
    // and the reason are left open.
    EXPECT_TRUE(text.starts_with("invalid args `")) << command << ": " << text;
    EXPECT_NE(text.find(std::string("for command `") + command + "`: "), std::string::npos) << text;
  }
}

TEST(AppCommands, PreferencesRoundTrip) {
  HeadlessApp app;
  auto set = app.call("set_preference", HeadlessApp::args(R"({"key":"viewerPort","value":4100})"));
  ASSERT_TRUE(set) << error_of(set);
  // The reply holds the complete preferences, equal to what a separate load gives afterwards, and
  // not just the changed key.
  EXPECT_EQ(support::json::to_json(*set),
            support::json::to_json(to_json_value(load_preferences())));
  // null is a value: closeBehavior falls back to "tray".
  ASSERT_TRUE(
      app.call("set_preference", HeadlessApp::args(R"({"key":"closeBehavior","value":null})")));
  auto got = app.call("get_preferences");
  ASSERT_TRUE(got);
  // The port set earlier survives the later closeBehavior change, so updating one key keeps the
  // others.
  EXPECT_EQ(*got->find("viewerPort")->as_u64(), 4100u);
  EXPECT_EQ(*got->find("closeBehavior")->as_string(), "tray");
  auto detected = app.call("get_detected_ac_dir");
  ASSERT_TRUE(detected);
  // The answer is null until acInstallDir is stored; after that the stored path comes back
  // unchanged.
  EXPECT_TRUE(detected->is_null());
  ASSERT_TRUE(app.call("set_preference",
                       HeadlessApp::args(R"({"key":"acInstallDir","value":"/nowhere/ac"})")));
  EXPECT_EQ(*app.call("get_detected_ac_dir")->as_string(), "/nowhere/ac");
}

TEST(AppCommands, SetAcInstallDirStoresTrimmedPath) {
  HeadlessApp app;
  auto r = app.call("set_ac_install_dir", HeadlessApp::args(R"({"path":" /games/ac "})"));
  ASSERT_TRUE(r) << error_of(r);
  // The spaces around the path are removed before it is stored, and the reply already shows the
  // trimmed value.
  EXPECT_EQ(*r->find("acInstallDir")->as_string(), "/games/ac");
}

TEST(AppCommands, SignInState) {
  HeadlessApp app;
  EXPECT_EQ(support::json::to_json(*app.call("get_auth_status")), "false");
  ASSERT_TRUE(app.call("set_auth_token", HeadlessApp::args(R"({"token":"t0k"})")));
  EXPECT_EQ(support::json::to_json(*app.call("get_auth_status")), "true");
  // With a token set, the same call gets past "Not authenticated" and stops at the missing store
  // instead, which shows that sign-in is checked first.
  EXPECT_EQ(error_of(app.call("upload_session", HeadlessApp::args(R"({"sessionId":"s"})"))),
            "Store not initialized");
  ASSERT_TRUE(app.call("clear_auth_token"));
  EXPECT_EQ(support::json::to_json(*app.call("get_auth_status")), "false");
}

TEST(AppCommands, RecorderStatusBeforeTheRecorderRegistered) {
  HeadlessApp app;
  auto status = app.call("get_recorder_status");
  // A status request succeeds with a full object of 14 fields and the state "idle", so callers
  // need no special case for a recorder that is not there yet.
  ASSERT_TRUE(status) << error_of(status);
  EXPECT_EQ(*status->find("state")->as_string(), "idle");
  EXPECT_EQ(status->size(), 14u);
}

TEST(AppCommands, RefusedFromPagesThatAreNotTheApplicationsOwn) {
  HeadlessApp app;
  // page_call delivers its result through a callback, and get() below blocks until that has run.
  // The promise is captured by reference and so has to outlive the call.
  std::promise<shell::InvokeResult> answer;
  app.engine->page_call(
      "main", "get_preferences", shell::no_args(),
      [&](shell::InvokeResult r) { answer.set_value(std::move(r)); },
      /*local_page=*/false);
  EXPECT_EQ(error_of(answer.get_future().get()), "Command get_preferences not allowed by ACL");

  // A promise can be fulfilled only once, hence a second one. The command, window and arguments
  // are the same as before, so the page's origin alone decides between refusal and success.
  std::promise<shell::InvokeResult> local;
  app.engine->page_call("main", "get_preferences", shell::no_args(),
                        [&](shell::InvokeResult r) { local.set_value(std::move(r)); });
  EXPECT_TRUE(local.get_future().get());
}

}  // namespace
}  // namespace pacefold
