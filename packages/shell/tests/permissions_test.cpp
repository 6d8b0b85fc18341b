// Window label patterns, permission resolution and the per-window check.
#include "shell/permissions.hpp"

#include <gtest/gtest.h>

#include <future>

#include "shell/builder.hpp"
#include "shell/commands.hpp"
#include "shell/headless.hpp"
#include "shell/window.hpp"
#include "test_helpers.hpp"

namespace shell {
namespace {

using testing::outcome;

// Follows permissions from name to decision: matching window labels against patterns, deriving
// permission names from commands, resolving capabilities into an access list, and checking real
// calls against it. The label cases below run as one parameterized test. The fixture builds an app
// with one plug-in and two capabilities, then sends commands under different labels and compares
// the replies as text. The last tests call the resolver directly to fix its error messages, and
// once through the builder to show that they reach its caller.
struct LabelCase {
  const char* pattern;
  const char* label;
  bool matches;
};

class LabelPattern : public ::testing::TestWithParam<LabelCase> {};

// The pattern must cover the label from end to end: "main" matches neither the longer "main2" nor
// the shorter "mai".
TEST_P(LabelPattern, MatchesWholeLabel) {
  const auto& c = GetParam();
  EXPECT_EQ(label_matches(c.pattern, c.label), c.matches) << c.pattern << " vs " << c.label;
}

// A star may stand for nothing, so "viewer-*" takes "viewer-", but the dash itself is required and
// "viewers" fails. In "a*b*c" the pieces must come in order and the last must end the label, so
// "aXXbYY" fails for want of the final c.
INSTANTIATE_TEST_SUITE_P(
    Patterns, LabelPattern,
    ::testing::Values(LabelCase{"main", "main", true}, LabelCase{"main", "main2", false},
                      LabelCase{"main", "mai", false}, LabelCase{"viewer", "viewer", true},
                      LabelCase{"viewer-*", "viewer-", true},
                      LabelCase{"viewer-*", "viewer-abc-123", true},
                      LabelCase{"viewer-*", "viewer2", false},
                      LabelCase{"viewer-*", "viewers", false}, LabelCase{"*", "", true},
                      LabelCase{"a*b*c", "aXXbYYc", true}, LabelCase{"a*b*c", "aXXbYY", false},
                      LabelCase{"*-debug", "live-debug", true}));

// Only the identifier swaps underscores for dashes. The command list keeps the name as it is,
// because calls are compared with that.
TEST(PermissionIds, DashedFromCommandName) {
  auto allow = allow_permission("get_available_sims");
  EXPECT_EQ(allow.identifier, "allow-get-available-sims");
  EXPECT_EQ(allow.allow, std::vector<std::string>{"get_available_sims"});
  EXPECT_TRUE(allow.deny.empty());
  auto deny = deny_permission("get_available_sims");
  EXPECT_EQ(deny.identifier, "deny-get-available-sims");
  EXPECT_EQ(deny.deny, std::vector<std::string>{"get_available_sims"});
}

TEST(WindowLabel, OnlyPermittedCharacters) {
  EXPECT_TRUE(validate_window_label("viewer-abc_1:/x"));
  auto bad = validate_window_label("viewer-a b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "Window labels must only include alphanumeric characters, `-`, `/`, `:` and `_`.");
  // An empty label has no forbidden character but is refused all the same.
  EXPECT_FALSE(validate_window_label(""));
}

// A bridge-like plug-in: most commands granted by its default set, one with no permission at
// all, one denied explicitly by a second capability.
class WindowPermissions : public ::testing::Test {
 protected:
  void SetUp() override {
    CommandTable table;
    for (const char* c : {"connect_sim", "get_telemetry", "configure_sim"}) {
      // Each command answers with the name it was called by. The tests see "connect_sim" for
      // "plugin:sim-bridge|connect_sim", which shows that the handler gets the name without its
      // prefix.
      table.sync(c, [](Invoke& call) -> InvokeResult { return Json(call.command); });
    }
    Plugin plugin{.name = "sim-bridge", .invoke = table.handler()};
    auto& p = plugin.permissions;
    // Leaves out configure_sim, which therefore has a handler but no permission.
    for (const char* c : {"connect_sim", "get_telemetry"}) {
      p.permissions.push_back(allow_permission(c));
      // Defined but kept out of the default set. It has to be in the table for the kiosk
      // capability to name it.
      p.permissions.push_back(deny_permission(c));
      p.default_set.push_back(allow_permission(c).identifier);
    }
    CommandTable own;
    // Belongs to the application, not to a plug-in, and no capability mentions it.
    own.sync("get_recorder_status", [](Invoke&) -> InvokeResult { return Json("idle"); });
    auto built =
        Builder()
            .plugin(std::move(plugin))
            .invoke_handler(own.handler())
            .capability({.identifier = "app-windows",
                         .windows = {"main", "viewer", "viewer-*"},
                         .permissions = {"sim-bridge:default"}})
            .capability({.identifier = "kiosk",
                         .windows = {"kiosk"},
                         .permissions = {"sim-bridge:default", "sim-bridge:deny-connect-sim"}})
            .build();
    ASSERT_TRUE(built) << built.error();
    app_.emplace(std::move(*built));
  }
  // Turns the callback style of invoke into a plain return value: the reply fulfils the promise
  // and the caller blocks until then. A refusal arrives through the same callback, as text
  // starting with "err:".
  std::string call(std::string_view label, std::string_view command, bool local = true) {
    // The reply callback shares ownership, so the promise lives as long as either side needs it.
    auto promise = std::make_shared<std::promise<InvokeResult>>();
    auto future = promise->get_future();
    app_->handle().invoke(
        label, command, no_args(), [promise](InvokeResult r) { promise->set_value(std::move(r)); },
        local);
    return outcome(future.get());
  }
  std::optional<App> app_;
};

TEST_F(WindowPermissions, GrantedWindowsRunPluginCommands) {
  // None of these windows has been created. The decision rests on the label alone.
  for (const char* label : {"main", "viewer", "viewer-", "viewer-session-42"}) {
    EXPECT_EQ(call(label, "plugin:sim-bridge|connect_sim"), "ok:\"connect_sim\"") << label;
  }
}

TEST_F(WindowPermissions, OtherWindowsAreRefused) {
  // "Main" is refused because labels are compared with case, and "viewers" because the pattern
  // needs the dash.
  for (const char* label : {"viewer2", "viewers", "live-debug", "Main"}) {
    EXPECT_EQ(call(label, "plugin:sim-bridge|get_telemetry"),
              "err:Command plugin:sim-bridge|get_telemetry not allowed by ACL")
        << label;
  }
}

TEST_F(WindowPermissions, CommandWithoutPermissionIsRefusedEverywhere) {
  // "main" holds the plug-in's default set and the handler exists, yet a command is refused until
  // some permission names it.
  EXPECT_EQ(call("main", "plugin:sim-bridge|configure_sim"),
            "err:Command plugin:sim-bridge|configure_sim not allowed by ACL");
}

TEST_F(WindowPermissions, ApplicationCommandsPassWithoutCheck) {
  // This label is in no capability, so a plug-in command would be refused here.
  EXPECT_EQ(call("live-debug", "get_recorder_status"), "ok:\"idle\"");
}

TEST_F(WindowPermissions, DenialWinsOverGrant) {
  // Both commands come with the same default set. The extra denial takes away only the one it
  // names.
  EXPECT_EQ(call("kiosk", "plugin:sim-bridge|get_telemetry"), "ok:\"get_telemetry\"");
  EXPECT_EQ(call("kiosk", "plugin:sim-bridge|connect_sim"),
            "err:Command plugin:sim-bridge|connect_sim not allowed by ACL");
}

TEST_F(WindowPermissions, RemotePagesAreRefusedByLocalCapability) {
  // The same call succeeds from a local page, so the local flag alone changes the answer.
  EXPECT_EQ(call("main", "plugin:sim-bridge|connect_sim", /*local=*/false),
            "err:Command plugin:sim-bridge|connect_sim not allowed by ACL");
}

TEST(AclResolve, ReportsUnknownNamesAndCycles) {
  std::map<std::string, PluginPermissions, std::less<>> tables;
  tables["p"].permissions.push_back(allow_permission("a"));
  // The set's only member is itself, so expanding it without a check for cycles would not end.
  // Inside a table a bare name refers to the same table, whereas a capability must write the entry
  // and a colon.
  tables["p"].sets.push_back({"loop", {"loop"}});
  tables["core:window"].permissions.push_back(allow_permission("create"));
  auto cap = [](std::string permission) {
    return std::vector<Capability>{
        {.identifier = "c", .windows = {"main"}, .permissions = {std::move(permission)}}};
  };
  EXPECT_EQ(Acl::resolve(tables, cap("q:default")).error(), "unknown plugin `q` in capability `c`");
  EXPECT_EQ(Acl::resolve(tables, cap("p:allow-b")).error(),
            "unknown permission `p:allow-b` in capability `c`");
  EXPECT_EQ(Acl::resolve(tables, cap("p:loop")).error(), "permission set `p:loop` contains itself");
  EXPECT_EQ(Acl::resolve(tables, cap("nocolon")).error(),
            "invalid permission `nocolon` in capability `c`");
  // Core plug-ins are routed without their "core:" prefix.
  auto core = Acl::resolve(tables, cap("core:window:allow-create"));
  ASSERT_TRUE(core) << core.error();
  // The table is called "core:window" but calls arrive as "plugin:window|create", so the grant
  // must be stored under the shorter name.
  EXPECT_EQ(core->granted_commands(), std::vector<std::string>{"plugin:window|create"});
  EXPECT_TRUE(core->check("plugin:window|create", "main", true));
}

TEST(AclResolve, BuildFailsOnBadCapability) {
  auto built =
      Builder()
          .capability({.identifier = "c", .windows = {"main"}, .permissions = {"nobody:default"}})
          .build();
  ASSERT_FALSE(built);
  // The resolver's message comes out of build unchanged, so a bad capability stops the application
  // before it has an app to run.
  EXPECT_EQ(built.error(), "unknown plugin `nobody` in capability `c`");
}

}  // namespace
}  // namespace shell
