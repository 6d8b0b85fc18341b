/*
 * Checks the logging library from its parts up to the whole pipeline. Filter, ring and throttle
 * are first driven alone, on their own instances and with hand-set clocks where time matters, so
 * the results are exact. The pipeline tests then call init to set a filter, get loggers by target,
 * and look at what arrives in a Capture and in the process-wide ring. That ring and the filter
 * outlive a test, so these tests look at the newest entries or at growth, and finish by calling
 * init again with the default filter.
 */
#include "support/log.hpp"

#include <gtest/gtest.h>

namespace lg = support::log;

namespace {

// A bare level applies to targets that no directive matches, and a matching directive overrides it
// in either direction. Matching is by prefix of the text, not by whole path segments: "pacefold"
// also covers "pacefold_lib::recorder". In "INFO,Pacefold=Off" even an Error is dropped, because
// the directive wins over the bare level; the row also shows that level names may be in any case.
TEST(LogFilter, DirectivesTable) {
  struct Case {
    const char* filter;
    const char* target;
    lg::Level level;
    bool passes;
  };
  const Case cases[] = {
      {"info,pacefold=debug,sim_bridge=debug,activity_store=info", "pacefold_lib::recorder",
       lg::Level::Debug, true},
      {"info,pacefold=debug,sim_bridge=debug,activity_store=info", "sim_bridge::provider",
       lg::Level::Debug, true},
      {"info,pacefold=debug,sim_bridge=debug,activity_store=info", "activity_store::db",
       lg::Level::Debug, false},
      {"info,pacefold=debug,sim_bridge=debug,activity_store=info", "shell", lg::Level::Info, true},
      {"info,pacefold=debug,sim_bridge=debug,activity_store=info", "shell", lg::Level::Debug,
       false},
      {"warn,pacefold_lib::recorder=trace", "pacefold_lib::recorder", lg::Level::Trace, true},
      {"warn,pacefold_lib::recorder=trace", "pacefold_lib::uploader", lg::Level::Info, false},
      {"warn,pacefold_lib::recorder=trace", "x", lg::Level::Error, true},
      // The longest matching target wins, whatever the order.
      {"pacefold_lib::recorder=error,pacefold=trace", "pacefold_lib::recorder", lg::Level::Warn,
       false},
      {"pacefold=trace,pacefold_lib::recorder=error", "pacefold_lib::recorder", lg::Level::Warn,
       false},
      // No bare level: an unmatched target does not pass.
      {"pacefold=debug", "sim_bridge", lg::Level::Error, false},
      {"", "pacefold", lg::Level::Error, false},
      {"INFO,Pacefold=Off", "Pacefold::x", lg::Level::Error, false},
      {"off,pacefold=WARN", "pacefold", lg::Level::Warn, true},
  };
  for (const auto& c : cases) {
    const auto f = lg::Filter::parse(c.filter);
    EXPECT_EQ(f.enabled(c.target, c.level), c.passes) << c.filter << " / " << c.target;
  }
  EXPECT_EQ(lg::Filter::parse(lg::kDefaultFilter).max_level(), lg::Level::Debug);
}

TEST(LogFilter, BadDirectiveIsIgnoredWithOneLine) {
  // The optional second argument collects the pieces that could not be parsed; the rest of the
  // filter still takes effect.
  std::vector<lg::Filter::Rejected> rejected;
  const auto f = lg::Filter::parse("info,sim_bridge=loud,pacefold=debug", &rejected);
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].piece, "sim_bridge=loud");
  EXPECT_TRUE(rejected[0].line().starts_with("ignoring `sim_bridge=loud`: ")) << rejected[0].line();
  EXPECT_TRUE(f.enabled("pacefold", lg::Level::Debug));
  // With its directive rejected, sim_bridge falls back to the bare "info": Info passes and Debug
  // does not.
  EXPECT_TRUE(f.enabled("sim_bridge", lg::Level::Info));
  EXPECT_FALSE(f.enabled("sim_bridge", lg::Level::Debug));
}

TEST(LogRing, OverflowKeepsTheLastThousandOldestFirst) {
  // The clock stands still, so the timestamp in the JSON below is predictable. The fraction ends
  // in zeros to show that all nine digits are written.
  support::time::ManualSystemClock clock(support::time::from_unix_seconds(1797272523) +
                                         std::chrono::nanoseconds(123456700));
  lg::Ring ring(1000, &clock);
  // Counting from 1 makes the number in each message equal to the id the ring assigns. The 1001st
  // push drops id 1, so index k holds id k + 2, from 2 up to 1001.
  for (int i = 1; i <= 1001; ++i)
    ring.push(lg::Level::Info, "t", std::string("m").append(std::to_string(i)));
  auto entries = ring.entries();
  ASSERT_EQ(entries.size(), 1000u);
  for (std::size_t k = 0; k < entries.size(); ++k) {
    EXPECT_EQ(entries[k].id, k + 2);
    EXPECT_EQ(entries[k].message, std::string("m").append(std::to_string(k + 2)));
  }
  EXPECT_EQ(support::json::to_json(entries[0]),
            R"({"id":2,"timestamp":"2026-12-14T18:22:03.123456700+00:00","level":"INFO",)"
            R"("target":"t","source":"backend","message":"m2"})");
  ring.clear();
  ring.push(lg::Level::Warn, "t", "after");
  entries = ring.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, 1002u);  // ids continue after a clear
}

// The " | " appears only between a message and its fields; fields alone are joined by spaces, and
// with neither the text is "event". Quotes in the message are kept here, unlike in message_of
// below, which strips a pair from debug strings.
TEST(LogMessage, ComposedFromMessageAndFields) {
  EXPECT_EQ(lg::compose_message(std::nullopt, {}), "event");
  EXPECT_EQ(lg::compose_message("done", {{"count", "3"}}), "done | count=3");
  EXPECT_EQ(lg::compose_message(std::nullopt, {{"a", "1"}, {"b", "2"}}), "a=1 b=2");
  EXPECT_EQ(lg::compose_message("\"quoted\"", {}), "\"quoted\"");
}

TEST(LogRing, ListenerMayLogWithoutDeadlock) {
  lg::Ring ring(10);
  int seen = 0;
  // The inner push calls this listener again, but with another message, so the recursion ends
  // after two calls. A ring that held a non-recursive lock while calling its listener would hang
  // here.
  ring.set_listener([&](const lg::Entry& e) {
    ++seen;
    if (e.message == "first") ring.push(lg::Level::Info, "t", "from listener");
  });
  ring.push(lg::Level::Info, "t", "first");
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(ring.entries().size(), 2u);
}

TEST(LogPipeline, LoggersFollowTheFilterAndFeedRingAndCapture) {
  // The quiet logger falls under the bare "warn", while "support_test::loud::inner" matches the
  // longer directive by prefix and gets "debug". Of the four calls below, only the warning and the
  // debug line pass.
  lg::init({.filter = "warn,support_test::loud=debug", .console = false});
  lg::Capture capture;
  // Other tests may have left entries in the shared ring, so its size is compared with this
  // starting point. The capture is new and can be checked for an exact count.
  const auto before = lg::ring().entries().size();
  auto quiet = lg::get("support_test::quiet");
  auto loud = lg::get("support_test::loud::inner");
  quiet->info("not shown {}", 1);
  quiet->warn("shown {}", 2);
  loud->debug("debug shown {}", 3);
  loud->trace("trace not shown");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "support_test::quiet");
  EXPECT_EQ(records[0].message, "shown 2");
  // The target given here is shorter than the logger's full name, so contains does not need an
  // exact match on the target.
  EXPECT_TRUE(capture.contains(lg::Level::Debug, "support_test::loud", "debug shown 3"));
  const auto ring = lg::ring().entries();
  ASSERT_GE(ring.size(), before + 2);
  EXPECT_EQ(ring.back().level, "DEBUG");
  EXPECT_EQ(ring.back().target, "support_test::loud::inner");
  // A new filter applies to loggers that exist already.
  lg::set_filter(lg::Filter::parse("error"));
  // The earlier records have to go, or the check for an empty capture would fail whatever the new
  // filter does.
  capture.clear();
  quiet->warn("now hidden");
  EXPECT_TRUE(capture.records().empty());
  // The filter belongs to the whole process; left at "error", it would hide records in tests that
  // run later.
  lg::init({.filter = std::string(lg::kDefaultFilter), .console = false});
}

// The capture layer's message, for the events the front-end's console shows.
TEST(LogFieldVisitor, MessageFromFieldsInTheirOrder) {
  using F = lg::EventField;
  // Each row lists the fields in the order they are recorded. How a field was made decides its
  // text: one from debug_field loses an enclosing pair of quotes, while str_field and field keep a
  // string as given. A lone quote is not a pair and stays.
  const struct {
    std::vector<F> fields;
    const char* message;
  } cases[] = {
      {{lg::debug_field("message", "only text")}, "only text"},
      {{lg::debug_field("message", "done"), lg::field("count", 3)}, "done | count=3"},
      {{lg::field("a", 1), lg::field("b", 2)}, "a=1 b=2"},
      {{}, "event"},
      // A debug string loses one pair of quotes; what it escaped inside stays escaped.
      {{lg::debug_field("message", "m"), lg::debug_field("path", R"("C:\x \"y\"")")},
       R"(m | path=C:\x \"y\")"},
      {{lg::debug_field("message", "m"), lg::debug_field("q", "\"")}, "m | q=\""},
      {{lg::debug_field("message", "\"quoted\"")}, "quoted"},
      // A plain string is taken as it is, also as the message.
      {{lg::str_field("message", "\"kept\""), lg::field("who", "\"me\"")}, "\"kept\" | who=\"me\""},
      {{lg::field("ok", true), lg::field("ratio", 0.5), lg::field("n", std::uint64_t{7})},
       "ok=true ratio=0.5 n=7"},
      // A later message replaces an earlier one.
      {{lg::debug_field("message", "first"), lg::debug_field("message", "second")}, "second"},
  };
  for (const auto& c : cases) {
    lg::Event e;
    e.fields = c.fields;
    EXPECT_EQ(lg::AppLogLayer::message_of(e), c.message);
  }
}

// Lines of one kind: one per interval, the next one after it with the count held back.
TEST(LogThrottle, OneLinePerKindAndIntervalWithTheCountHeldBack) {
  support::time::ManualSteadyClock clock;
  lg::Throttle throttle(std::chrono::seconds(10), &clock);
  using namespace std::chrono_literals;
  // Each advance is added to the time the previous steps reached, so the rows depend on their
  // order. For a held line, held_back is the running count including that line; for a passing
  // line, it is the number held since the last one that passed, and the count then starts again.
  const struct {
    std::chrono::milliseconds advance;
    const char* kind;
    bool pass;
    std::uint64_t held_back;
  } steps[] = {
      {0ms, "length", true, 0},     {1ms, "length", false, 1},    {1ms, "length", false, 2},
      {1ms, "sender", true, 0},     {9000ms, "length", false, 3}, {996ms, "length", false, 4},
      {1ms, "length", true, 4},     {1ms, "length", false, 1},    {10000ms, "sender", true, 0},
      {10000ms, "length", true, 1}, {0ms, "length", false, 1},
  };
  for (const auto& s : steps) {
    clock.advance(s.advance);
    const auto got = throttle.admit(s.kind);
    EXPECT_EQ(got.pass, s.pass) << s.kind << " after " << s.advance.count();
    EXPECT_EQ(got.held_back, s.held_back) << s.kind << " after " << s.advance.count();
  }
}

// Through the real pipeline: named fields reach the ring (what the front-end shows) and the
// capture in the "message | k=v" form; a throttled line carries its count; and records of the
// plain facade are under "log" with where they came from.
TEST(LogPipeline, FieldsAndFacadeRecordsReachTheRingAsTheConsoleViewShowsThem) {
  lg::init({.filter = "warn,support_test=debug,log=info", .console = false});
  lg::Capture capture;
  auto logger = lg::get("support_test::fields");
  lg::log_event(*logger, lg::Level::Info, "done", {lg::field("count", 3), lg::field("who", "me")});
  EXPECT_EQ(lg::ring().entries().back().message, "done | count=3 who=me");
  EXPECT_EQ(capture.records().back().message, "done | count=3 who=me");
  // Trace is below the "debug" set for support_test, so the newest record must still be the one
  // before.
  lg::log_event(*logger, lg::Level::Trace, "filtered", {lg::field("x", 1)});
  EXPECT_EQ(capture.records().back().message, "done | count=3 who=me");
  logger->info("plain {}", 1);  // after a call with fields, none linger
  EXPECT_EQ(lg::ring().entries().back().message, "plain 1");

  support::time::ManualSteadyClock clock;
  lg::Throttle throttle(std::chrono::seconds(5), &clock);
  for (int i = 0; i < 1000; ++i) {
    lg::log_throttled(*logger, throttle, "bad", lg::Level::Warn, "bad thing " + std::to_string(i));
  }
  clock.advance(std::chrono::seconds(5));
  lg::log_throttled(*logger, throttle, "bad", lg::Level::Warn, "bad thing last");
  std::vector<std::string> bad;
  // The capture also holds the earlier records of this test, so the throttled lines are picked out
  // by their prefix.
  for (const auto& r : capture.records()) {
    if (r.message.starts_with("bad thing")) bad.push_back(r.message);
  }
  EXPECT_EQ(bad, (std::vector<std::string>{"bad thing 0", "bad thing last | suppressed=999"}));

  // This must stay directly above the macro call, since the expected text contains that call's
  // line number. The macro is used because it records file, line and function; the logger's plain
  // info() call does not.
  const int line = __LINE__ + 1;
  SPDLOG_LOGGER_INFO(lg::facade("libfoo::net"), "connected to {}", "x");
  const auto from_library = lg::ring().entries().back();
  // The facade's own name is not the target. Its records are all filed under "log", which is what
  // "log=info" in the filter acts on, and the name moves into the log.target field.
  EXPECT_EQ(from_library.target, "log");
  EXPECT_EQ(from_library.message,
            "connected to x | log.target=libfoo::net log.module_path=" + std::string(__FUNCTION__) +
                " log.file=" + __FILE__ + " log.line=" + std::to_string(line));
  // From here on spdlog's free functions feed the same pipeline. They carry no source location or
  // facade name, so the message comes without any log.* fields.
  lg::install_facade_bridge();
  spdlog::info("no source");
  EXPECT_EQ(lg::ring().entries().back().target, "log");
  EXPECT_EQ(lg::ring().entries().back().message, "no source");
  spdlog::debug("below the facade's level");
  EXPECT_EQ(lg::ring().entries().back().message, "no source");
  lg::init({.filter = std::string(lg::kDefaultFilter), .console = false});
}

}  // namespace
