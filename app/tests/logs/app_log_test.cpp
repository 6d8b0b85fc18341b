/*
 * Checks how log filter texts are parsed and matched, how the environment picks the filter and
 * colour, and how logged events reach an in-memory ring and then an app's listeners. The filter
 * and environment tests run through tables and need no pipeline. The AppLogTest cases share one
 * process-wide pipeline with the filter `info,pacefold=debug`, so the fixture empties the ring
 * before each case and drops the app handle after it. An event that passes the filter can be read
 * back through get_app_logs at once, and goes out as `app-log` when a handle has been set.
 */
#include <gtest/gtest.h>

#include <pacefold/logs/app_log.hpp>
#include <shell/builder.hpp>
#include <shell/headless.hpp>

#include "lib/test_env.hpp"

namespace pacefold {
namespace {

namespace log = support::log;

struct FilterCase {
  const char* filter;
  const char* target;
  log::Level level;
  bool passes;
};

// A rule's target matches as a plain text prefix, so `pacefold=debug` also covers `pacefold_lib`.
// A rule for `pacefold_lib::recorder` leaves its parent `pacefold_lib` to the bare default level,
// and without a bare level an unmatched target is off even for errors.
TEST(LogFilter, Cases) {
  // The rows keep bare pointers into this string, so it has to outlive the table.
  const std::string def(log::kDefaultFilter);
  const std::vector<FilterCase> cases = {
      {def.c_str(), "pacefold_lib::recorder", log::Level::Debug, true},
      {def.c_str(), "sim_bridge::provider", log::Level::Debug, true},
      {def.c_str(), "activity_store::db", log::Level::Debug, false},
      {def.c_str(), "activity_store::db", log::Level::Info, true},
      {def.c_str(), "shell", log::Level::Info, true},
      {def.c_str(), "shell", log::Level::Debug, false},
      {"warn,pacefold_lib::recorder=trace", "pacefold_lib::recorder", log::Level::Trace, true},
      {"warn,pacefold_lib::recorder=trace", "pacefold_lib", log::Level::Info, false},
      {"warn,pacefold_lib::recorder=trace", "sim_bridge", log::Level::Error, true},
      {"info,pacefold_lib=bogus,pacefold=debug", "pacefold_lib", log::Level::Debug, true},
      {"info,pacefold_lib=bogus,pacefold=debug", "shell", log::Level::Info, true},
      {"", "pacefold_lib", log::Level::Error, false},
      {"pacefold=info", "shell", log::Level::Error, false},
      {"WARN,pacefold=OFF", "pacefold_lib", log::Level::Error, false},
  };
  for (const auto& c : cases) {
    auto filter = log::Filter::parse(c.filter);
    EXPECT_EQ(filter.enabled(c.target, c.level), c.passes)
        << c.filter << " / " << c.target << " / " << log::level_name(c.level);
  }
  // A directive with an unreadable level is dropped and reported while its neighbours still apply,
  // so exactly one rejection is expected from three directives.
  std::vector<log::Filter::Rejected> rejected;
  (void)log::Filter::parse("info,pacefold_lib=bogus,pacefold=debug", &rejected);
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_TRUE(rejected[0].line().starts_with("ignoring `pacefold_lib=bogus`: "))
      << rejected[0].line();
}

struct EnvCase {
  const char* log_filter;  // null: unset
  const char* no_color;    // null: unset
  std::string filter;
  bool color;
};

// NO_COLOR switches colour off when it has text; set but empty, it leaves colour on. A filter
// variable that is not valid UTF-8 falls back to the default filter.
TEST(LogSetup, FromEnvironment) {
  const std::vector<EnvCase> cases = {
      {nullptr, nullptr, std::string(log::kDefaultFilter), true},
      {"warn", "", "warn", true},
#ifdef _WIN32
      // Windows has no empty variables: setting one empty removes it.
      {"", "1", std::string(log::kDefaultFilter), false},
#else
      {"", "1", "", false},
#endif
#ifndef _WIN32  // Windows keeps its environment as UTF-16 text: bytes that are none cannot be set
      {"\xff\xfe", nullptr, std::string(log::kDefaultFilter), true},
#endif
  };
  // Both variables are set or removed for each row, so no row sees what the row before it left
  // behind.
  for (const auto& c : cases) {
    if (c.log_filter) {
      pacefold::test::set_env(std::string(log::kFilterEnvVar), c.log_filter);
    } else {
      pacefold::test::unset_env(std::string(log::kFilterEnvVar));
    }
    if (c.no_color) {
      pacefold::test::set_env("NO_COLOR", c.no_color);
    } else {
      pacefold::test::unset_env("NO_COLOR");
    }
    auto setup = log_setup_from_environment();
    EXPECT_EQ(setup.filter, c.filter);
    EXPECT_EQ(setup.color, c.color);
  }
}

class AppLogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A second install in the same process is refused, so the result of the first is kept in a
    // static and reused if the suite is set up again.
    static bool once = [] {
      return install_log_pipeline({.filter = "info,pacefold=debug", .color = false}).has_value();
    }();
    ASSERT_TRUE(once);
  }
  void SetUp() override { clear_app_logs(); }
  void TearDown() override { clear_log_app_handle(); }
  test::TempHome home;
};

TEST_F(AppLogTest, SecondInstallIsRefused) {
  auto again = install_log_pipeline({.filter = "info"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "failed to set global default subscriber");
}

TEST_F(AppLogTest, RingKeepsTheLastThousandInOrder) {
  auto logger = log::get("pacefold_lib");
  logger->info("first");
  const auto first_id = get_app_logs().back().id;
  for (int i = 2; i <= 1001; ++i) logger->info("line {}", i);
  auto entries = get_app_logs();
  ASSERT_EQ(entries.size(), 1000u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].id, first_id + 1 + i);
  }
  EXPECT_EQ(entries.front().message, "line 2");
  EXPECT_EQ(entries.back().message, "line 1001");
}

// Outside text reaches the viewer as it reaches the log file: controls and reordering marks
// escaped, and a message longer than the cap cut at a character boundary with its length.
TEST_F(AppLogTest, RingEscapesControlsAndCapsLongMessages) {
  auto logger = log::get("pacefold_lib");
  // The two-byte character starts at byte 8191, so a cut at 8192 would split it. The text is cut
  // before it instead, and the note gives the full length: 8191 + 2 + 85454 = 93647 bytes.
  const std::string long_text = std::string(8191, 'a') + "\xC3\xA9" + std::string(85454, 'b');
  const struct {
    std::string message;
    std::string kept;
  } cases[] = {
      {"plain \xC3\xA9t\xC3\xA9", "plain \xC3\xA9t\xC3\xA9"},
      {"red \x1b[31mtext", "red \\u{1b}[31mtext"},
      {"line\nINFO forged", "line\\nINFO forged"},
      {"abc\xE2\x80\xAEgpj.exe", "abc\\u{202e}gpj.exe"},
      {"bell\x07 del\x7f", "bell\\u{7} del\\u{7f}"},
      {std::string(8192, 'x'), std::string(8192, 'x')},
      {long_text, std::string(8191, 'a') + " \xE2\x80\xA6 (93647 bytes)"},
  };
  for (const auto& c : cases) {
    logger->info("{}", c.message);
    EXPECT_EQ(get_app_logs().back().message, c.kept);
  }
}

TEST_F(AppLogTest, ClearKeepsTheSequenceAndFilteredEventsTakeNoId) {
  auto logger = log::get("pacefold_lib");
  logger->info("before");
  const auto last = get_app_logs().back().id;
  clear_app_logs();
  EXPECT_TRUE(get_app_logs().empty());
  // Debug from this target is below the filter's `info`. Had it used up an id, the warning below
  // would carry last + 2.
  log::get("activity_store::db")->debug("suppressed");
  logger->warn("after");
  auto entries = get_app_logs();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, last + 1);
  EXPECT_EQ(entries[0].level, "WARN");
}

TEST_F(AppLogTest, EntriesReachTheWindowsOnlyAfterTheHandOver) {
  auto engine = std::make_shared<shell::HeadlessEngine>();
  shell::Builder builder;
  builder.engine(engine);
  auto app = builder.build();
  ASSERT_TRUE(app);
  std::vector<std::string> seen;
  app->handle().listen(
      "app-log", [&](const shell::Event& e) { seen.push_back(support::json::to_json(e.payload)); });
  // Logged while the listener exists but no handle is set: it lands in the ring and is not sent
  // later, hence one event seen against two entries.
  log::get("pacefold_lib")->info("not yet");
  set_log_app_handle(app->handle());
  log::get("pacefold_lib::recorder")->debug("now");
  ASSERT_EQ(seen.size(), 1u);
  const auto entry = get_app_logs().back();
  EXPECT_EQ(seen[0], "{\"id\":" + std::to_string(entry.id) + ",\"timestamp\":\"" + entry.timestamp +
                         "\",\"level\":\"DEBUG\",\"target\":\"pacefold_lib::recorder\","
                         "\"source\":\"backend\",\"message\":\"now\"}");
  EXPECT_TRUE(entry.timestamp.ends_with("+00:00")) << entry.timestamp;
  EXPECT_EQ(get_app_logs().size(), 2u);
  // The handle is dropped while the app still runs; TearDown would come only after the local app
  // is gone.
  clear_log_app_handle();
  app->shutdown();
}

// What the front-end's log console shows of an event with fields, and of a record a library
// logged through spdlog's own facade once the pipeline is installed.
TEST_F(AppLogTest, FieldsAndLibraryRecordsReachTheConsoleViewWithTheirFields) {
  log::log_event(*log::get("pacefold_lib::recorder"), log::Level::Info, "done",
                 {log::field("count", 3)});
  EXPECT_EQ(get_app_logs().back().message, "done | count=3");
  // The expected line number is this line plus one, so nothing may be put between it and the
  // SPDLOG_INFO call.
  const int line = __LINE__ + 1;
  SPDLOG_INFO("library says {}", "hi");
  const auto entry = get_app_logs().back();
  EXPECT_EQ(entry.target, "log");
  EXPECT_EQ(entry.message, "library says hi | log.module_path=" + std::string(__FUNCTION__) +
                               " log.file=" + __FILE__ + " log.line=" + std::to_string(line));
  SPDLOG_LOGGER_WARN(log::facade("libsomething"), "careful");
  EXPECT_TRUE(get_app_logs().back().message.starts_with("careful | log.target=libsomething "))
      << get_app_logs().back().message;
}

}  // namespace
}  // namespace pacefold
