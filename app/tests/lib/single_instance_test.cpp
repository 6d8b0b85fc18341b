/*
 * Checks what a second launch does in the running instance: single_instance_callback takes the
 * later launch's arguments, turns links into events for the pages, brings back the main window and
 * writes log lines. The pages must get a link whole, token included, while the log may show just a
 * redacted and escaped form. The redaction helpers are therefore tested alone with tables of
 * arguments, and again through the callback with captured records.
 */
#include <gtest/gtest.h>

#include <pacefold/lib/single_instance.hpp>
#include <pacefold/logs/app_log.hpp>
#include <platform/local_pipe.hpp>
#include <platform/process.hpp>
#include <support/log.hpp>
#include <thread>

#include "lib/headless_app.hpp"

namespace pacefold {
namespace {

using namespace std::chrono_literals;
using test::HeadlessApp;

TEST(DeepLinkRedaction, QueryAndFragmentLeaveEveryUrlLikeArgument) {
  // The scheme is matched in any letter case and needs no slashes: "PACEFOLD:auth#cdToken=secret"
  // is cut at the '#'. An argument without a scheme, such as "what?ever", keeps its question mark.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"pacefold://auth/callback?cdToken=secret", "pacefold://auth/callback"},
      {"PaceFold://auth/callback?cdToken=secret", "PaceFold://auth/callback"},
      {"PACEFOLD:auth#cdToken=secret", "PACEFOLD:auth"},
      {"https://pacefold.io/x?a=1#b", "https://pacefold.io/x"},
      {"pacefold://auth/callback", "pacefold://auth/callback"},
      {"/usr/bin/pacefold", "/usr/bin/pacefold"},
      {"--minimized", "--minimized"},
      {"what?ever", "what?ever"},
  };
  for (const auto& [arg, shown] : cases) EXPECT_EQ(without_query(arg), shown) << arg;
  EXPECT_EQ(redacted_args_text({"/bin/pacefold", "PaceFold://a?cdToken=x", "say \"hi\""}),
            R"(["/bin/pacefold", "PaceFold://a", "say \"hi\""])");
}

struct CallbackFixture : ::testing::Test {
  HeadlessApp app;
  std::vector<std::pair<std::string, std::string>> events;
  std::mutex m;
  void SetUp() override {
    app.handle().listen_any([this](const shell::Event& e) {
      // Log events are left out so that the counts below cover just what the callback sends to the
      // pages.
      if (e.name == "app-log") return;
      std::lock_guard lock(m);
      // The payload is kept as JSON text, which is why expected strings carry their own quotes.
      events.emplace_back(e.name, support::json::to_json(e.payload));
    });
  }
};

TEST_F(CallbackFixture, SignInLinkReachesThePagesButNeverTheLog) {
  support::log::Capture capture;
  const std::string link = "pacefold://auth/callback?cdToken=s3cret#frag";
  single_instance_callback(app.handle(), {"/bin/pacefold", link}, "/");
  // With exactly two arguments the link goes out twice: first as a list under the plug-in style
  // name, then as a plain string.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0],
            (std::pair<std::string, std::string>{"deep-link://new-url", "[\"" + link + "\"]"}));
  EXPECT_EQ(events[1],
            (std::pair<std::string, std::string>{"deep-link-received", "\"" + link + "\""}));
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message.find("s3cret"), std::string::npos) << r.message;
  }
  EXPECT_TRUE(capture.contains(
      support::log::Level::Info, "pacefold_lib",
      R"(Single instance callback triggered with argv: ["/bin/pacefold", "pacefold://auth/callback"])"));
  EXPECT_TRUE(capture.contains(support::log::Level::Info, "pacefold_lib",
                               "Deep link found in argv: pacefold://auth/callback"));
}

TEST_F(CallbackFixture, WhichArgumentsCountAsDeepLinks) {
  single_instance_callback(
      app.handle(),
      {"/bin/pacefold", "--x", "pacefold://a", "PACEFOLD://b", "pacefold:c", "pacefold://d"}, "/");
  std::vector<std::string> received;
  for (const auto& [name, payload] : events) {
    EXPECT_NE(name, "deep-link://new-url") << "needs exactly two arguments";
    if (name == "deep-link-received") received.push_back(payload);
  }
  EXPECT_EQ(received, (std::vector<std::string>{"\"pacefold://a\"", "\"pacefold://d\""}));
}

TEST_F(CallbackFixture, SecondLaunchBringsBackTheMainWindow) {
  ASSERT_TRUE(app.handle().get_window("main")->destroy());
  single_instance_callback(app.handle(), {"/bin/pacefold"}, "/");
  EXPECT_TRUE(app.handle().get_window("main"));
  // A launch without a link still restores the window but sends no event.
  EXPECT_TRUE(events.empty());
}

TEST(DeepLinkRedaction, TokensAreRedactedWhereverTheySit) {
  // The leading text in "--deeplink=" or the leading space keeps an argument from counting as a
  // URL, so its query stays and just the token's value is replaced. A value ends at '&', ';' or an
  // encoded "%26", but not at '/': "cdToken=s3cret/more" loses "/more" too. An encoded "%3D" or a
  // ':' after the name comes out as '='. The bare word "cdToken" has no value and stays.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"--deeplink=pacefold://auth/callback?cdToken=s3cret",
       "--deeplink=pacefold://auth/callback?cdToken=[redacted]"},
      {" pacefold://auth/callback?cdToken=s3cret&next=1",
       " pacefold://auth/callback?cdToken=[redacted]&next=1"},
      {"pacefold://auth/callback%3FcdToken%3Ds3cret%26x=1",
       "pacefold://auth/callback%3FcdToken=[redacted]%26x=1"},
      {"pacefold://auth/cdToken=s3cret/more", "pacefold://auth/cdToken=[redacted]"},
      {"pacefold://auth/callback?CDTOKEN=s3cret", "pacefold://auth/callback"},
      {"--x=CD_TOKEN:s3cret;y", "--x=CD_TOKEN=[redacted];y"},
      {"cdToken", "cdToken"},
      {"--minimized", "--minimized"},
  };
  for (const auto& [arg, shown] : cases) EXPECT_EQ(log_safe_arg(arg), shown) << arg;
  EXPECT_EQ(redacted_args_text({"--deeplink=pacefold://a?cdToken=s3cret"}),
            R"(["--deeplink=pacefold://a?cdToken=[redacted]"])");
}

TEST_F(CallbackFixture, ControlCharactersInALinkCannotForgeLogLines) {
  support::log::Capture capture;
  const std::string link =
      std::string("pacefold://x\n2026-01-01T00:00:00Z  INFO forged\x1b[2J\r\a") +
      std::string(1, '\0') + "/cdToken=s3cret";
  single_instance_callback(app.handle(), {"/bin/pacefold", link}, "/");
  bool found = false;
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message.find("s3cret"), std::string::npos) << r.message;
    for (char c : r.message) {
      // The cast matters where char is signed: bytes of 0x80 and above would be negative and count
      // as control characters.
      EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << r.message;
    }
    found = found || r.message ==
                         "Deep link found in argv: pacefold://x\\n2026-01-01T00:00:00Z  "
                         "INFO forged\\u{1b}[2J\\r\\u{7}\\0/cdToken=[redacted]";
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace pacefold
