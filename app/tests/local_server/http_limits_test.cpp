// What one client can do to the server: oversized heads, slow sending, pipelining, replies too
// large to build whole. Real sockets on 127.0.0.1; deadlines are shortened through the options
// and every wait is for a condition, with a generous limit.
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <zstd.h>

#include <activity_store/telemetry_file/container.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <platform/socket.hpp>
#include <span>
#include <thread>

#include "api_test_support.hpp"

namespace pacefold::testing {
namespace {

// One connection written and read byte for byte.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(io_) {
    asio::error_code ec;
    socket_.connect({asio::ip::address_v4::loopback(), port}, ec);
    connected_ = !ec;
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    asio::error_code ec;  // never SIGPIPE: asio sends with MSG_NOSIGNAL
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }
  // Everything until the server closes the connection (or the generous limit passes).
  std::string read_to_close(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::string answer;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out_ = true;
        return answer;
      }
      if (!wait_readable(static_cast<int>(left.count()))) continue;
      char buf[65536];
      asio::error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(buf), ec);
      if (ec || n == 0) return answer;
      answer.append(buf, n);
    }
  }
  // One reply off a kept-alive connection: the head and a body of its Content-Length.
  std::string read_one_reply() {
    std::string in;
    char buf[4096];
    for (;;) {
      const auto end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto at = in.find("Content-Length: ");
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
        if (in.size() >= end + 4 + length) return in;
      }
      if (!wait_readable(30'000)) return in;
      asio::error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(buf), ec);
      if (ec || n == 0) return in;
      in.append(buf, n);
    }
  }
  // Exactly `size` bytes, waiting for them as long as the connection lasts.
  std::string read_exactly(std::size_t size) {
    std::string in(size, '\0');
    asio::error_code ec;
    in.resize(asio::read(socket_, asio::buffer(in), ec));
    return in;
  }
  bool timed_out() const { return timed_out_; }
  // Data or the end of the stream is waiting.
  bool readable() { return wait_readable(0); }

 private:
  bool wait_readable(int timeout_ms) {
    platform::net::PollEntry entry{static_cast<platform::net::Socket>(socket_.native_handle()),
                                   platform::net::kReadable, 0};
    return platform::net::poll(std::span(&entry, 1), timeout_ms) > 0;
  }

  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  bool connected_ = false;
  bool timed_out_ = false;
};

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string get_request(std::uint16_t port, std::string_view target, bool close = false) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         (close ? "\r\nConnection: close" : "") + "\r\n\r\n";
}

LocalApiOptions short_deadlines(std::size_t threads = 2) {
  LocalApiOptions options;
  options.threads = threads;
  options.request_deadline = std::chrono::milliseconds(300);
  options.keep_alive = std::chrono::milliseconds(300);
  return options;
}

TEST(LocalApiLimits, HeadersBeyondTheCapAre431AndTheServerGoesOn) {
  TestStore store;
  ApiServer server(store.state());
  RawClient big(server.port());
  ASSERT_TRUE(big.connected());
  std::string request =
      "GET /api/sessions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
  // The refusal comes once the cap is passed, before the client has sent everything.
  for (int i = 0; i < 70; ++i) request += line;
  ASSERT_TRUE(big.send(request));
  const std::string answer = big.read_to_close();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);

  // A long request line is 414; one under the caps is served.
  RawClient long_target(server.port());
  ASSERT_TRUE(
      long_target.send(get_request(server.port(), "/api/sessions?" + std::string(9000, 'x'))));
  EXPECT_TRUE(long_target.read_to_close().starts_with("HTTP/1.1 414 ")) << "long target";
  EXPECT_EQ(server.get("/api/sessions").status, 200);
}

TEST(LocalApiLimits, MalformedRequestsAre400) {
  TestStore store;
  ApiServer server(store.state());
  for (const char* request :
       {"GET /api/sessions\r\n\r\n", "GET  /api/sessions HTTP/1.1\r\n\r\n",
        "GET /api/sessions HTTP/1.1\r\nHost : x\r\n\r\n",
        "GET /api/sessions HTTP/1.1\r\nX: a\r\n folded\r\n\r\n",
        "GET /api/sessions HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",
        "GET /api/sessions HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"}) {
    SCOPED_TRACE(request);
    RawClient c(server.port());
    ASSERT_TRUE(c.send(request));
    EXPECT_TRUE(c.read_to_close().starts_with("HTTP/1.1 400 Bad Request\r\n"));
  }
  RawClient huge_body(server.port());
  ASSERT_TRUE(huge_body.send("POST /api/sessions HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n"));
  EXPECT_TRUE(huge_body.read_to_close().starts_with("HTTP/1.1 413 "));
}

// Slow clients cost a descriptor until their deadline, never a worker: with a single worker, a
// normal request is answered while eight clients dribble their heads.
TEST(LocalApiLimits, SlowClientsAreDroppedAndOthersAreServedMeanwhile) {
  TestStore store;
  ApiServer server(store.state(), short_deadlines(1));
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(slow.back()->send("GET /api/sessions HTTP/1.1\r\nHost: 127"));
  }
  EXPECT_EQ(server.get("/api/sessions").status, 200);
  for (auto& c : slow) {
    const std::string answer = c->read_to_close();
    EXPECT_FALSE(c->timed_out());
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << answer;
  }

  // A byte now and then does not extend the deadline of the whole request.
  RawClient dribbler(server.port());
  for (int i = 0; i < 3000 && dribbler.send("X") && !dribbler.readable(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string answer = dribbler.read_to_close();
  EXPECT_FALSE(dribbler.timed_out());
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 ")) << answer;
  EXPECT_EQ(server.get("/api/sessions").status, 200);
}

// More clients than the server holds connect, send part of a head and reconnect whenever they
// are dropped: the viewer's requests are still answered, the longest-waiting of them giving way.
TEST(LocalApiLimits, ReconnectingSlowClientsCannotLockOutTheViewer) {
  TestStore store;
  LocalApiOptions options = short_deadlines(2);
  options.request_deadline = std::chrono::seconds(120);  // no deadline frees a place meanwhile
  ApiServer server(store.state(), options);
  constexpr std::size_t kSlow = 300;
  std::atomic<bool> flooding{true};
  std::atomic<std::size_t> connects{0};
  std::thread flood([&] {
    std::vector<std::unique_ptr<RawClient>> clients(kSlow);
    while (flooding) {
      for (auto& c : clients) {
        if (!flooding) break;
        if (c && !c->readable()) continue;  // still held, unanswered
        c = std::make_unique<RawClient>(server.port());
        if (c->connected()) (void)c->send("GET /api/sessions HTTP/1.1\r\nHost: 127");
        ++connects;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int i = 0; i < 3000 && connects < kSlow; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(connects.load(), kSlow);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(server.get("/api/sessions").status, 200) << i;
  flooding = false;
  flood.join();
}

#ifndef _WIN32  // POSIX only: the flood is a forked child that becomes another user (uid 65534)
// Run as another user in a child process: `count` connections that send part of a head and
// reconnect whenever dropped, until killed; one byte on `ready` once `count` are made. Only
// system calls, as befits a child of a process with threads.
[[noreturn]] void flood_as_another_user(std::uint16_t port, int ready) {
  // The server's own sockets came along with the fork: held here, a dropped connection would
  // never end.
  for (int fd = 3; fd < 65536; ++fd) {
    if (fd != ready) ::close(fd);
  }
  if (::setuid(65534) != 0) ::_exit(1);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr int kCount = 200;
  int fds[kCount];
  for (int& fd : fds) fd = -1;
  int made = 0;
  for (;;) {
    for (int& fd : fds) {
      if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 0) continue;  // still held
        ::close(fd);
      }
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        (void)!::send(fd, "GET /api/sessions HTTP/1.1\r\nHost: 127", 37, MSG_NOSIGNAL);
      }
      if (++made == kCount) (void)!::write(ready, "x", 1);
    }
    ::usleep(1000);
  }
}

// Another user's flood keeps to its own share of the connections: the viewer's idle kept-alive
// connection, the oldest of all, stays open through it and serves its next request.
TEST(LocalApiLimits, AnotherUsersFloodKeepsToItsShare) {
  if (::getuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  TestStore store;
  LocalApiOptions options = short_deadlines(2);
  options.request_deadline = std::chrono::seconds(120);
  options.keep_alive = std::chrono::seconds(120);
  options.max_connections = 64;
  options.max_connections_per_peer = 16;
  ApiServer server(store.state(), options);
  RawClient viewer(server.port());
  ASSERT_TRUE(viewer.send(get_request(server.port(), "/api/sessions")));
  ASSERT_TRUE(viewer.read_one_reply().starts_with("HTTP/1.1 200 OK\r\n"));

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) flood_as_another_user(server.port(), ready[1]);
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  const bool flooded = ::poll(&p, 1, 60'000) == 1;
  // Two hundred connections made means far more than the 64 places were asked for.
  EXPECT_TRUE(flooded);
  ASSERT_TRUE(viewer.send(get_request(server.port(), "/api/sessions")));
  EXPECT_TRUE(viewer.read_one_reply().starts_with("HTTP/1.1 200 OK\r\n"));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
}
#endif

// One user's kept-alive clients beyond its share but below the server's bound: none of them is
// closed under its client, round after round.
TEST(LocalApiLimits, KeptAliveClientsOfOneUserBelowTheBoundAreNeverClosed) {
  TestStore store;
  LocalApiOptions options;  // 256 connections, 64 of one user
  options.threads = 2;
  options.keep_alive = std::chrono::seconds(120);
  ApiServer server(store.state(), options);
  std::vector<std::unique_ptr<RawClient>> clients;
  std::size_t failures = 0;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < 80; ++i) {
      if (clients.size() <= i) clients.push_back(std::make_unique<RawClient>(server.port()));
      RawClient& c = *clients[i];
      if (!c.send(get_request(server.port(), "/api/sessions")) ||
          !c.read_one_reply().starts_with("HTTP/1.1 200 OK\r\n")) {
        ++failures;
      }
    }
  }
  EXPECT_EQ(failures, 0u);
}

TEST(LocalApiLimits, PipelinedRequestsAreEachAnswered) {
  TestStore store;
  ApiServer server(store.state());
  std::string batch;
  for (int i = 0; i < 100; ++i) batch += get_request(server.port(), "/api/sessions");
  // A skipped body keeps its place in the stream.
  batch += "POST /api/sessions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
           "\r\nContent-Length: 5\r\n\r\nhello";
  batch += get_request(server.port(), "/api/nowhere", true);
  RawClient c(server.port());
  ASSERT_TRUE(c.send(batch));
  const std::string answer = c.read_to_close();
  EXPECT_EQ(count_of(answer, "HTTP/1.1 200 OK\r\n"), 100u);
  EXPECT_EQ(count_of(answer, "HTTP/1.1 405 "), 1u);
  EXPECT_EQ(answer.rfind("HTTP/1.1 "), answer.find("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_EQ(count_of(answer, "HTTP/1.1 "), 102u);
}

class LapReplyTest : public ::testing::Test {
 protected:
  // Samples of one moment compress to almost nothing, as a crafted file does.
  void write_samples(std::int32_t lap, std::size_t count, bool varying = true) {
    store.write_lap("s1", 1, {});
    std::vector<activity_store::TelemetrySample> samples(count);
    for (std::size_t i = 0; varying && i < count; ++i) {
      samples[i].sessionTime = static_cast<float>(i) / 60;
    }
    ASSERT_TRUE(activity_store::write_telemetry_file(
        store.telemetry / "s1" / ("lap_00" + std::to_string(lap) + ".bin"), samples, 60));
  }
  TestStore store;
  ApiServer server{store.state(), patient_options()};
};

// Clients that ask for a large reply and read none of it hold no worker: with a single worker
// and no time-out to free it, another client is still answered.
TEST(LocalApiLimits, ClientsThatDoNotReadHoldNoWorker) {
  TestStore store;
  std::vector<activity_store::TelemetrySample> samples(18'000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i].sessionTime = 0.25f * i;
  store.write_lap("s1", 1, samples);
  LocalApiOptions options = short_deadlines(1);
  options.write_timeout = std::chrono::seconds(120);
  ApiServer server(store.state(), options);
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(
        stalled.back()->send(get_request(server.port(), "/api/sessions/s1/laps/1/telemetry")));
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(server.get("/api/sessions").status, 200) << i;
  // What they did receive is the start of the reply.
  for (auto& c : stalled) {
    EXPECT_EQ(c->read_exactly(16), "HTTP/1.1 200 OK\r");
  }
}

// A large lap is sent in chunks as it is written, never built whole.
TEST_F(LapReplyTest, LargeLapsAreStreamed) {
  write_samples(2, 20'000);
  auto c = server.client();
  auto r = c.Get("/api/sessions/s1/laps/2/telemetry");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_TRUE(r->body.starts_with(R"({"sessionId":"s1","lapNumber":2,"sampleCount":20000,)"));
  EXPECT_TRUE(r->body.ends_with(R"("tireTempAvg":0,"flags":0}]})"));
  EXPECT_EQ(count_of(r->body, "\"sessionTime\""), 20'000u);
  // The same connection serves the next request after the last chunk.
  auto again = c.Get("/api/sessions/s1/laps/2/telemetry");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, r->body);
}

// A tiny file that inflates to far more than an hour of samples gets an error, not a reply of
// hundreds of megabytes.
TEST_F(LapReplyTest, ALapBeyondAnHourOfSamplesIsRefused) {
  write_samples(3, 216'001, false);
  EXPECT_LT(std::filesystem::file_size(store.telemetry / "s1" / "lap_003.bin"), 100'000u);
  const Reply r = server.get("/api/sessions/s1/laps/3/telemetry");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(
      r.body,
      R"({"error":"Lap file holds 216001 samples, more than the 216000 of an hour at 60 Hz"})");
}

// A lap file of `count` zero samples whose payload is compressed a block at a time: a few
// kilobytes on disk that inflate to up to 64 MiB, written without holding that much here.
void write_bomb(const std::filesystem::path& file, std::uint64_t count) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setPledgedSrcSize(cctx, 8 + 41 * count);
  std::vector<std::uint8_t> frame;
  std::vector<std::uint8_t> block(64 * 1024, 0);
  std::vector<std::uint8_t> out(ZSTD_CStreamOutSize());
  std::uint64_t left = 8 + 41 * count;
  bool first = true;
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    if (first) std::memcpy(block.data(), &count, 8);  // little-endian on every host we build for
    ZSTD_inBuffer in{block.data(), n, 0};
    left -= n;
    const ZSTD_EndDirective mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
    for (bool done = false; !done;) {
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      const std::size_t r = ZSTD_compressStream2(cctx, &o, &in, mode);
      ASSERT_FALSE(ZSTD_isError(r));
      frame.insert(frame.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(o.pos));
      done = mode == ZSTD_e_end ? r == 0 : in.pos == in.size;
    }
    if (first) std::memset(block.data(), 0, 8);
    first = false;
  }
  ZSTD_freeCCtx(cctx);
  auto header = activity_store::build_file_header(0, 60);
  header.flags = activity_store::FLAG_COMPRESSED;
  const auto head = activity_store::encode_file_header(header);
  std::ofstream f(file, std::ios::binary);
  f.write(reinterpret_cast<const char*>(head.data()), head.size());
  f.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
}

// The field of /proc/self/status in bytes.
std::optional<std::int64_t> status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return std::nullopt;
}

// Resets the process's peak resident size to what it holds now (Linux 4.0 and later).
bool reset_peak_memory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// Eight requests at once for a lap file of 5 kB that inflates to 64 MiB of samples: each is
// refused while the file is decoded, and the process's peak grows by far less than one inflated
// payload.
TEST_F(LapReplyTest, AnInflatingLapFileIsRefusedWithinBoundedMemory) {
  store.write_lap("s1", 1, {});
  const auto file = store.telemetry / "s1" / "lap_004.bin";
  constexpr std::uint64_t kCount = (64u << 20) / 41 - 1;  // the most that fit in the bound
  write_bomb(file, kCount);
  ASSERT_LT(std::filesystem::file_size(file), 64'000u);
  if (!reset_peak_memory()) GTEST_SKIP() << "the peak resident size cannot be reset here";
  const auto before = status_bytes("VmRSS:");
  ASSERT_TRUE(before);
  std::vector<std::thread> clients;
  std::vector<Reply> replies(8);
  for (auto& r : replies) {
    clients.emplace_back([&] { r = server.get("/api/sessions/s1/laps/4/telemetry"); });
  }
  for (auto& t : clients) t.join();
  const auto peak = status_bytes("VmHWM:");
  ASSERT_TRUE(peak);
  for (const auto& r : replies) {
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"Lap file holds )" + std::to_string(kCount) +
                          R"( samples, more than the 216000 of an hour at 60 Hz"})");
  }
  EXPECT_LT(*peak - *before, std::int64_t{64} << 20);
}

}  // namespace
}  // namespace pacefold::testing
