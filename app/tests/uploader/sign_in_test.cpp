/*
 * Exercises the sign-in side of the back end, mostly through its commands and against a fake
 * cloud: holding a token, checking it, exchanging a one-time token for a session, and claiming the
 * return link. Addresses are checked before credentials go out, so refusals are proved by the
 * absence of requests. Checking and exchanging only report a result; the token is held in the auth
 * state, which also keeps it in a file and reads that file again when constructed. Log capture
 * runs alongside several tests to show that tokens do not end up in log text.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/types.h>
#endif

#include <fstream>
#include <pacefold/uploader/auth_commands.hpp>
#include <pacefold/uploader/auth_token_file.hpp>
#include <pacefold/uploader/sign_in_link.hpp>
#include <test_kit/temp_dir.hpp>

#include "lib/headless_app.hpp"
#include "uploader/cloud_test_support.hpp"

namespace pacefold {
namespace {

using support::log::Level;
using test::error_of;
using test::HeadlessApp;
using test_kit::FakeCloud;
using test_kit::Misbehaviour;
using test_kit::TempDir;

// Folds both outcomes into one string, so a table can list answers and refusals in the same
// column. A command without a result reads as "null".
std::string ok_json(const shell::InvokeResult& r) {
  return r ? support::json::to_json(*r) : "<error: " + shell::rejection_text(r.error()) + ">";
}

// A headless app whose settings point at the fake cloud, with shortcuts for calling commands by
// name and for reaching the auth state behind them.
struct SignInApp {
  explicit SignInApp(const FakeCloud& cloud, bool impatient = false)
      : app({"pacefold"}, true, test::settings_for(cloud, impatient)) {}
  shell::InvokeResult call(std::string_view command, std::string_view args = "{}") {
    return app.call(command, HeadlessApp::args(args));
  }
  // The result is dereferenced unchecked, so the app must manage an `AuthState`.
  AuthState& auth() { return *app.handle().try_state<AuthState>(); }
  HeadlessApp app;
};

TEST(SignInState, TokenPresenceAndApiBaseNormalising) {
  FakeCloud cloud;
  SignInApp a(cloud);
  support::log::Capture log;
  EXPECT_EQ(ok_json(a.call("get_auth_status")), "false");
  EXPECT_EQ(ok_json(a.call("set_auth_token", R"({"token":"abc"})")), "null");
  EXPECT_EQ(a.auth().token(), "abc");
  EXPECT_EQ(ok_json(a.call("clear_auth_token")), "null");
  EXPECT_EQ(ok_json(a.call("get_auth_status")), "false");
  EXPECT_TRUE(log.contains(Level::Info, "pacefold_lib::uploader", "Auth token updated"));
  EXPECT_TRUE(log.contains(Level::Info, "pacefold_lib::uploader", "Auth token cleared"));

  EXPECT_EQ(a.auth().api_base(), cloud.origin());
  // Blanks around the address and all trailing slashes must go, leaving the same origin as before.
  const std::string spaced = "  " + cloud.origin() + "///  ";
  EXPECT_EQ(
      ok_json(a.call("set_auth_api_base", R"({"apiBase":)" + support::json::to_json(spaced) + "}")),
      "null");
  EXPECT_EQ(a.auth().api_base(), cloud.origin());
  // Nothing is left of this value after trimming; it is refused, and the base set earlier stays in
  // force.
  EXPECT_EQ(error_of(a.call("set_auth_api_base", R"({"apiBase":"  ///  "})")),
            "API base cannot be empty");
  EXPECT_EQ(a.auth().api_base(), cloud.origin());
}

// Each command that takes an address must refuse a foreign one before sending. The message alone
// would not prove that, so both servers are checked for requests as well.
TEST(SignInState, TokensGoOnlyToTheConfiguredOrigin) {
  FakeCloud cloud;
  FakeCloud other;  // a second loopback server: a different origin
  SignInApp a(cloud);
  struct Case {
    const char* command;
    std::string args;
  };
  const std::string elsewhere = other.origin();
  // Plain http to a host that is not loopback, which would carry the token unencrypted.
  const std::string plain_remote = "http://api.pacefold.io";
  // The last row carries the permitted origin inside its query: the check has to compare the
  // parsed origin, not look for the text somewhere in the address.
  const std::vector<Case> cases = {
      {"set_auth_api_base", R"({"apiBase":")" + elsewhere + R"("})"},
      {"set_auth_api_base", R"({"apiBase":")" + plain_remote + R"("})"},
      {"set_auth_api_base", R"({"apiBase":"ftp://127.0.0.1"})"},
      {"validate_auth_session", R"({"token":"t","apiBase":")" + elsewhere + R"("})"},
      {"exchange_cross_domain_token",
       R"({"exchangeUrl":")" + elsewhere + R"(/api/auth/cross-domain/exchange","token":"x"})"},
      {"exchange_cross_domain_token",
       R"({"exchangeUrl":"https://evil.example/x?u=)" + cloud.origin() + R"(","token":"x"})"},
  };
  for (const auto& c : cases) {
    auto text = error_of(a.call(c.command, c.args));
    EXPECT_TRUE(text.starts_with("Refusing to send credentials to ")) << c.args << ": " << text;
  }
  EXPECT_TRUE(other.requests().empty());
  EXPECT_TRUE(cloud.requests().empty());
  // The refused base addresses did not replace the configured one.
  EXPECT_EQ(a.auth().api_base(), cloud.origin());

  // A built-in https origin accepts its own addresses; http is loopback-only.
  EXPECT_TRUE(check_cloud_address("https://api.pacefold.io/api/x", "https://api.pacefold.io"));
  // Case in scheme and host does not matter, and a spelled-out 443 equals the https default.
  EXPECT_TRUE(check_cloud_address("HTTPS://API.pacefold.io:443", "https://api.pacefold.io"));
  // Refused although both arguments agree: matching the configured origin does not make remote
  // plain http acceptable.
  EXPECT_FALSE(check_cloud_address("http://api.pacefold.io", "http://api.pacefold.io"));
  // The permitted host is only a prefix of this one, so comparing beginnings would let it pass.
  EXPECT_FALSE(check_cloud_address("https://api.pacefold.io.evil", "https://api.pacefold.io"));
  // What stands before the @ is user information; the host is what follows it.
  EXPECT_FALSE(check_cloud_address("https://user@evil/x", "https://api.pacefold.io"));
  EXPECT_TRUE(check_cloud_address("http://localhost:8080", "http://localhost:8080"));
}

// A value that is no address, or is plain http off loopback, falls back to the default origin
// instead of stopping the start. An unset variable gives the same default.
TEST(SignInState, OriginSettingFromTheEnvironment) {
  struct Case {
    const char* value;
    std::string origin;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:5555/", "http://127.0.0.1:5555"},
      {"https://cloud.example.com", "https://cloud.example.com"},
      {"http://cloud.example.com", std::string(kDefaultApiBase)},  // plain http off loopback
      {"not a url", std::string(kDefaultApiBase)},
  };
  for (const auto& c : cases) {
    pacefold::test::set_env(std::string(kCloudOriginEnvVar), c.value);
    EXPECT_EQ(cloud_settings_from_environment().origin, c.origin) << c.value;
  }
  // Also clears the process environment for tests that run later.
  pacefold::test::unset_env(std::string(kCloudOriginEnvVar));
  EXPECT_EQ(cloud_settings_from_environment().origin, kDefaultApiBase);
}

// Runs the command against one prepared reply per row and compares the text the caller gets. The
// rows cover good sessions, refusals by the server, bodies that do not parse and broken
// connections.
TEST(ValidateAuthSession, RepliesAndTheirTexts) {
  FakeCloud cloud;
  SignInApp a(cloud);
  const std::string path = "/api/auth/get-session";
  const std::string user = R"({"id":"u","email":"e@x","name":"N","role":null,"extra":1})";
  struct Case {
    // Empty means that the fake cloud answers by its own rules.
    std::optional<Misbehaviour> reply;
    std::string token;
    // Compared as a beginning only, since the detail after the last colon may come from the parser
    // or the transport.
    std::string expected;  // JSON answer, or "<error: …>"
  };
  // In the second row the returned token is the one passed in, as the reply holds none; the
  // unknown field is ignored and the absent image becomes null. Status 299 counts as success, so
  // that row fails only when its body is read, whereas 401 is reported by status, whatever the
  // body says.
  const std::vector<Case> cases = {
      {std::nullopt, cloud.token(),
       R"({"user":{"id":"user-1","email":"driver@example.com","name":"Test Driver","image":null,"role":"user"},"token":")" +
           cloud.token() + R"(","expiresAt":"2030-01-01T00:00:00.000Z"})"},
      {Misbehaviour::reply(200, R"({"user":)" + user + R"(,"session":{"expiresAt":"soon"}})"),
       "passed",
       R"({"user":{"id":"u","email":"e@x","name":"N","image":null,"role":null},"token":"passed","expiresAt":"soon"})"},
      {std::nullopt, "wrong-token", "<error: Invalid session token>"},
      {Misbehaviour::reply(401, "<html>nope</html>", "text/html"), "t",
       "<error: Authentication server returned 401 Unauthorized>"},
      {Misbehaviour::reply(401, R"({"error":{"message":"x"}})"), "t",
       "<error: Authentication server returned 401 Unauthorized>"},
      {Misbehaviour::reply(299, "{}"), "t", "<error: Invalid session response: "},
      {Misbehaviour::reply(200, "null"), "t", "<error: Invalid session response: "},
      {Misbehaviour::reply(200,
                           R"({"user":)" + user + R"(,"session":{"expiresAt":"a"},"user":{}})"),
       "t", "<error: Invalid session response: duplicate field `user`"},
      {Misbehaviour::reply(200, R"({"user":)" + user + R"(,"session":{"expiresAt":"a"}} x)"), "t",
       "<error: Invalid session response: "},
      {Misbehaviour::truncated(), "t", "<error: Failed to read session response: "},
      {Misbehaviour::dropped(), "t", "<error: Failed to contact auth server: "},
  };
  for (const auto& c : cases) {
    // Set up right before the call it is meant for.
    if (c.reply) cloud.misbehave(path, *c.reply);
    auto got = ok_json(
        a.call("validate_auth_session", R"({"token":")" + c.token + R"(","apiBase":null})"));
    EXPECT_TRUE(got.starts_with(c.expected)) << got << "\nexpected " << c.expected;
  }
  auto seen = cloud.requests_to(path);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().method, "GET");
  EXPECT_EQ(seen.front().header("authorization"), "Bearer " + cloud.token());
  // This route is called without the header that marks other requests of the app.
  EXPECT_FALSE(seen.front().header("x-trpc-source"));
  EXPECT_FALSE(a.auth().signed_in());  // the check stores nothing

  // "/" as the base fails before anything is sent.
  const auto before = cloud.requests().size();
  EXPECT_EQ(error_of(a.call("validate_auth_session", R"({"token":"t","apiBase":"/"})")),
            "API base cannot be empty");
  EXPECT_EQ(cloud.requests().size(), before);
}

// Follows the one-time token from the command to the request body, then checks how failures are
// worded and what is logged.
TEST(ExchangeCrossDomainToken, RepliesAndTheirTexts) {
  FakeCloud cloud;
  SignInApp a(cloud);
  support::log::Capture log;
  const auto args = [&](const std::string& token) {
    return R"({"exchangeUrl":")" + cloud.exchange_url() + R"(","token":")" + token + R"("})";
  };
  EXPECT_EQ(
      ok_json(a.call("exchange_cross_domain_token", args(cloud.options().one_time_token))),
      R"({"user":{"id":"user-1","email":"driver@example.com","name":"Test Driver","image":null,"role":"user"},"sessionToken":")" +
          cloud.token() + R"(","expiresAt":"2030-01-01T00:00:00.000Z"})");
  auto sent = cloud.requests_to("/api/auth/cross-domain/exchange");
  ASSERT_EQ(sent.size(), 1u);
  // The body carries the one-time token and nothing else.
  EXPECT_EQ(sent[0].body, R"({"token":")" + cloud.options().one_time_token + R"("})");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_FALSE(sent[0].header("authorization"));
  // The session token is handed to the caller and not stored; being signed in takes a separate
  // `set_auth_token`.
  EXPECT_FALSE(a.auth().signed_in());

  EXPECT_EQ(error_of(a.call("exchange_cross_domain_token", args("stale"))),
            "Invalid one-time token");
  EXPECT_TRUE(log.contains(Level::Error, "pacefold_lib::uploader",
                           "Cross-domain token exchange failed: status=401 Unauthorized, body="));

  log.clear();
  cloud.misbehave(
      "/api/auth/cross-domain/exchange",
      Misbehaviour::reply(200, R"({"expiresAt":"x","user":{"id":"a","email":"b","name":"c"}})"));
  // The status was a success but the body lacks a field. The caller gets an error while the log
  // reports success, because that record covers the HTTP exchange and not the parsing.
  auto text = error_of(a.call("exchange_cross_domain_token", args("x")));
  EXPECT_TRUE(text.starts_with("Invalid auth response: missing field `sessionToken`")) << text;
  EXPECT_TRUE(
      log.contains(Level::Info, "pacefold_lib::uploader", "Cross-domain token exchange succeeded"));
  // Both the one-time token and the session token are looked for, since either would be usable by
  // whoever reads the log.
  test::expect_token_not_logged(log, cloud.options().one_time_token);
  test::expect_token_not_logged(log, cloud.token());
}

// With every route silent, only the client's own time-out can end these calls; the user sees the
// same text as for a server that cannot be reached.
TEST(SignInCalls, SilentServerEndsWithinTheTimeOut) {
  FakeCloud cloud;
  SignInApp a(cloud, /*impatient=*/true);
  cloud.misbehave("*", Misbehaviour::silent(), -1);
  auto check = error_of(a.call("validate_auth_session", R"({"token":"t"})"));
  EXPECT_TRUE(check.starts_with("Failed to contact auth server: ")) << check;
  auto exchange =
      error_of(a.call("exchange_cross_domain_token",
                      R"({"exchangeUrl":")" + cloud.exchange_url() + R"(","token":"x"})"));
  EXPECT_TRUE(exchange.starts_with("Failed to contact auth server: ")) << exchange;
}

// Binary mode keeps line ends as they are, so a stray newline after the token would fail the
// comparison. A file that cannot be opened reads as empty.
std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

#ifndef _WIN32
// Gives the permission bits only, without the file type. 0 stands for a failed `stat`, which none
// of the expected modes equals.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}
#endif

// Restarts are played by constructing a new `AuthState` on the same settings, because the file is
// read at construction. Steps follow one another on the same path, so each must leave it as the
// next one needs it.
TEST(AuthTokenFile, KeepsTheTokenPrivatelyAcrossRestarts) {
  TempDir dir;
  CloudSettings settings;
  // The `data` folder does not exist yet: storing the first token has to create it, and on POSIX
  // with access for the owner alone.
  settings.token_file = dir.path() / "data" / "auth-token";
  {
    AuthState first(settings);
    EXPECT_FALSE(first.signed_in());
    first.set_token("bearer-1");
    EXPECT_EQ(file_text(settings.token_file), "bearer-1");
#ifndef _WIN32  // file modes are POSIX's
    EXPECT_EQ(mode_of(settings.token_file), 0600u);
    EXPECT_EQ(mode_of(settings.token_file.parent_path()), 0700u);
#endif
    // The second token replaces the first in the file; the restart below must find this one.
    first.set_token("bearer-2");
  }
  AuthState second(settings);
  EXPECT_EQ(second.token(), "bearer-2");
  // Clearing removes the file rather than emptying it, so the next start finds nothing to read.
  second.set_token(std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(settings.token_file));
  EXPECT_FALSE(AuthState(settings).signed_in());

  // A file written by someone else is read; on POSIX, one that others could read is made private
  // again (one a test wrote with its own umask).
  { std::ofstream(settings.token_file) << "bearer-3"; }
#ifndef _WIN32
  ::chmod(settings.token_file.c_str(), 0644);
#endif
  // Opening the file is enough to have its mode corrected, as the check after this line shows.
  EXPECT_EQ(AuthState(settings).token(), "bearer-3");
#ifndef _WIN32
  EXPECT_EQ(mode_of(settings.token_file), 0600u);
#endif

  // Something else under the name: no token, and (POSIX) no hang on a FIFO.
  std::filesystem::remove(settings.token_file);
#ifndef _WIN32
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would stop
  // the program at start.
  ASSERT_EQ(::mkfifo(settings.token_file.c_str(), 0600), 0);
  EXPECT_FALSE(AuthState(settings).signed_in());
  std::filesystem::remove(settings.token_file);
#endif
  // A folder under the token's name can be neither read nor written as a file, which brings about
  // the failing save below.
  std::filesystem::create_directory(settings.token_file);
  AuthState folder(settings);
  EXPECT_FALSE(folder.signed_in());
  support::log::Capture log;
  folder.set_token("bearer-4");  // cannot be kept, still holds for this run
  EXPECT_EQ(folder.token(), "bearer-4");
  EXPECT_TRUE(log.contains(Level::Warn, "pacefold_lib::uploader",
                           "Failed to keep the auth token for the next start: "));
  test::expect_token_not_logged(log, "bearer-4");
}

// An empty bearer authenticates nothing: handing one over signs out, in memory and on disk, and
// no request goes out with a bare "Bearer ".
TEST(SignInState, AnEmptyTokenSignsOutAsClearingDoes) {
  FakeCloud cloud;
  TempDir dir;
  // The app and the separate `AuthState` objects below use the same file, so the latter show what
  // a restart would find.
  CloudSettings settings = test::settings_for(cloud);
  settings.token_file = dir.path() / "auth-token";
  HeadlessApp app({"pacefold"}, true, settings);
  auto call = [&](std::string_view command, std::string_view args = "{}") {
    return ok_json(app.call(command, HeadlessApp::args(args)));
  };
  AuthState& auth = *app.handle().try_state<AuthState>();
  support::log::Capture log;

  EXPECT_EQ(call("set_auth_token", R"({"token":""})"), "null");  // while signed out
  EXPECT_EQ(call("get_auth_status"), "false");
  // Signing out while signed out must not leave a file behind either.
  EXPECT_FALSE(std::filesystem::exists(settings.token_file));

  EXPECT_EQ(call("set_auth_token", R"({"token":"bearer-1"})"), "null");
  EXPECT_EQ(call("get_auth_status"), "true");
  EXPECT_EQ(call("set_auth_token", R"({"token":""})"), "null");  // while signed in
  EXPECT_EQ(call("get_auth_status"), "false");
  EXPECT_EQ(auth.token(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(settings.token_file));
  // A state built anew from disk confirms that the token is gone there too, not just in memory.
  EXPECT_FALSE(AuthState(settings).signed_in());
  EXPECT_TRUE(log.contains(Level::Info, "pacefold_lib::uploader", "Auth token cleared"));
  // With no token held and none passed, the command ends with its own text before any request.
  EXPECT_EQ(error_of(app.call("validate_auth_session", HeadlessApp::args("{}"))),
            std::string(kNotSignedIn));

  auth.set_token(std::string());  // the state itself, for callers other than the command
  EXPECT_FALSE(auth.signed_in());

  // An empty file, as a run that kept an empty token left it, holds no session either.
  { std::ofstream(settings.token_file) << ""; }
  EXPECT_FALSE(AuthState(settings).signed_in());
  // Covers the whole test: none of the steps above, the failed check included, reached the server.
  EXPECT_TRUE(cloud.requests().empty());
}

// A sign-in hands out a random state, and the returning link must bring it back. The test first
// claims with nothing pending, then with links that must be refused, and last with the right one,
// which uses the sign-in up.
TEST(PendingSignIn, TakesOnlyTheLinkOfTheSignInStartedHere) {
  PendingSignIn pending;
  const std::string token_link = std::string(kAuthReturnLink) + "?cdToken=one-time";
  EXPECT_EQ(pending.claim(token_link + "&state=x").error(), "no sign-in is pending");

  const std::string first = pending.begin();
  const std::string state = *link_query_value(first, "state");
  EXPECT_EQ(first, std::string(kAuthReturnLink) + "?state=" + state);
  // 32 characters is the length callers see; the comparison further down shows that two sign-ins
  // get different ones.
  EXPECT_EQ(state.size(), 32u);
  const std::string second = pending.begin();  // a new sign-in forgets the earlier one
  const std::string live = *link_query_value(second, "state");
  EXPECT_NE(state, live);

  struct Case {
    std::string link;
    std::string why;
  };
  // The rows go from state to token to address. The first uses the state of the replaced sign-in;
  // the last has a path that merely begins like the right one, so the path must match in full.
  const std::vector<Case> refused = {
      {token_link + "&state=" + state, "its state does not match the pending sign-in"},
      {token_link, "its state does not match the pending sign-in"},
      {std::string(kAuthReturnLink) + "?state=" + live, "no one-time token"},
      {std::string(kAuthReturnLink) + "?state=" + live + "&cdToken=", "no one-time token"},
      {"pacefold://auth/other?state=" + live + "&cdToken=t", "not the sign-in return link"},
      {"pacefold://auth/callbackx?state=" + live + "&cdToken=t", "not the sign-in return link"},
  };
  // Refusals must not use up the sign-in: otherwise a stray link arriving first would block the
  // real one.
  for (const auto& c : refused) EXPECT_EQ(pending.claim(c.link).error(), c.why) << c.link;
  EXPECT_TRUE(pending.pending());

  // Parameters in any order, percent-encoded; the link counts once.
  const std::string good = std::string(kAuthReturnLink) + "?cdToken=a%2Bb%3D&state=" + live + "#x";
  // %2B and %3D decode to + and =, and the fragment after # is not taken as part of the state.
  EXPECT_EQ(pending.claim(good).value(), "a+b=");
  EXPECT_FALSE(pending.pending());
  EXPECT_EQ(pending.claim(good).error(), "no sign-in is pending");
}

// The same rules as seen through the commands, where a refused link becomes null plus a warning
// instead of an error. The second half turns to checking the token the back end holds.
TEST(SignInCommands, LinkClaimAndTheBackEndsOwnTokenCheck) {
  FakeCloud cloud;
  SignInApp a(cloud);
  support::log::Capture log;
  auto link = ok_json(a.call("begin_sign_in"));
  ASSERT_TRUE(link.starts_with("\"pacefold://auth/callback?state=")) << link;
  // The command's answer is a JSON string, so it is parsed to get rid of the quotes before the
  // state is read from it.
  const std::string return_link = *support::json::parse(link)->as_string();
  const std::string state = *link_query_value(return_link, "state");
  const auto claim = [&](const std::string& url) {
    return ok_json(a.call("claim_sign_in_link", R"({"url":")" + url + R"("})"));
  };
  // The warning expected next shows the link without its query, since that part holds the token
  // and the state.
  EXPECT_EQ(claim("pacefold://auth/callback?cdToken=secret-1&state=forged"), "null");
  EXPECT_TRUE(log.contains(Level::Warn, "pacefold_lib::uploader",
                           "Ignored sign-in link pacefold://auth/callback: its state does not "
                           "match the pending sign-in"));
  // Succeeds after the forged attempt, which therefore left the sign-in pending; the same link
  // again gives null.
  EXPECT_EQ(claim("pacefold://auth/callback?state=" + state + "&cdToken=secret-2"), "\"secret-2\"");
  EXPECT_EQ(claim("pacefold://auth/callback?state=" + state + "&cdToken=secret-2"), "null");
  test::expect_token_not_logged(log, "secret-1");
  test::expect_token_not_logged(log, "secret-2");
  // The genuine state is kept out of the log as well, as it is what ties a link to this sign-in.
  test::expect_token_not_logged(log, state);

  // Without a token argument the back end checks the token it holds.
  EXPECT_EQ(error_of(a.call("validate_auth_session", R"({"apiBase":null})")), "Not signed in");
  // The lack of a token is noticed locally, so nothing was sent.
  EXPECT_TRUE(cloud.requests_to("/api/auth/get-session").empty());
  a.auth().set_token(cloud.token());
  auto checked = ok_json(a.call("validate_auth_session", "{}"));
  EXPECT_TRUE(checked.starts_with(R"({"user":{"id":"user-1")")) << checked;
  auto seen = cloud.requests_to("/api/auth/get-session");
  // One request in total: the refused check before it added none.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer " + cloud.token());
}

}  // namespace
}  // namespace pacefold
