// Events to every window or one window, and in-process listeners.
#include <gtest/gtest.h>

#include "shell/builder.hpp"
#include "shell/headless.hpp"
#include "test_helpers.hpp"

namespace shell {
namespace {

using testing::json;

// Drives event delivery through a headless engine that records what each window would receive,
// while in-process listeners collect the same events in local variables. The fixture builds an app
// over that engine and opens two windows, so the number and window of the recorded deliveries tell
// a broadcast from a targeted send. Tests emit through the app handle and look at both sides as
// soon as the call returns, so listeners must have run by then. The last test builds its own app
// and fills the engine's record past its limits.
class Events : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_shared<HeadlessEngine>();
    auto built = Builder().engine(engine_).build();
    // A fatal assertion leaves SetUp here, so the failed result is not dereferenced on the next
    // line.
    ASSERT_TRUE(built) << built.error();
    app_.emplace(std::move(*built));
    // The order counts: the broadcast test expects the delivery to "main" before the one to
    // "viewer-s1".
    for (const char* label : {"main", "viewer-s1"}) {
      ASSERT_TRUE(handle().create_window({.label = label}));
    }
  }
  AppHandle handle() { return app_->handle(); }
  // Shared with the builder, so the test can read the deliveries while the app uses the same
  // engine.
  std::shared_ptr<HeadlessEngine> engine_;
  std::optional<App> app_;
};

TEST_F(Events, ToAllReachesEveryWindowAndListener) {
  std::vector<Event> heard;
  handle().listen("lap-completed", [&](const Event& e) { heard.push_back(e); });
  ASSERT_TRUE(handle().emit("lap-completed", json(R"({"lap":3,"time":92.5})")));
  auto delivered = engine_->delivered();
  ASSERT_EQ(delivered.size(), 2u);
  for (const auto& d : delivered) {
    EXPECT_EQ(d.event, "lap-completed");
    EXPECT_EQ(d.payload_json, R"({"lap":3,"time":92.5})");
  }
  EXPECT_EQ(delivered[0].window, "main");
  EXPECT_EQ(delivered[1].window, "viewer-s1");
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].payload, json(R"({"lap":3,"time":92.5})"));
  // A broadcast carries no target; this is how a listener tells it from an event sent to one
  // window.
  EXPECT_FALSE(heard[0].target.has_value());
}

TEST_F(Events, ToOneWindowReachesOnlyThatWindow) {
  std::vector<Event> heard;
  // Listening without a name also hears events aimed at a single window, with that window's label
  // as the target.
  handle().listen_any([&](const Event& e) { heard.push_back(e); });
  ASSERT_TRUE(handle().emit_to("viewer-s1", "activity-store://daemon-event", json("null")));
  ASSERT_EQ(engine_->delivered().size(), 1u);
  EXPECT_EQ(engine_->delivered_to("viewer-s1").size(), 1u);
  EXPECT_TRUE(engine_->delivered_to("main").empty());
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].target, "viewer-s1");
  // A window that does not exist receives nothing, and that is not an error.
  EXPECT_TRUE(handle().emit_to("gone", "x", json("1")));
  // Still the one delivery from the first send, so the unknown label added nothing.
  EXPECT_EQ(engine_->delivered().size(), 1u);
}

TEST_F(Events, ListenersFilterByNameAndCanLeave) {
  int statuses = 0, any = 0;
  auto id = handle().listen("recorder-status", [&](const Event&) { ++statuses; });
  handle().listen_any([&](const Event&) { ++any; });
  ASSERT_TRUE(handle().emit("recorder-status", json("{}")));
  ASSERT_TRUE(handle().emit("app-log", json("{}")));
  handle().unlisten(id);
  ASSERT_TRUE(handle().emit("recorder-status", json("{}")));
  // Of three emits, the first counts, the second has another name and the third comes after
  // unlisten. The nameless listener hears all three.
  EXPECT_EQ(statuses, 1);
  EXPECT_EQ(any, 3);
}

TEST_F(Events, ThrowingListenerDoesNotStopOthers) {
  int after = 0;
  handle().listen("e", [](const Event&) { throw std::runtime_error("listener bug"); });
  handle().listen("e", [&](const Event&) { ++after; });
  // The exception stays inside the shell: the emit still succeeds and the second listener,
  // registered later, still runs.
  EXPECT_TRUE(handle().emit("e", json("1")));
  EXPECT_EQ(after, 1);
}

TEST_F(Events, InvalidNamesAreRefused) {
  auto bad = handle().emit("lap completed", json("1"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "only alphanumeric, '-', '/', ':', '_' permitted for event names");
  EXPECT_FALSE(handle().emit_to("bad label", "e", json("1")));
  // Both refusals happen before delivery, so no window got a part of either event.
  EXPECT_TRUE(engine_->delivered().empty());
}

TEST_F(Events, ListenerMayEmitWhileHandling) {
  // A listener that logs or emits must not deadlock on the shell's own locks.
  int relayed = 0;
  // The inner emit runs while the outer one is still handling its listeners. It uses another name,
  // which ends the chain after one step; relaying under the same name would call this listener
  // again without end.
  handle().listen("daemon-event", [&](const Event& e) {
    (void)handle().emit("activity-store://daemon-event", e.payload);
  });
  handle().listen("activity-store://daemon-event", [&](const Event&) { ++relayed; });
  ASSERT_TRUE(handle().emit("daemon-event", json("2")));
  EXPECT_EQ(relayed, 1);
}

// A headless process keeps running for as long as the recorder does, and every log line is an
// event: only the most recent deliveries are kept, by count and by size.
TEST(HeadlessDeliveries, OnlyTheMostRecentAreKept) {
  auto engine = std::make_shared<HeadlessEngine>();
  auto built = Builder().engine(engine).build();
  ASSERT_TRUE(built) << built.error();
  auto app = built->handle();
  ASSERT_TRUE(app.create_window({.label = "main"}));
  const std::string big(1024 * 1024, 'x');
  // The second case expects as many whole payloads as fit the byte limit. Each is 1048576
  // characters plus two quotes, 1048578 bytes, and the division drops the remainder.
  const struct {
    const char* what;
    std::size_t count;
    std::string payload;  // a JSON string of this many bytes, or the event's number
    std::size_t kept;
  } cases[] = {
      {"many small", HeadlessEngine::kDeliveredKept + 500, "", HeadlessEngine::kDeliveredKept},
      {"a few large", 12, "\"" + big + "\"",
       HeadlessEngine::kDeliveredBytesKept / (big.size() + 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both cases share one engine, so deliveries of the previous case must not count here.
    engine->clear_delivered();
    for (std::size_t i = 0; i < c.count; ++i) {
      const std::string payload = c.payload.empty() ? std::to_string(i) : c.payload;
      ASSERT_TRUE(app.emit("n", json(payload)));
    }
    const auto kept = engine->delivered();
    ASSERT_EQ(kept.size(), c.kept);
    if (c.payload.empty()) {
      // Payloads run from 0 to count - 1 and the oldest go first. With 500 more than the limit, 0
      // to 499 are dropped and the front is 500.
      EXPECT_EQ(kept.front().payload_json, std::to_string(c.count - c.kept));
      EXPECT_EQ(kept.back().payload_json, std::to_string(c.count - 1));
    }
  }
}

}  // namespace
}  // namespace shell
