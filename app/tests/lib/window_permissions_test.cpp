// The permission tables and the one capability of the application's windows as the shell checks
// them: the counts of the resolved grant table, the calls each window may make, and the HTTP
// plug-in's URL scope against a server on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <pacefold/lib/app_context.hpp>
#include <pacefold/lib/app_info_plugin.hpp>
#include <pacefold/lib/http_plugin.hpp>
#include <shell/commands.hpp>
#include <thread>

#include "lib/headless_app.hpp"

namespace pacefold {
namespace {

using namespace std::chrono_literals;
using test::error_of;
using test::HeadlessApp;

// Plug-ins that answer with their command's name, under the names of the real ones.
shell::Plugin acl_echo_plugin(std::string name, std::vector<std::string> commands) {
  shell::CommandTable table;
  // The handler reads the name from the call itself, so one captureless lambda serves every
  // command. The answer is the bare command, without the "plugin:" part, which lets a test tell a
  // call that got through from one the ACL refused.
  for (auto& c : commands) {
    table.sync(
        c, [](shell::Invoke& call) -> shell::InvokeResult { return shell::Json(call.command); });
  }
  return shell::Plugin{.name = std::move(name), .invoke = table.handler()};
}

// Returns the step that prepares a test app's builder. The scope is moved into the closure because
// the step runs later, when the caller's list may be gone.
std::function<void(shell::Builder&)> acl_wired(std::vector<shell::Json> http_scope) {
  return [http_scope = std::move(http_scope)](shell::Builder& b) {
    AppContext context = build_app_context(assets::embedded_assets());
    // Swaps in a capability with the test's own HTTP scope, so a local server on a changing port
    // can be allowed. It has to come before apply_permissions, which takes the rules from this
    // context.
    context.capabilities = {app_windows_capability(http_scope)};
    apply_permissions(b, context);
    b.plugin(app_info_plugin(context.product_name, context.version));
    // The app-info and HTTP plug-ins are the real ones, as their answers are tested; the others
    // just echo. Some echoed commands, such as "save" and "configure_sim", are present but not
    // granted, so a refusal shows the ACL at work and not a missing command.
    b.plugin(
        http_plugin({.requests = {.connect_timeout = 5s, .request_timeout = 30s, .abandon = {}}}));
    b.plugin(acl_echo_plugin("dialog", {"open", "save", "ask"}));
    b.plugin(acl_echo_plugin("window", {"create", "close"}));
    b.plugin(acl_echo_plugin("sim-bridge", {"connect_sim", "configure_sim"}));
    b.plugin(acl_echo_plugin("activity-store",
                             {"activity_list_sessions", "activity_flush_active_telemetry"}));
  };
}

TEST(WindowPermissions, TablesAndResolvedGrants) {
  const AppContext context = build_app_context(assets::embedded_assets());
  ASSERT_EQ(context.permission_tables.size(), 20u);
  std::size_t shell_permissions = 0;
  for (const auto& [name, table] : context.permission_tables) {
    // These two tables belong to the application's own plug-ins and are kept out of the total for
    // the shell's tables.
    if (name != "sim-bridge" && name != "activity-store")
      shell_permissions += table.permissions.size();
  }
  EXPECT_EQ(shell_permissions, 405u);
  EXPECT_EQ(context.permission_tables.at("activity-store").permissions.size(), 88u);

  ASSERT_EQ(context.capabilities.size(), 1u);
  EXPECT_EQ(context.capabilities[0].identifier, "app-windows");
  auto acl = shell::Acl::resolve(context.permission_tables, context.capabilities);
  ASSERT_TRUE(acl) << acl.error();
  const auto keys = acl->granted_commands();
  // Equals the sum of the per-plug-in counts below, so a grant that moves from one plug-in to
  // another passes here but fails there.
  EXPECT_EQ(keys.size(), 181u);
  std::map<std::string, int> per_plugin;
  for (const auto& key : keys) {
    auto grants = acl->grants(key);
    // One grant for each command: a second would mean that two permissions or capabilities
    // overlap.
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_EQ(grants[0].windows, (std::vector<std::string>{"main", "viewer", "viewer-*"}));
    EXPECT_TRUE(grants[0].local_only);
    // Grants of the HTTP plug-in must carry a scope, and grants of other plug-ins must not.
    EXPECT_EQ(grants[0].scope.has_value(), key.starts_with("plugin:http|")) << key;
    // "plugin:" is 7 characters long. In "plugin:http|fetch" the bar is at index 11, so 11 - 7 = 4
    // characters are taken from index 7, giving "http".
    ++per_plugin[key.substr(7, key.find('|') - 7)];
  }
  const std::map<std::string, int> expected = {
      {"app", 7},       {"event", 4},           {"image", 5},      {"menu", 22},   {"path", 8},
      {"resources", 1}, {"tray", 11},           {"webview", 4},    {"window", 27}, {"autostart", 3},
      {"deep-link", 1}, {"dialog", 1},          {"http", 5},       {"opener", 2},  {"shell", 1},
      {"store", 14},    {"activity-store", 44}, {"sim-bridge", 21}};
  EXPECT_EQ(per_plugin, expected);
  EXPECT_EQ(acl->denied_count(), 0u);
  // One scope for each of the five HTTP commands, all with the same allow list, so no step of a
  // request is judged by other rules than the first.
  ASSERT_EQ(acl->command_scopes().size(), 5u);
  for (const auto& [n, scope] : acl->command_scopes()) {
    EXPECT_EQ(scope.allow, context.http_scope) << n;
    EXPECT_TRUE(scope.deny.empty());
  }
  ASSERT_EQ(acl->global_scopes().size(), 1u);
  EXPECT_TRUE(acl->global_scopes().contains("opener"));
}

// The cloud site comes from the configured API base; the rest is fixed.
TEST(WindowPermissions, HttpScopeFollowsTheCloudOrigin) {
  // Takes the url text out of each scope entry and keeps the order, because the cloud site is
  // expected first.
  auto patterns = [](const std::vector<shell::Json>& scope) {
    std::vector<std::string> out;
    for (const auto& e : scope) out.push_back(*e.find("url")->as_string());
    return out;
  };
  EXPECT_EQ(
      patterns(build_app_context(assets::embedded_assets()).http_scope),
      (std::vector<std::string>{std::string(kDefaultApiBase) + "/**", "https://pacefold.app/**",
                                "http://localhost:3006/**", "http://127.0.0.1:3006/**"}));
  EXPECT_EQ(patterns(http_url_scope("https://Cloud.Example:443"))[0], "https://cloud.example/**");
  EXPECT_EQ(patterns(http_url_scope("http://127.0.0.1:4100"))[0], "http://127.0.0.1:4100/**");
}

struct AclCallCase {
  const char* window;
  const char* command;
  const char* answer;  // "ok:<json>" or "err:<text>"
};

// Folds success and refusal into one string, so the table can hold either. A JSON string keeps its
// quotes, hence "ok:\"open\"".
std::string acl_call_outcome(const shell::InvokeResult& r) {
  return r ? "ok:" + support::json::to_json(*r) : "err:" + shell::rejection_text(r.error());
}

TEST(WindowPermissions, WhoMayCallWhat) {
  HeadlessApp app({"pacefold"}, true, {}, acl_wired(http_url_scope(kDefaultApiBase)));
  const std::string refused = "err:Command ";
  // The pattern "viewer-*" needs the hyphen: "viewer-2b7c9f" matches, while "viewer2" and
  // "viewers" do not. The updater plug-in is not among those acl_wired adds, yet the answer is the
  // ACL's refusal, so the caller does not learn from it whether such a plug-in exists.
  const AclCallCase cases[] = {
      {"main", "plugin:sim-bridge|connect_sim", "ok:\"connect_sim\""},
      {"viewer", "plugin:sim-bridge|connect_sim", "ok:\"connect_sim\""},
      {"viewer-2b7c9f", "plugin:sim-bridge|connect_sim", "ok:\"connect_sim\""},
      {"viewer2", "plugin:sim-bridge|connect_sim",
       "err:Command plugin:sim-bridge|connect_sim not allowed by ACL"},
      {"viewers", "plugin:activity-store|activity_list_sessions",
       "err:Command plugin:activity-store|activity_list_sessions not allowed by ACL"},
      {"live-debug", "plugin:app|version", "err:Command plugin:app|version not allowed by ACL"},
      {"main", "plugin:sim-bridge|configure_sim",
       "err:Command plugin:sim-bridge|configure_sim not allowed by ACL"},
      {"main", "plugin:activity-store|activity_flush_active_telemetry",
       "err:Command plugin:activity-store|activity_flush_active_telemetry not allowed by ACL"},
      {"main", "plugin:activity-store|activity_list_sessions", "ok:\"activity_list_sessions\""},
      {"main", "plugin:dialog|open", "ok:\"open\""},
      {"main", "plugin:dialog|save", "err:Command plugin:dialog|save not allowed by ACL"},
      {"main", "plugin:dialog|ask", "err:Command plugin:dialog|ask not allowed by ACL"},
      {"main", "plugin:window|create", "ok:\"create\""},
      {"main", "plugin:window|close", "err:Command plugin:window|close not allowed by ACL"},
      {"main", "plugin:updater|check", "err:Command plugin:updater|check not allowed by ACL"},
      {"main", "plugin:app|version", "ok:\"0.2.43\""},
      {"viewer-x", "plugin:app|name", "ok:\"Pacefold\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(acl_call_outcome(app.call(c.command, shell::no_args(), c.window)), c.answer)
        << c.window << " " << c.command;
  }
  // The application's own commands pass in every window.
  for (const char* window : {"main", "viewer", "viewer-abc", "viewer2", "live-debug"}) {
    EXPECT_TRUE(app.call("get_recorder_status", shell::no_args(), window)) << window;
  }
}

// A loopback server that counts its requests; "/slow" answers only when released.
class AclFetchTarget {
 public:
  // The routes are set before the thread starts to serve. Binding happens here and not on the
  // thread, so origin() has its real port as soon as the object is built.
  AclFetchTarget() {
    server_.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits_;
      // A status other than 200, a header copied from the request and the body sent back let a
      // test see that each part travels both ways.
      res.status = 201;
      res.set_header("X-Reply", req.get_header_value("X-Ask"));
      res.set_content(req.body, "application/octet-stream");
    });
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the wait, so a test can tell that the request has arrived while its answer
      // is still held back.
      ++hits_;
      std::unique_lock lock(m_);
      // The limit keeps a failed test from hanging for good; normally the destructor ends the wait
      // earlier.
      cv_.wait_for(lock, 20s, [&] { return released_; });
      res.set_content("late", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // Releases a held "/slow" handler first, because joining the server thread could otherwise last
  // until that handler's 20 s are over.
  ~AclFetchTarget() {
    {
      // The flag is set under the lock so that a handler between its check and its sleep cannot
      // miss the notification.
      std::lock_guard lock(m_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int hits() const { return hits_.load(); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Atomic because the server's threads count while the test thread reads.
  std::atomic<int> hits_{0};
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
};

// The method is pasted into the JSON text and must need no escaping; the url is set as a value, so
// any text is fine there. The data holds 0 and 255 to show that bytes pass unchanged, not just
// readable text.
shell::InvokeBody acl_fetch_args(const std::string& url, const char* method = "GET") {
  auto config = support::json::parse(R"({"method":")" + std::string(method) +
                                     R"(","headers":[["X-Ask","lap 7"]],"data":[0,1,255]})");
  config->set("url", shell::Json(url));
  shell::Json args = shell::Json::object();
  args.set("clientConfig", std::move(*config));
  return args;
}

// Arguments for the calls that follow a fetch, each of which names its request or body by id.
shell::InvokeBody acl_rid_args(const shell::Json& rid) {
  shell::Json args = shell::Json::object();
  args.set("rid", rid);
  return args;
}

TEST(HttpPlugin, FetchesOnlyWhatTheScopeAllows) {
  AclFetchTarget server;
  HeadlessApp app({"pacefold"}, true, {}, acl_wired(http_url_scope(server.origin())));

  // The method is given in lower case and must still reach the server's POST route.
  auto rid = app.call("plugin:http|fetch", acl_fetch_args(server.origin() + "/echo", "post"));
  ASSERT_TRUE(rid) << error_of(rid);
  EXPECT_EQ(server.hits(), 0);  // nothing is sent before fetch_send
  // A request takes three calls: fetch checks the url and returns an id, fetch_send sends it and
  // returns status, headers and an id for the body, and fetch_read_body returns the bytes.
  auto sent = app.call("plugin:http|fetch_send", acl_rid_args(*rid));
  ASSERT_TRUE(sent) << error_of(sent);
  EXPECT_EQ(*sent->find("status"), shell::Json::from_u64(201));
  EXPECT_EQ(*sent->find("statusText")->as_string(), "Created");
  bool replied = false;
  for (const auto& pair : *sent->find("headers")->as_array()) {
    const auto& kv = *pair.as_array();
    if (*kv[0].as_string() == "X-Reply") replied = *kv[1].as_string() == "lap 7";
  }
  EXPECT_TRUE(replied) << support::json::to_json(*sent);
  const shell::Json body_rid = *sent->find("rid");
  auto body = app.call("plugin:http|fetch_read_body", acl_rid_args(body_rid));
  ASSERT_TRUE(body) << error_of(body);
  EXPECT_EQ(support::json::to_json(*body), "[0,1,255]");
  // Reading the body uses up its id, so a second read finds nothing.
  EXPECT_EQ(error_of(app.call("plugin:http|fetch_read_body", acl_rid_args(body_rid))),
            "no request with id " + support::json::to_json(body_rid));

  // Outside the scope: refused before anything is sent.
  const std::string other_port = "http://127.0.0.1:1/echo";
  const std::string hidden_host = "http://127.0.0.1:" + server.origin().substr(17) + "@evil.test/";
  for (const std::string& url :
       {other_port, hidden_host, std::string("https://127.0.0.1/echo"),
        std::string("file:///etc/passwd"), std::string(kDefaultApiBase) + "/x"}) {
    EXPECT_EQ(error_of(app.call("plugin:http|fetch", acl_fetch_args(url))),
              url_not_allowed_text(url));
  }
  // And from a window without the grant, not even the scope is asked.
  EXPECT_EQ(error_of(app.call("plugin:http|fetch", acl_fetch_args(server.origin() + "/echo"),
                              "live-debug")),
            "Command plugin:http|fetch not allowed by ACL");
  // Still the single request from fetch_send: none of the refused calls reached the server.
  EXPECT_EQ(server.hits(), 1);
}

TEST(HttpPlugin, CancelEndsARequestInFlight) {
  AclFetchTarget server;
  HeadlessApp app({"pacefold"}, true, {}, acl_wired(http_url_scope(server.origin())));
  auto rid = app.call("plugin:http|fetch", acl_fetch_args(server.origin() + "/slow"));
  ASSERT_TRUE(rid) << error_of(rid);
  std::promise<shell::InvokeResult> answer;
  auto answered = answer.get_future();
  // Started with a callback instead of app.call, since the test thread has to go on and cancel
  // while the request is open. The promise is captured by reference and must outlive the answer.
  app.handle().invoke("main", "plugin:http|fetch_send", acl_rid_args(*rid),
                      [&answer](shell::InvokeResult r) { answer.set_value(std::move(r)); });
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Waits until the server has the request; a cancel sent earlier would test a request that had
  // not yet left.
  while (server.hits() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(server.hits(), 1);
  EXPECT_TRUE(app.call("plugin:http|fetch_cancel", acl_rid_args(*rid)));
  // The 10 s here are shorter than the 20 s the server holds "/slow", so an answer in time comes
  // from the cancel and not from the server.
  ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(error_of(answered.get()), "the request was cancelled");
  // Cancelling also ends the id: it cannot be sent again.
  EXPECT_EQ(error_of(app.call("plugin:http|fetch_send", acl_rid_args(*rid))),
            "no request with id " + support::json::to_json(*rid));
}

}  // namespace
}  // namespace pacefold
