// Answers already written as JSON text: a TextReply gets the text as it stands, through the whole
// dispatch; any other reply gets it as a value, and malformed text is refused.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/builder.hpp"
#include "shell/commands.hpp"
#include "shell/headless.hpp"
#include "shell/page_bridge.hpp"
#include "test_helpers.hpp"

namespace shell {
namespace {

using testing::body;
using testing::json;
using testing::outcome;

// What reached a TextReply, by which of its two paths.
struct Seen {
  // Kept as lists in arrival order, so comparing a whole list also catches an answer delivered
  // twice.
  std::vector<std::string> texts;
  std::vector<std::string> values;
};

// Both closures hold the record by shared_ptr, so it stays valid however long a responder keeps
// the reply.
InvokeCallback text_reply(const std::shared_ptr<Seen>& seen) {
  TextReply reply;
  reply.text = [seen](std::string json) { seen->texts.push_back(std::move(json)); };
  reply.value = [seen](InvokeResult r) { seen->values.push_back(outcome(r)); };
  return reply;
}

TEST(TextAnswer, TextReplyTakesTheTextOnceAndValuesAsBefore) {
  auto seen = std::make_shared<Seen>();
  {
    // The inner scope destroys the responder before the checks, so they also cover its destructor:
    // an answered one must not add a "returned no answer" rejection.
    Responder responder("cmd", text_reply(seen));
    // Text no value tree would give back byte for byte: key order and float forms kept.
    responder.resolve_json_text(R"([{"b":1,"a":0.000005}])");
    // The first answer wins; this value and the text after it are dropped.
    responder.resolve(Json(1));
    responder.resolve_json_text("[]");
    EXPECT_TRUE(responder.answered());
  }
  EXPECT_EQ(seen->texts, std::vector<std::string>{R"([{"b":1,"a":0.000005}])"});
  EXPECT_TRUE(seen->values.empty());

  {
    Responder responder("cmd", text_reply(seen));
    responder.reject_text("nope");
    responder.resolve_json_text("[1]");
  }
  { Responder unanswered("lost", text_reply(seen)); }
  // Rejections have no JSON text, so they reach even a TextReply by its value path: one explicit,
  // one from a responder destroyed unanswered.
  EXPECT_EQ(seen->values,
            (std::vector<std::string>{"err:nope", "err:command lost returned no answer"}));
  EXPECT_EQ(seen->texts.size(), 1u);
}

TEST(TextAnswer, PlainRepliesGetAValueAndMalformedTextIsRefused) {
  struct Case {
    const char* text;
    const char* expected;
  };
  for (const Case& c :
       std::initializer_list<Case>{{R"({"b":1,"a":[true,null]})", R"(ok:{"b":1,"a":[true,null]})"},
                                   {"[]", "ok:[]"},
                                   {R"([1,)", "err:command cmd answered malformed JSON: "},
                                   {"", "err:command cmd answered malformed JSON: "},
                                   {"1 2", "err:command cmd answered malformed JSON: "}}) {
    std::optional<std::string> got;
    {
      // Each delivery overwrites the last, so if the later resolve(Json(2)) got through, the
      // result would read "ok:2" and fail the comparison.
      Responder responder("cmd", [&got](InvokeResult r) { got = outcome(r); });
      responder.resolve_json_text(c.text);
      responder.resolve(Json(2));
    }
    ASSERT_TRUE(got) << c.text;
    // Compared by prefix because the parser's own detail follows the colon. Cut-off, empty and
    // trailing input ("1 2") all take this path.
    EXPECT_TRUE(got->starts_with(c.expected)) << c.text << " -> " << *got;
  }
}

// A command table's task answers text; the page path (headless page call) and an in-process
// caller each get it in their own form.
TEST(TextAnswer, TextTravelsThroughDispatchUnparsed) {
  CommandTable table;
  table.task("list", [](Invoke& call) {
    auto n = call.args().required<std::int32_t>("n");
    if (!n) return call.responder.reject_text(n.error());
    std::string text = "[";
    // For n = 2 this builds [1.0e-6,1.0e-6]. The spelling matters: a parse and rewrite gives 1e-6,
    // so the two forms tell whether the text was parsed on the way.
    for (int i = 0; i < *n; ++i) text += (i > 0 ? "," : "") + std::string("1.0e-6");
    call.responder.resolve_json_text(text + "]");
  });
  Plugin plugin{.name = "demo", .invoke = table.handler()};
  // The permission has to be declared and also listed in the default set, because the capability
  // below grants main just "demo:default".
  plugin.permissions.permissions.push_back(allow_permission("list"));
  plugin.permissions.default_set.push_back(allow_permission("list").identifier);
  auto engine = std::make_shared<HeadlessEngine>();
  auto built =
      Builder()
          .engine(engine)
          .plugin(std::move(plugin))
          .capability(
              {.identifier = "main-window", .windows = {"main"}, .permissions = {"demo:default"}})
          .build();
  ASSERT_TRUE(built) << built.error();

  // Whichever path answers fills the same promise, and the prefix records which one it was.
  auto page = std::make_shared<std::promise<std::string>>();
  TextReply reply;
  reply.text = [page](std::string json) { page->set_value("text:" + json); };
  reply.value = [page](InvokeResult r) { page->set_value("value:" + outcome(r)); };
  engine->page_call("main", "plugin:demo|list", body(R"({"n":2})"), reply);
  auto answer = page->get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(answer.get(), "text:[1.0e-6,1.0e-6]");

  // The in-process caller takes a value, so the same answer is parsed and comes back in the
  // serializer's spelling.
  EXPECT_EQ(
      outcome(invoke_and_wait(built->handle(), "main", "plugin:demo|list", body(R"({"n":2})"))),
      "ok:[1e-6,1e-6]");
  // A string where an integer is required makes the handler reject, and the message names the
  // argument.
  EXPECT_TRUE(
      outcome(invoke_and_wait(built->handle(), "main", "plugin:demo|list", body(R"({"n":"x"})")))
          .starts_with("err:invalid args `n`"));
  built->shutdown();
}

TEST(TextAnswer, ReplyScriptCarriesTheTextAsItStands) {
  // The text is spliced into the script unchanged: 0.000005 is not rewritten in exponent form.
  EXPECT_EQ(reply_script_text(9, R"([{"a":0.000005}])"),
            R"(window.__PACEFOLD__._settle(9,true,[{"a":0.000005}]);)");
  // Where text and value are spelled alike, both builders must produce the same script.
  EXPECT_EQ(reply_script_text(10, "[]"), reply_script(10, InvokeResult(json("[]"))));
}

}  // namespace
}  // namespace shell
