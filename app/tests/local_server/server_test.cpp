// The router's own replies, the store gate, who may ask (Host, Origin), binding and stopping.
#include <support/log.hpp>

#include "api_test_support.hpp"

namespace pacefold::testing {
namespace {

// Compared as one string on 404, preflight and allowed-origin replies, so the order, the letter
// case and the spacing of the three names all count.
constexpr const char* kVary =
    "origin, access-control-request-method, access-control-request-headers";

// Members are built in this order and destroyed in reverse, so the store exists before the server
// takes its state and outlives the server. Each test gets a fresh pair, which is why an empty list
// can be assumed at the start.
class LocalApiServerTest : public ::testing::Test {
 protected:
  TestStore store;
  ApiServer server{store.state()};
};

TEST_F(LocalApiServerTest, PathsWithoutARouteAre404WithEmptyBody) {
  // Near misses of real routes: trailing and doubled slashes, extra segments, another letter case,
  // and %73, which would decode to "s". All are 404, so the fixed parts of a route are matched as
  // sent, although session ids are decoded.
  for (const char* target :
       {"/api/other", "/api/sessions/", "/api/sessions/s1/", "/api/sessions//laps", "/",
        "/api/sessions/s1/laps//telemetry", "/api/sessions/s1/laps/1/telemetry/x",
        "/api/%73essions", "/API/sessions", "//api/sessions"}) {
    SCOPED_TRACE(target);
    const Reply r = server.get(target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
    // The access headers are checked even here, because a reply for an unrouted path must still
    // carry them.
    EXPECT_EQ(r.header("Vary"), kVary);
    EXPECT_EQ(r.header("Access-Control-Expose-Headers"), "*");
  }
}

TEST_F(LocalApiServerTest, OtherMethodsOnAKnownPathAre405WithAllow) {
  Reply r = server.post("/api/sessions");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("Allow"), "GET,HEAD");

  r = server.post("/api/sessions/s1/laps", "a body that must not be taken for a request");
  EXPECT_EQ(r.status, 405);

  auto c = server.client();
  auto del = c.Delete("/api/sessions/s1");
  // The client returns a result that may hold no response. The assertion stops the test before del
  // is dereferenced.
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 405);
  EXPECT_EQ(del->get_header_value("Allow"), "GET,HEAD");
  // A method on a path without a route is still 404.
  EXPECT_EQ(server.post("/api/other").status, 404);
}

TEST_F(LocalApiServerTest, HeadAnswersAsGetWithoutBody) {
  const Reply get = server.get("/api/sessions");
  // The request goes out as raw text so that the whole answer can be inspected to its last byte.
  // The GET before it supplies the length to expect.
  const std::string answer =
      server.raw("HEAD /api/sessions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                 "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("Content-Type: application/json"), std::string::npos);
  EXPECT_NE(answer.find("Content-Length: " + std::to_string(get.body.size())), std::string::npos);
  // The blank line that closes the headers must be the last thing received. The length header
  // still gives the size of the GET body.
  EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << "HEAD reply carries a body: " << answer;
}

TEST_F(LocalApiServerTest, PreflightIsAnsweredByThePolicyOnAnyPath) {
  // The second path has no route and would be 404 for a GET. Getting the same 200 for both shows
  // that a preflight is answered without looking up a route.
  for (const char* target : {"/api/sessions", "/nowhere"}) {
    SCOPED_TRACE(target);
    const Reply r = server.options(
        target, {{"Origin", "pacefold-app://localhost"}, {"Access-Control-Request-Method", "GET"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "pacefold-app://localhost");
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "*");
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "*");
    EXPECT_EQ(r.header("Vary"), kVary);
    EXPECT_FALSE(r.has_header("Access-Control-Allow-Credentials"));
    EXPECT_FALSE(r.has_header("Access-Control-Max-Age"));
  }
}

// Any page in the user's browser could otherwise read every recorded lap.
TEST_F(LocalApiServerTest, OnlyTheViewerOriginMayRead) {
  Reply r = server.get("/api/sessions", {{"Origin", "pacefold-app://localhost"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "pacefold-app://localhost");
  EXPECT_EQ(r.header("Vary"), kVary);

  // The last origin begins with the allowed one and then goes on, so a prefix comparison would let
  // it through. "null" is what browsers send for an origin they will not name.
  for (const char* origin : {"https://evil.example", "null", "http://127.0.0.1:8080",
                             "pacefold-app://localhost.evil.example"}) {
    SCOPED_TRACE(origin);
    r = server.get("/api/sessions", {{"Origin", origin}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"error":"Origin not allowed"})");
    EXPECT_FALSE(r.has_header("Access-Control-Allow-Origin"));
    // The preflight has to be refused as well, and without the allow header, or the browser would
    // be told that the real request may follow.
    r = server.options("/api/sessions",
                       {{"Origin", origin}, {"Access-Control-Request-Method", "GET"}});
    EXPECT_EQ(r.status, 403);
    EXPECT_FALSE(r.has_header("Access-Control-Allow-Origin"));
  }

  // curl and native programs send no Origin.
  r = server.get("/api/sessions");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.has_header("Access-Control-Allow-Origin"));
  EXPECT_EQ(r.header("Access-Control-Expose-Headers"), "*");
}

TEST(LocalApiOrigins, ConfiguredOriginsReplaceTheDefault) {
  TestStore store;
  LocalApiOptions options;
  // The list is assigned, not extended. The viewer origin that works by default is therefore
  // refused in the last check.
  options.allowed_origins = {"http://localhost:5173"};
  ApiServer server(store.state(), options);
  EXPECT_EQ(server.get("/api/sessions", {{"Origin", "http://localhost:5173"}})
                .header("Access-Control-Allow-Origin"),
            "http://localhost:5173");
  EXPECT_EQ(server.get("/api/sessions", {{"Origin", "pacefold-app://localhost"}}).status, 403);
}

// A page whose name was rebound to 127.0.0.1 still names itself in Host.
TEST_F(LocalApiServerTest, HostMustNameTheLoopbackServer) {
  // The server's port is known only at run time, so each Host value is built from it.
  const std::string port = std::to_string(server.port());
  for (const std::string& host :
       std::vector<std::string>{"127.0.0.1:" + port, "localhost:" + port, "LOCALHOST:" + port}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(server.get("/api/sessions", {{"Host", host}}).status, 200);
  }
  // Refused forms: another name, a loopback name without its port, a wrong port, a valid value
  // with more text after it, and the IPv6 loopback address. Name and port must both match in full.
  for (const std::string& host : std::vector<std::string>{
           "evil.example:" + port, "evil.example", "127.0.0.1", "127.0.0.1:1", "localhost",
           "127.0.0.1:" + port + ".evil.example", "[::1]:" + port}) {
    SCOPED_TRACE(host);
    const Reply r = server.get("/api/sessions", {{"Host", host}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"error":"Host not allowed"})");
  }
  // HTTP/1.0 programs may send no Host at all.
  const std::string answer = server.raw("GET /api/sessions HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
}

TEST(LocalApiStoreGate, EveryRouteIs503UntilTheStoreIsReady) {
  // The server is started on an empty slot and keeps looking at it, so filling the slot later
  // changes the answers without a restart.
  auto slot = std::make_shared<activity_store::StoreSlot>();
  ApiServer server(api_state_from_slot(slot));
  for (const char* target : {"/api/sessions", "/api/sessions/s1", "/api/sessions/s1/laps",
                             "/api/sessions/s1/laps/1/telemetry", "/api/sessions/s1/extended",
                             "/api/sessions/s1/extended/summary", "/api/sessions/s1/standings",
                             "/api/sessions/s1/insights"}) {
    SCOPED_TRACE(target);
    const Reply r = server.get(target);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"error":"Store not initialized yet"})");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  // Bad queries are refused before the store is asked.
  EXPECT_EQ(server.get("/api/sessions/s1/extended?lap=x").status, 400);
  // 400 while the slot is still empty proves the order: the query is parsed first, and only then
  // is the store asked for.
  EXPECT_EQ(server.get("/api/sessions?limit=x").status, 400);

  TestStore store;
  ASSERT_TRUE(slot->fill(store.db));
  EXPECT_EQ(server.get("/api/sessions").body, "[]");
}

TEST(LocalApiBind, APortInUseIsABindError) {
  TestStore store;
  ApiServer first(store.state());
  auto second = LocalApiServer::bind(store.state(), first.port());
  ASSERT_FALSE(second.has_value());
  // The message names address and port, then the system's reason. That last part comes from a
  // helper, so no system wording is fixed here.
  EXPECT_EQ(second.error(), "Failed to bind 127.0.0.1:" + std::to_string(first.port()) + ": " +
                                address_in_use_text());
}

// Three binds of one port, each possible only if the one before let go. The first server is
// destroyed without serving. The second is served and stopped but still alive when the third
// binds, so stop() itself must release the port, not the destructor.
TEST(LocalApiBind, StopFreesThePortAndABoundServerNeverServedClosesItsSocket) {
  TestStore store;
  std::uint16_t port = 0;
  {
    // Port 0 lets the system choose a free port, and port() reports the one chosen.
    auto bound = LocalApiServer::bind(store.state(), 0);
    ASSERT_TRUE(bound.has_value());
    port = (*bound)->port();
  }
  auto again = LocalApiServer::bind(store.state(), port);
  ASSERT_TRUE(again.has_value()) << again.error();
  (*again)->serve_in_background();
  (*again)->stop();
  EXPECT_TRUE(LocalApiServer::bind(store.state(), port).has_value());
}

TEST(LocalApiServe, ServeReturnsOnceStopped) {
  TestStore store;
  auto bound = LocalApiServer::bind(store.state(), 0);
  ASSERT_TRUE(bound.has_value());
  // serve() blocks this thread, so stop() has to come from another. The pause gives serve() time
  // to begin. The lambda holds bound by reference, so the thread must be joined before bound goes
  // out of scope.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (*bound)->stop();
  });
  // Being stopped is an ordinary end, so serve() must return a value and not an error.
  EXPECT_TRUE((*bound)->serve().has_value());
  stopper.join();
}

}  // namespace
}  // namespace pacefold::testing
