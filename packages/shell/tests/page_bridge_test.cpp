// The page message bridge: parsing what pages post, and the scripts sent back.
#include "shell/page_bridge.hpp"

#include <gtest/gtest.h>

#include "test_helpers.hpp"

namespace shell {
namespace {

using testing::json;

// Checks the text that passes between a page and the shell in both directions: posted JSON becomes
// an id, a command and arguments, and replies and events become JavaScript statements. Parsed
// calls are compared field by field and refusals by their message. Reply and event scripts are
// compared whole, whereas the longer page script is searched for the parts that depend on its
// inputs.
TEST(PageBridge, ParsesACall) {
  auto call = parse_page_call(R"({"id":7,"cmd":"plugin:sim-bridge|connect_sim",)"
                              R"("args":{"simulator":"leMansUltimate"}})");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->id, 7u);
  EXPECT_EQ(call->command, "plugin:sim-bridge|connect_sim");
  EXPECT_EQ(call->args, json(R"({"simulator":"leMansUltimate"})"));
  // Leaving out the arguments is allowed and yields an object, so a command can look up keys
  // without first testing for null.
  auto no_args = parse_page_call(R"({"id":1,"cmd":"get_preferences"})");
  ASSERT_TRUE(no_args);
  EXPECT_TRUE(no_args->args.is_object());
}

TEST(PageBridge, RefusesMalformedMessages) {
  struct Case {
    const char* message;
    const char* error;
  };
  // Every message here is well-formed JSON, so each refusal comes from the checks on its shape.
  // Negative and fractional numbers count as bad ids just like a missing one.
  for (const auto& c : std::initializer_list<Case>{
           {"[1]", "invalid page message: not an object"},
           {R"({"cmd":"x"})", "invalid page message: `id` must be a whole number"},
           {R"({"id":-1,"cmd":"x"})", "invalid page message: `id` must be a whole number"},
           {R"({"id":1.5,"cmd":"x"})", "invalid page message: `id` must be a whole number"},
           {R"({"id":1,"cmd":3})", "invalid page message: `cmd` must be a command name"},
           {R"({"id":1,"cmd":""})", "invalid page message: `cmd` must be a command name"}}) {
    auto call = parse_page_call(c.message);
    ASSERT_FALSE(call) << c.message;
    EXPECT_EQ(call.error(), c.error) << c.message;
  }
  // Text that is not JSON gets a reason after the common prefix, and only the prefix is fixed
  // here.
  auto broken = parse_page_call("{");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("invalid page message: ")) << broken.error();
}

TEST(PageBridge, ScriptsCarryExactJson) {
  EXPECT_EQ(reply_script(3, InvokeResult(json(R"({"a":1})"))),
            R"(window.__PACEFOLD__._settle(3,true,{"a":1});)");
  // The second argument tells the page whether the call succeeded. A rejection takes the same path
  // as a result, with false and the error as a JSON string.
  EXPECT_EQ(reply_script(4, reject_text("Command x not allowed by ACL")),
            R"(window.__PACEFOLD__._settle(4,false,"Command x not allowed by ACL");)");
  EXPECT_EQ(event_script("app-log", R"({"id":1})"),
            R"(window.__PACEFOLD__._emit("app-log",{"id":1});)");
  // The quote in the label must come out escaped, or it would end the string literal in the script
  // early.
  auto script = page_script("window.webkit.messageHandlers.pacefold.postMessage", "viewer-\"x");
  EXPECT_NE(script.find(R"(label: "viewer-\"x")"), std::string::npos);
  EXPECT_NE(script.find("window.webkit.messageHandlers.pacefold.postMessage(text)"),
            std::string::npos);
}

}  // namespace
}  // namespace shell
