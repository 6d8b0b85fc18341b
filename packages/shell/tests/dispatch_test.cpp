// Routing of calls to plug-ins and the application's table, and the exact answers pages get.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/builder.hpp"
#include "shell/commands.hpp"
#include "shell/headless.hpp"
#include "test_helpers.hpp"

namespace shell {
namespace {

using testing::body;
using testing::outcome;

// A plug-in whose commands echo what they decoded, and an application table shaped like the
// real one (sync and async commands, required, optional and any-value arguments).
App make_app() {
  CommandTable demo;
  demo.sync("echo", [](Invoke& call) -> InvokeResult {
    // A failed decode carries the complete message, which is passed on unchanged; the expected
    // texts in the table rely on that.
    auto text = call.args().required<std::string>("text");
    if (!text) return reject_text(text.error());
    return Json(*text);
  });
  demo.async("get_driver", [](Invoke& call) -> InvokeResult {
    // Takes 3 but refuses 3.5 and 2147483648, which is one above the largest 32-bit signed value.
    auto car = call.args().required<std::int32_t>("carIdx");
    if (!car) return reject_text(car.error());
    return Json(*car);
  });
  demo.sync("fail_with_object", [](Invoke&) -> InvokeResult {
    // An error can be a whole object and not just text. The expected answer lists `message` before
    // `type` although `type` is set first, so the case also pins the key order of the output.
    auto error = Json::object();
    error.set("type", Json("notConnected"));
    error.set("message", Json("No adapter for Acc"));
    return std::unexpected(error);
  });
  // The exception must not escape to the caller; the table expects it as "command throws failed:
  // boom".
  demo.sync("throws", [](Invoke&) -> InvokeResult { throw std::runtime_error("boom"); });
  Plugin plugin{.name = "demo", .invoke = demo.handler()};
  // "not_in_table" has a permission but no handler. That gets the call past the permission check,
  // so the case sees the answer for a granted command that nobody handles.
  for (const auto* c : {"echo", "get_driver", "fail_with_object", "throws", "not_in_table"}) {
    plugin.permissions.permissions.push_back(allow_permission(c));
    // A permission has no effect until it is granted. Listing its identifier in the default set
    // lets the capability below grant them all as "demo:default".
    plugin.permissions.default_set.push_back(allow_permission(c).identifier);
  }

  // A plug-in that declares its table: names it lacks are unknown rather than refused.
  auto listed_table = std::make_shared<CommandTable>();
  listed_table->sync("echo", [](Invoke&) -> InvokeResult { return Json("listed"); });
  // Registered but given no permission: a known name that must be refused by the access check, not
  // reported as missing.
  listed_table->sync("ungranted", [](Invoke&) -> InvokeResult { return Json("ran"); });
  Plugin listed{
      .name = "listed",
      .invoke = listed_table->handler(),
      .handles = [listed_table](std::string_view n) { return listed_table->contains(n); }};
  listed.permissions.permissions.push_back(allow_permission("echo"));
  listed.permissions.default_set.push_back(allow_permission("echo").identifier);
  // This denies a command the table doesn't have. The expected answer is "not found", so an
  // unknown name has to be recognised before the denial is looked at.
  listed.permissions.permissions.push_back(deny_permission("denied_unknown"));

  // These commands are called without a "plugin:" prefix. The capability below names no permission
  // for them, and the cases still expect them to run.
  CommandTable app;
  app.sync("set_preference", [](Invoke& call) -> InvokeResult {
    auto args = call.args();
    // Arguments are decoded one at a time and the first failure returns. With "{}" both are
    // missing, and the answer names only `key`.
    auto key = args.required<std::string>("key");
    if (!key) return reject_text(key.error());
    // Asking for Json accepts every value, null included, while a missing key still fails. So
    // {"value":null} gives "acInstallDir=null", but leaving `value` out is an error.
    auto value = args.required<Json>("value");
    if (!value) return reject_text(value.error());
    return Json(*key + "=" + support::json::to_json(*value));
  });
  app.async("open_local_viewer", [](Invoke& call) -> InvokeResult {
    auto session = call.args().optional<std::string>("sessionId");
    if (!session) return reject_text(session.error());
    // `session` wraps an optional: the outer layer tells whether decoding worked, the inner one
    // whether a value was given. A missing key and null both leave the inner one empty and give
    // "viewer"; "s1" gives "viewer-s1"; 7 fails in the outer layer.
    return Json(*session ? "viewer-" + **session : std::string("viewer"));
  });
  app.async("get_track_map_from_telemetry", [](Invoke& call) -> InvokeResult {
    // A whole number is accepted for a float and comes back as one: 5000 is answered as 5000.0.
    auto length = call.args().required<float>("trackLength");
    if (!length) return reject_text(length.error());
    return Json(*length);
  });
  app.sync("sync_selected_laps_to_cloud", [](Invoke& call) -> InvokeResult {
    // The single number 1 is refused rather than treated as a list of one.
    auto laps = call.args().required<std::vector<std::int32_t>>("lapNumbers");
    if (!laps) return reject_text(laps.error());
    return Json(static_cast<std::uint64_t>(laps->size()));
  });

  // The capability ties windows to permissions. The cases call from "main", which it lists, so a
  // refusal comes from the command's permissions and not from the window.
  auto built = Builder()
                   .plugin(std::move(plugin))
                   .plugin(std::move(listed))
                   .invoke_handler(app.handler())
                   .capability({.identifier = "app-windows",
                                .windows = {"main", "viewer", "viewer-*"},
                                .permissions = {"demo:default", "listed:default",
                                                "listed:deny-denied-unknown"}})
                   .runtime({.threads = 2})
                   .build();
  // The ASSERT macros return without a value and can't be used in a function that returns an App,
  // so the failure is only recorded here.
  EXPECT_TRUE(built) << built.error();
  return std::move(*built);
}

struct Case {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  const char* command;
  std::optional<const char*> args;  // JSON text; empty means a bytes payload
  const char* expected;
};

// All cases share one App, built before the first and deleted after the last. A command that kept
// state between calls would make the cases depend on their order.
class DispatchTable : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { app_ = new App(make_app()); }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  static App* app_;
};
App* DispatchTable::app_ = nullptr;

TEST_P(DispatchTable, AnswersExactly) {
  const Case& c = GetParam();
  // Three raw bytes stand in for a payload that has no keys to look up.
  InvokeBody args = c.args ? body(*c.args) : InvokeBody(Bytes{1, 2, 3});
  // The whole text is compared, including its "ok:" or "err:" prefix, so changing the wording of a
  // message breaks the case that covers it.
  EXPECT_EQ(outcome(invoke_and_wait(app_->handle(), "main", c.command, std::move(args))),
            c.expected);
}

// The two plug-ins differ on a name they don't have. "demo" gives no `handles` function, so "Echo"
// with a capital is refused by the access check; "listed" can say the name is unknown, so the same
// mistake is answered with "not found". Names are case-sensitive everywhere, also in the
// application's table. A body such as [1,2] is not an object and is treated as having no keys.
INSTANTIATE_TEST_SUITE_P(
    Commands, DispatchTable,
    ::testing::Values(
        Case{"PluginRouted", "plugin:demo|echo", R"({"text":"hi"})", "ok:\"hi\""},
        Case{"PluginAsync", "plugin:demo|get_driver", R"({"carIdx":3})", "ok:3"},
        Case{"PluginIntFraction", "plugin:demo|get_driver", R"({"carIdx":3.5})",
             "err:invalid args `carIdx` for command `get_driver`: invalid type: floating point "
             "`3.5`, expected i32"},
        Case{"PluginIntOutOfRange", "plugin:demo|get_driver", R"({"carIdx":2147483648})",
             "err:invalid args `carIdx` for command `get_driver`: invalid value: integer "
             "`2147483648`, expected i32"},
        Case{"PluginObjectRejection", "plugin:demo|fail_with_object", "{}",
             R"(err:{"message":"No adapter for Acc","type":"notConnected"})"},
        Case{"PluginThrows", "plugin:demo|throws", "{}", "err:command throws failed: boom"},
        Case{"PluginCaseDiffers", "plugin:demo|Echo", R"({"text":"hi"})",
             "err:Command plugin:demo|Echo not allowed by ACL"},
        Case{"PluginGrantedButUnhandled", "plugin:demo|not_in_table", "{}",
             "err:command plugin:demo|not_in_table not found"},
        Case{"UnknownPlugin", "plugin:ghost|echo", "{}",
             "err:Command plugin:ghost|echo not allowed by ACL"},
        Case{"ListedRouted", "plugin:listed|echo", "{}", "ok:\"listed\""},
        Case{"ListedCaseDiffers", "plugin:listed|Echo", "{}",
             "err:command plugin:listed|Echo not found"},
        Case{"ListedUnknownAndDenied", "plugin:listed|denied_unknown", "{}",
             "err:command plugin:listed|denied_unknown not found"},
        Case{"ListedInTableNotGranted", "plugin:listed|ungranted", "{}",
             "err:Command plugin:listed|ungranted not allowed by ACL"},
        Case{"AppRequiredAndAny", "set_preference", R"({"key":"autostart","value":false})",
             "ok:\"autostart=false\""},
        Case{"AppNullIsAValue", "set_preference", R"({"key":"acInstallDir","value":null})",
             "ok:\"acInstallDir=null\""},
        Case{"AppMissingRequired", "set_preference", R"({"key":"autostart"})",
             "err:invalid args `value` for command `set_preference`: command set_preference "
             "missing required key value"},
        Case{"AppWrongType", "set_preference", R"({"key":3,"value":1})",
             "err:invalid args `key` for command `set_preference`: invalid type: integer `3`, "
             "expected a string"},
        Case{"AppFirstFailingArgumentWins", "set_preference", "{}",
             "err:invalid args `key` for command `set_preference`: command set_preference "
             "missing required key key"},
        Case{"AppBytesPayload", "set_preference", std::nullopt,
             "err:invalid args `key` for command `set_preference`: command set_preference "
             "expected a value for key key but the IPC call used a bytes payload"},
        Case{"AppOptionalMissing", "open_local_viewer", "{}", "ok:\"viewer\""},
        Case{"AppOptionalNull", "open_local_viewer", R"({"sessionId":null})", "ok:\"viewer\""},
        Case{"AppOptionalGiven", "open_local_viewer", R"({"sessionId":"s1"})", "ok:\"viewer-s1\""},
        Case{"AppOptionalWrongType", "open_local_viewer", R"({"sessionId":7})",
             "err:invalid args `sessionId` for command `open_local_viewer`: invalid type: "
             "integer `7`, expected a string"},
        Case{"AppFloatAcceptsInteger", "get_track_map_from_telemetry", R"({"trackLength":5000})",
             "ok:5000.0"},
        Case{"AppFloatRejectsText", "get_track_map_from_telemetry", R"({"trackLength":"long"})",
             "err:invalid args `trackLength` for command `get_track_map_from_telemetry`: invalid "
             "type: string \"long\", expected f32"},
        Case{"AppListNotAList", "sync_selected_laps_to_cloud", R"({"lapNumbers":1})",
             "err:invalid args `lapNumbers` for command `sync_selected_laps_to_cloud`: invalid "
             "type: integer `1`, expected a sequence"},
        Case{"AppNonObjectBodyHasNoKeys", "set_preference", "[1,2]",
             "err:invalid args `key` for command `set_preference`: command set_preference "
             "missing required key key"},
        Case{"AppUnknown", "no_such_command", "{}", "err:command no_such_command not found"},
        Case{"AppCaseDiffers", "Set_Preference", R"({"key":"a","value":1})",
             "err:command Set_Preference not found"}),
    [](const auto& info) { return std::string(info.param.name); });

// Here the plug-in's own `invoke` throws, with no CommandTable in between to catch it, so the
// dispatch around it has to turn the exception into an answer.
TEST(Dispatch, HandlerThatThrowsItselfBecomesRejection) {
  Plugin plugin{.name = "wild",
                .invoke = [](Invoke&) -> bool { throw std::logic_error("handler broke"); }};
  // Nothing is put in the default set, so the capability must name the permission itself,
  // "wild:allow-anything".
  plugin.permissions.permissions.push_back(allow_permission("anything"));
  auto app =
      Builder()
          .plugin(std::move(plugin))
          .capability(
              {.identifier = "c", .windows = {"main"}, .permissions = {"wild:allow-anything"}})
          .build();
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(outcome(invoke_and_wait(app->handle(), "main", "plugin:wild|anything")),
            "err:command anything failed: handler broke");
}

TEST(Dispatch, HandlerThatDropsTheCallStillAnswers) {
  CommandTable table;
  // A task returns no result and must answer through its responder. Moving the responder into a
  // local destroys it unanswered when the handler ends, and the caller must still get a rejection
  // instead of waiting forever.
  table.task("forgetful", [](Invoke& call) { auto dropped = std::move(call.responder); });
  auto app = Builder().invoke_handler(table.handler()).build();
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(outcome(invoke_and_wait(app->handle(), "main", "forgetful")),
            "err:command forgetful returned no answer");
}

TEST(Dispatch, AnswerIsDeliveredOnce) {
  CommandTable table;
  table.sync("twice", [](Invoke& call) -> InvokeResult {
    // The first answer wins: the caller sees 1, and the returned 2 must not cause a second
    // callback.
    call.responder.resolve(Json(1));
    return Json(2);  // ignored: the call was answered
  });
  auto app = Builder().invoke_handler(table.handler()).build();
  ASSERT_TRUE(app) << app.error();
  // Plain variables are enough because a sync command has answered by the time invoke() returns;
  // the checks below read them without waiting.
  int answers = 0;
  std::string seen;
  app->handle().invoke("main", "twice", no_args(), [&](InvokeResult r) {
    ++answers;
    seen = outcome(r);
  });
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(seen, "ok:1");
}

}  // namespace
}  // namespace shell
