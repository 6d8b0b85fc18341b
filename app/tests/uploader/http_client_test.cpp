// The HTTP client against a server on 127.0.0.1 that records the bytes it received and answers
// with bytes written out by hand, so that both transports (libcurl, WinHTTP under Wine) are held to
// the same wire behaviour.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <pacefold/uploader/http_client.hpp>
#include <string>
#include <thread>
#include <vector>

namespace pacefold {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Touches A to Z only, independent of the locale, so other bytes, UTF-8 included, pass through
// unchanged.
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// One request as it came off the wire, kept as text so that tests can compare exact bytes, header
// order and repeated headers.
struct Received {
  std::string line;                                          // "GET /path HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;

  // The name must be given in lower case, since the stored names are. The first match wins, and an
  // absent header (nullopt) stays distinct from one sent with an empty value.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
};

// Splits a request head that runs up to and including its blank line. `at` stands on the line
// break before the next field: in "GET / HTTP/1.1\r\nA: b\r\n\r\n" it starts at 14, the field is
// the 4 characters from 16, and `at` moves to 20, where the empty field ends the loop.
Received parse_head(std::string_view head) {
  Received r;
  std::size_t at = head.find("\r\n");
  r.line = std::string(head.substr(0, at));
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t next = head.find("\r\n", at + 2);
    std::string_view field = head.substr(at + 2, next - at - 2);
    at = next;
    if (field.empty()) break;
    const std::size_t colon = field.find(':');
    // Blanks around the value are dropped, so a header with nothing after its colon is kept with
    // an empty value.
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    r.headers.emplace_back(lower_ascii(std::string(field.substr(0, colon))), std::string(value));
  }
  return r;
}

// What the server does with one request: write `bytes` as they stand after `delay`, then close;
// or hold the connection without a word.
struct Answer {
  // Sent unaltered, so a case may be malformed on purpose; when empty, the connection closes
  // without a byte.
  std::string bytes;
  std::chrono::milliseconds delay{};
  // Takes precedence over `delay`: the server then waits 24 hours, far longer than any client
  // time-out used here.
  bool silent = false;
};

// Builds a well-formed answer whose Content-Length matches the body. Text in `extra_headers` must
// end each line with \r\n, because the blank line follows it directly.
Answer reply(std::string_view status_line, std::string_view body,
             std::string_view extra_headers = "") {
  return {fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}",
                      status_line, body.size(), extra_headers, body)};
}

// Runs its accept loop and its connections as coroutines on one thread of its own. The test thread
// learns what arrived through `received()`, and the mutex guards that list between the two.
class ScriptedServer {
 public:
  // Port 0 lets the system choose a free port, so servers can exist side by side. The acceptor
  // listens once constructed, so `origin()` is usable as soon as the constructor returns.
  explicit ScriptedServer(std::function<Answer(const Received&)> answer)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        answer_(std::move(answer)) {
    // Spawned before the thread starts: `run()` returns at once when the context has no work.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  explicit ScriptedServer(Answer always)
      : ScriptedServer([always](const Received&) { return always; }) {}
  // Stopping first makes `run()` return even while a silent connection sits on its 24-hour timer;
  // the join would otherwise wait for it. The thread must be joined before its object is
  // destroyed, or the program terminates.
  ~ScriptedServer() {
    io_.stop();
    thread_.join();
  }

  std::string origin() const {
    return fmt::format("http://127.0.0.1:{}", acceptor_.local_endpoint().port());
  }
  // Returns a copy taken under the lock, so the caller can inspect it while the server goes on
  // recording.
  std::vector<Received> received() const {
    std::lock_guard lock(m_);
    return received_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      std::error_code ec;
      tcp::socket socket =
          co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Each connection gets its own coroutine, so a delayed or silent answer does not hold up the
      // next accept.
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  // Serves one request and then closes. The socket is taken by value so that it lives in the
  // coroutine frame, and its destruction closes the connection on each way out.
  asio::awaitable<void> serve(tcp::socket socket) {
    std::string data;
    std::error_code ec;
    // The read may take in more than the head. `head_end` counts the bytes through the blank line,
    // and whatever lies behind it in `data` is already body.
    const std::size_t head_end =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(data), "\r\n\r\n",
                                        asio::redirect_error(asio::use_awaitable, ec));
    // A peer that leaves before completing its head is not recorded as a request.
    if (ec) co_return;
    Received r = parse_head(std::string_view(data).substr(0, head_end));
    std::size_t length = 0;
    if (auto l = r.header("content-length")) length = std::stoul(*l);
    // Fetches only what is still lacking: with a 100-byte head, 130 bytes read and a length of 50,
    // 30 body bytes are there and 20 more are needed. Waiting for more than that would hang, as
    // the client is expecting its answer.
    if (data.size() - head_end < length) {
      co_await asio::async_read(socket, asio::dynamic_buffer(data),
                                asio::transfer_exactly(length - (data.size() - head_end)),
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    r.body = data.substr(head_end, length);
    // Asked before the request is moved into the list below, which leaves `r` without its
    // contents.
    const Answer a = answer_(r);
    {
      // The block ends the lock before the next `co_await`. Recording precedes the answer, so a
      // client that has its reply finds its request in `received()`.
      std::lock_guard lock(m_);
      received_.push_back(std::move(r));
    }
    asio::steady_timer timer(io_);
    timer.expires_after(a.silent ? std::chrono::hours(24) : a.delay);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await asio::async_write(socket, asio::buffer(a.bytes),
                               asio::redirect_error(asio::use_awaitable, ec));
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  // Declared before the acceptor, which is constructed from it, and so destroyed after it.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::function<Answer(const Received&)> answer_;
  mutable std::mutex m_;
  std::vector<Received> received_;
  std::thread thread_;
};

// Generous: a busy machine must never turn an answer into a time-out.
HttpClient patient() { return HttpClient({.connect_timeout = 20s, .request_timeout = 60s}); }

TEST(HttpClient, SendsMethodTargetHeadersAndBodyAsGiven) {
  ScriptedServer server(reply("200 OK", "fine"));
  HttpRequest get;
  // The query is already percent-encoded and must reach the server exactly so, neither decoded nor
  // encoded a second time.
  get.url = server.origin() + "/api/trpc/telemetry.getTrackMap?input=%7B%22a%22%3A1%7D";
  get.headers = {
      {"authorization", "Bearer tok"}, {"x-trpc-source", "desktop-pacefold"}, {"X-Empty", ""}};
  auto got = patient().send(get);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "fine");
  EXPECT_FALSE(got->body_error);

  HttpRequest post;
  post.method = HttpRequest::Method::Post;
  post.url = server.origin() + "/api/trpc/telemetry.createSession";
  post.headers = {{"Content-Type", "application/json"}};
  // Holds a literal backslash escape as well as a raw non-ASCII letter, so both re-escaping the
  // text and counting characters instead of bytes would show up below.
  post.body = R"({"json":{"trackName":"Sarthe \u00e9 é"}})";
  got = patient().send(post);
  ASSERT_TRUE(got) << got.error();

  const auto seen = server.received();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].line, "GET /api/trpc/telemetry.getTrackMap?input=%7B%22a%22%3A1%7D HTTP/1.1");
  // The caller's headers arrive in the caller's order; an empty value is sent, not dropped.
  std::vector<std::string> order;
  for (const auto& [name, value] : seen[0].headers) {
    // Leaves out the headers a transport adds on its own, since those may differ between the two.
    if (name == "authorization" || name == "x-trpc-source" || name == "x-empty") {
      order.push_back(name + "=" + value);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"authorization=Bearer tok",
                                             "x-trpc-source=desktop-pacefold", "x-empty="}));
  EXPECT_TRUE(seen[0].body.empty());

  EXPECT_EQ(seen[1].line, "POST /api/trpc/telemetry.createSession HTTP/1.1");
  EXPECT_EQ(seen[1].body, post.body);
  EXPECT_EQ(seen[1].header("content-type"), "application/json");
  EXPECT_EQ(seen[1].header("content-length"), std::to_string(post.body.size()));
  // The whole body goes at once, without waiting for a "100 Continue".
  EXPECT_FALSE(seen[1].header("expect"));
}

// Takes the received body apart by hand with the boundary the client announced, then compares
// every part with what was put in.
TEST(HttpClient, MultipartFormCarriesEachPartByteForByte) {
  ScriptedServer server(reply("200 OK", R"({"url":"blob"})"));
  std::string blob = "DMTM";
  // 600 bytes run through all 256 values at least twice, so zero bytes, CR and LF occur inside the
  // data.
  for (int i = 0; i < 600; ++i) blob.push_back(static_cast<char>(i % 256));
  // Looks like the start of a delimiter and ends in a line break: a part cut at the wrong place
  // would lose or gain bytes here.
  blob += "\r\n--not-a-boundary\r\n";
  HttpRequest req;
  req.method = HttpRequest::Method::Post;
  req.url = server.origin() + "/api/upload/telemetry";
  req.headers = {{"authorization", "Bearer tok"}};
  // The plain fields have neither a file name nor a content type, and their part heads must not
  // mention either.
  req.form = {{"sessionId", "abc-123", std::nullopt, std::nullopt},
              {"lapNumber", "7", std::nullopt, std::nullopt},
              {"file", blob, "lap_7.bin", "application/octet-stream"}};
  auto got = patient().send(req);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 200);

  const auto seen = server.received();
  ASSERT_EQ(seen.size(), 1u);
  const std::string type = seen[0].header("content-type").value_or("");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // On the wire a delimiter is the announced boundary with two dashes in front.
  const std::string boundary = "--" + type.substr(prefix.size());
  const std::string& body = seen[0].body;
  ASSERT_TRUE(body.starts_with(boundary + "\r\n"));
  ASSERT_TRUE(body.ends_with(boundary + "--\r\n"));

  struct Part {
    std::string head, data;
  };
  std::vector<Part> parts;
  // Skips the opening delimiter and its line break, leaving `at` on the first byte of the first
  // part.
  std::size_t at = boundary.size() + 2;
  for (;;) {
    // The line break before a delimiter belongs to the delimiter, not to the data. That is why the
    // blob's own trailing \r\n must survive in front of it.
    const std::size_t next = body.find("\r\n" + boundary, at);
    ASSERT_NE(next, std::string::npos);
    const std::string chunk = body.substr(at, next - at);
    const std::size_t split = chunk.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    // The blank line separates the part's headers from its data; its 4 bytes belong to neither.
    parts.push_back({chunk.substr(0, split), chunk.substr(split + 4)});
    at = next + 2 + boundary.size();
    // Two dashes right after the delimiter close the form; otherwise a line break follows and is
    // skipped to reach the next part.
    if (body.compare(at, 2, "--") == 0) break;
    at += 2;
  }
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].head, R"(Content-Disposition: form-data; name="sessionId")");
  EXPECT_EQ(parts[0].data, "abc-123");
  EXPECT_EQ(parts[1].data, "7");
  EXPECT_EQ(parts[2].head,
            "Content-Disposition: form-data; name=\"file\"; filename=\"lap_7.bin\"\r\n"
            "Content-Type: application/octet-stream");
  EXPECT_EQ(parts[2].data, blob);
}

// An answer with a status line counts as a reply, whatever its status. Each row gives the raw
// answer and what the caller must see of it.
TEST(HttpClient, RepliesAsTheyCome) {
  struct Case {
    const char* name;
    Answer answer;
    int status;
    std::string body;
    // True where the body breaks off early: sending still succeeds, with the status and the bytes
    // that arrived, and the break is reported beside them.
    bool body_error;
  };
  const Case cases[] = {
      {"error status with its body", reply("404 Not Found", R"({"error":"gone"})"), 404,
       R"({"error":"gone"})", false},
      {"status without a standard phrase", reply("299 Odd", "x"), 299, "x", false},
      {"redirect handed back, not followed",
       reply("302 Found", "", "Location: http://127.0.0.1:1/elsewhere\r\n"), 302, "", false},
      {"no content", reply("204 No Content", ""), 204, "", false},
      {"chunked body",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
        "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
       200,
       "hello world",
       false},
      {"slow reply within the time-out",
       {reply("200 OK", "late").bytes, 200ms},
       200,
       "late",
       false},
      {"body shorter than declared",
       {"HTTP/1.1 200 OK\r\nContent-Length: 40\r\nConnection: close\r\n\r\nhalf"},
       200,
       "half",
       true},
  };
  for (const auto& c : cases) {
    // A new server for each case keeps the request count below specific to that case.
    ScriptedServer server(c.answer);
    HttpRequest req;
    req.url = server.origin() + "/route";
    auto got = patient().send(req);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(got->status, c.status) << c.name;
    EXPECT_EQ(got->body, c.body) << c.name;
    EXPECT_EQ(got->body_error.has_value(), c.body_error)
        << c.name << ": " << got->body_error.value_or("");
    // Exactly one request shows that the client did not repeat it on an odd status or a broken
    // body.
    EXPECT_EQ(server.received().size(), 1u) << c.name;
  }
}

// Three ways to get no reply: the connection closes, the server stays silent, or nobody listens.
// Each must yield an error with a text, not a response.
TEST(HttpClient, NoReplyIsADescribedFailure) {
  {
    ScriptedServer dropping(Answer{});  // closes without a byte
    HttpRequest req;
    req.url = dropping.origin() + "/route";
    auto got = patient().send(req);
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().empty());
  }
  {
    // Never answers: the request time-out ends the call, whatever its length.
    ScriptedServer silent(Answer{.bytes = {}, .delay = {}, .silent = true});
    HttpRequest req;
    req.url = silent.origin() + "/route";
    auto got = HttpClient({.connect_timeout = 300ms, .request_timeout = 300ms}).send(req);
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().empty());
    // The request did arrive, so it was the wait for the answer that ended the call, not the
    // connecting.
    EXPECT_EQ(silent.received().size(), 1u);
  }
  // Outlives the server below, whose only use is to obtain a port that nothing listens on once it
  // is destroyed.
  std::string closed;
  {
    ScriptedServer gone(reply("200 OK", ""));
    closed = gone.origin();
  }
  HttpRequest req;
  req.url = closed + "/route";
  auto got = patient().send(req);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().empty());
}

// The line break in the value would turn one header into two on the wire. The client refuses the
// whole request instead of stripping it, and the error names the header without repeating its
// value.
TEST(HttpClient, HeaderThatCannotBeSentIsRefusedBeforeSending) {
  ScriptedServer server(reply("200 OK", ""));
  HttpRequest req;
  req.url = server.origin() + "/route";
  req.headers = {{"authorization", "Bearer a\r\nx-injected: 1"}};
  auto got = patient().send(req);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "builder error: invalid value of header authorization");
  EXPECT_TRUE(server.received().empty());
}

TEST(HttpClient, SplitsAddressesAsTheTransportReadsThem) {
  struct Case {
    const char* url;
    // nullopt marks an address that must be refused: another scheme, no scheme or no host.
    std::optional<UrlParts> want;
  };
  // Scheme and host are expected in lower case, and a missing port is filled in from the scheme:
  // 443 for https, 80 for http.
  const Case cases[] = {
      {"https://Cloud.Example.COM/api/trpc/x?y=1", UrlParts{"https", "cloud.example.com", "443"}},
      {"HTTP://127.0.0.1:4061", UrlParts{"http", "127.0.0.1", "4061"}},
      {"http://localhost/", UrlParts{"http", "localhost", "80"}},
#ifndef _WIN32
      // Wine's cracker reads this host as "[" (port 0): the address is then refused as not
      // loopback, never sent elsewhere.
      {"http://[::1]:9000/x", UrlParts{"http", "[::1]", "9000"}},
#endif
      {"ftp://example.com/", std::nullopt},
      {"example.com/path", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = split_http_url(c.url);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.url;
    // Refused addresses have no parts to compare.
    if (!got) continue;
    EXPECT_EQ(got->scheme, c.want->scheme) << c.url;
    EXPECT_EQ(got->host, c.want->host) << c.url;
    EXPECT_EQ(got->port, c.want->port) << c.url;
  }
}

}  // namespace
}  // namespace pacefold
