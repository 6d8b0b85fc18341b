// The kit plays the games' side in every adapter test, so its own behaviour is pinned here.
#include <gtest/gtest.h>

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <cmath>
#include <optional>
#include <set>

#include "platform/named_event.hpp"
#include "platform/process.hpp"
#include "platform/quit_requests.hpp"
#include "platform/shared_memory.hpp"
#include "test_kit/fake_process.hpp"
#include "test_kit/lmu/lmu_game.hpp"
#include "test_kit/shared_memory_publisher.hpp"
#include "test_kit/ticker.hpp"
#include "test_kit/udp_sender.hpp"
#include "test_kit/wait.hpp"

namespace {

using namespace std::chrono_literals;

// A 100 s lap makes the numbers easy to check: 25 s is a quarter lap, 1250 m. At exactly 100 s the
// car is at the start of lap 1, not at the end of lap 0, and a negative time counts as 0.
TEST(ScriptedLap, ProgressesAtAConstantPace) {
  const test_kit::ScriptedLap lap(5000.0, 100.0);  // 50 m/s
  struct Case {
    double t;
    int lap;
    double distance;
  };
  for (Case c : {Case{0.0, 0, 0.0}, Case{25.0, 0, 1250.0}, Case{100.0, 1, 0.0},
                 Case{250.0, 2, 2500.0}, Case{-3.0, 0, 0.0}}) {
    auto p = lap.at(std::chrono::duration<double>(c.t));
    EXPECT_EQ(p.lap, c.lap) << c.t;
    EXPECT_NEAR(p.lap_distance_m, c.distance, 1e-6) << c.t;
    EXPECT_NEAR(p.lap_fraction, c.distance / 5000.0, 1e-9) << c.t;
    // Strictly below 1, because a completed lap moves into `lap`.
    EXPECT_LT(p.lap_fraction, 1.0);
  }
  EXPECT_DOUBLE_EQ(lap.at(10s).speed_mps, 50.0);
}

// The set drops duplicates, so 100 entries mean that no name came twice.
TEST(UniqueName, DiffersPerCallAndCarriesThePid) {
  std::set<std::string> names;
  for (int i = 0; i < 100; ++i) names.insert(test_kit::unique_name("LMU_Data"));
  EXPECT_EQ(names.size(), 100u);
  EXPECT_NE(names.begin()->find(std::to_string(platform::current_pid())), std::string::npos);
}

// GoogleTest builds the fixture anew for each test, so each gets its own names. Other processes
// can see these objects, and fixed names would let parallel runs disturb each other.
class PublisherTest : public ::testing::Test {
 protected:
  std::string mapping = test_kit::unique_name("Local\\acpmf_physics");
  std::string event = test_kit::unique_name("LMU_Data_Event");
  std::string lock_map = test_kit::unique_name("LMU_SharedMemoryLockData");
  std::string lock_event = test_kit::unique_name("LMU_SharedMemoryLockEvent");
};

// A publisher removes on destruction the objects it created, here the mapping and both events, but
// must leave the lock mapping that existed before it.
TEST_F(PublisherTest, RemovesWhatItCreatedAndNothingElse) {
  auto foreign = platform::create_or_open(lock_map, 8);  // the game made the lock first
  ASSERT_TRUE(foreign);
  {
    // The inner block ends the publisher's life before the checks that follow it.
    test_kit::Publisher pub;
    ASSERT_TRUE(pub.add_mapping(mapping, 64));
    ASSERT_TRUE(pub.add_event(event));
    ASSERT_TRUE(pub.add_lock(lock_map, lock_event));
    EXPECT_TRUE(platform::open_readonly(mapping, 64));
    EXPECT_TRUE(platform::NamedEvent::open(event));
  }
  EXPECT_FALSE(platform::open_readonly(mapping));
  EXPECT_FALSE(platform::NamedEvent::open(event));
  EXPECT_FALSE(platform::NamedEvent::open(lock_event));
  EXPECT_TRUE(platform::open_readonly(lock_map, 8));
  (void)platform::remove_shared_memory(lock_map);
}

TEST_F(PublisherTest, WritesStayInsideTheMapping) {
  test_kit::Publisher pub;
  ASSERT_TRUE(pub.add_mapping(mapping, 16));
  ASSERT_TRUE(pub.add_lock(lock_map, lock_event));
  const std::uint32_t value = 0xA1B2C3D4;
  // Four bytes at offset 12 end exactly at the mapping's 16; at 13 they would pass it. With
  // SIZE_MAX, offset plus size would wrap round to 3 and look valid if the bound were checked by
  // plain addition.
  EXPECT_TRUE(pub.write_value(mapping, 12, value));
  EXPECT_FALSE(pub.write_value(mapping, 13, value));
  EXPECT_FALSE(pub.write_value(mapping, SIZE_MAX, value));
  EXPECT_FALSE(pub.write_value("unknown", 0, value));
  auto view = platform::open_readonly(mapping, 16);
  std::uint32_t back = 0;
  std::memcpy(&back, view->data() + 12, 4);
  EXPECT_EQ(back, value);
  EXPECT_EQ(pub.lock()->busy(), 0);  // released after the write
  // A lock left held (a crashed game) makes the write fail instead of hanging.
  pub.lock()->set_words(0, 1);
  auto start = std::chrono::steady_clock::now();
  test_kit::GameLock& lock = *pub.lock();
  EXPECT_FALSE(lock.acquire(30ms, 10));
  // The limit is far above the 30 ms asked for: it only has to tell giving up from hanging, even
  // on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // A caller that gave up must no longer be counted as waiting.
  EXPECT_EQ(lock.waiters(), 0);
}

TEST_F(PublisherTest, SignalNeedsAKnownEvent) {
  test_kit::Publisher pub;
  ASSERT_TRUE(pub.add_event(event));
  EXPECT_TRUE(pub.signal(event));
  auto reader = platform::NamedEvent::open(event);
  // The signal came before this reader opened the event, and a wait of zero still finds it: a
  // signal is kept until someone waits.
  EXPECT_EQ(reader->wait(0ms), platform::WaitResult::signalled);
  auto unknown = pub.signal("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, platform::ErrorKind::not_found);
}

TEST(Ticker, TicksAtItsRateAndStopsPromptly) {
  std::atomic<int> seen{0};
  auto start = std::chrono::steady_clock::now();
  {
    // The callback returns false at n = 20, after storing it, so `seen` stops at exactly 20. It is
    // atomic because the ticker's thread writes it while this one reads.
    test_kit::Ticker ticker(test_kit::Ticker::hz(1000), [&](std::uint64_t n, auto) {
      seen = static_cast<int>(n);
      return n < 20;
    });
    while (seen < 20 && std::chrono::steady_clock::now() - start < 5s) {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_EQ(seen, 20);
  start = std::chrono::steady_clock::now();
  {
    // Destroyed at the end of this block, with the next tick an hour away; a destructor that
    // waited for the period would hang the test.
    test_kit::Ticker slow(1h, [](auto, auto) { return true; });
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// The kit program publishes at a rate and signals its event; a reader sees fresh frames.
TEST_F(PublisherTest, TestSimPublishesAndSignals) {
  platform::SpawnOptions options;
  options.program = test_kit::test_sim_program();
  options.args = {"publish", "--mapping", mapping,  "--size", "4096",
                  "--event", event,       "--rate", "200"};
  auto game = platform::ChildProcess::spawn(options);
  ASSERT_TRUE(game) << game.error().text;
  // Starts as an error, so that the loop below can assign it on each try while the child is still
  // starting.
  platform::Result<platform::NamedEvent> reader =
      std::unexpected(platform::Error{platform::ErrorKind::not_found, "", 0});
  const auto deadline = std::chrono::steady_clock::now() + test_kit::kPatience;
  while (!(reader = platform::NamedEvent::open(event)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(reader);
  // Opened once, without retrying: this relies on the program having its mapping ready by the time
  // its event can be opened.
  auto view = platform::open_readonly(mapping, 4096);
  ASSERT_TRUE(view) << view.error().text;
  std::uint64_t first = 0, later = 0;
  ASSERT_EQ(reader->wait(5000ms), platform::WaitResult::signalled);
  std::memcpy(&first, view->data(), 8);
  // Three more signals leave time for a newer frame. The exact count is not checked, as the
  // program keeps publishing between these reads.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(reader->wait(5000ms), platform::WaitResult::signalled);
  std::memcpy(&later, view->data(), 8);
  EXPECT_GT(later, first);
  ASSERT_TRUE(platform::request_quit(game->pid()));  // a clean quit removes the objects
  // A wait that yields no status becomes -1 and so fails against 0.
  EXPECT_EQ(game->wait(5000ms).value_or(-1), 0);
  const auto gone = platform::request_quit(game->pid());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, platform::ErrorKind::not_found);
  // Let go of this side's handles first: on Windows they alone would keep the objects alive.
  view->reset();
  reader = std::unexpected(platform::Error{});
  EXPECT_FALSE(platform::open_readonly(mapping));
  EXPECT_FALSE(platform::NamedEvent::open(event));
}

// Receives with a time limit by letting an asynchronous receive race a timer. Whichever finishes
// first cancels the other, so run() returns only when both handlers are done; they hold references
// to locals of `receive` and must not outlive the call.
class UdpReceiver {
 public:
  // Port 0 lets the system pick a free one, which port() then reports. The socket is bound from
  // here on, so datagrams sent before receive() is called wait in its buffer.
  UdpReceiver() : socket_(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  // One datagram, or nothing when none came within the timeout.
  std::vector<std::byte> receive(std::chrono::milliseconds timeout) {
    // Larger than any UDP payload, so a datagram is never cut short.
    std::vector<std::byte> buf(65536);
    std::size_t got = 0;
    bool received = false;
    socket_.async_receive(asio::buffer(buf), [&](std::error_code ec, std::size_t n) {
      received = !ec;
      got = n;
      timer_.cancel();
    });
    timer_.expires_after(timeout);
    timer_.async_wait([&](std::error_code ec) {
      // A cancelled timer also calls this handler, with an error; only a real expiry may cancel
      // the receive.
      if (!ec) socket_.cancel();
    });
    // A finished run() leaves the context stopped; without the restart a second receive would
    // return at once with nothing.
    io_.restart();
    io_.run();
    // An empty result means a timeout or an error, but a datagram without content looks the same.
    buf.resize(received ? got : 0);
    return buf;
  }

 private:
  // Declared first, because the socket and timer are built on it and must be destroyed before it.
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  asio::steady_timer timer_{io_};
};

TEST(UdpSender, DeliversDatagramsWhole) {
  UdpReceiver receiver;
  auto sender = test_kit::UdpSender::open("127.0.0.1", receiver.port());
  ASSERT_TRUE(sender) << sender.error().text;
  std::vector<std::byte> packet(331);  // one Forza "dash" packet is this long
  // The bytes count up and wrap to 0 after 255, so a shifted or shortened packet would not compare
  // equal.
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = std::byte(i);
  ASSERT_TRUE(sender->send(packet));
  EXPECT_EQ(receiver.receive(2000ms), packet);
  // A host name is refused, since open() takes numeric addresses and looks nothing up.
  auto bad = test_kit::UdpSender::open("localhost", 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, platform::ErrorKind::invalid_argument);
}

// The receiver is bound before the child starts, so the first datagram finds a listener. The first
// four bytes of each hold its number from 0, and after the three asked for the program ends by
// itself with status 0.
TEST(UdpSender, TestSimSendsNumberedDatagrams) {
  UdpReceiver receiver;
  platform::SpawnOptions options;
  options.program = test_kit::test_sim_program();
  options.args = {"udp",    "--port", std::to_string(receiver.port()),
                  "--size", "324",    "--count",
                  "3",      "--rate", "500"};
  auto game = platform::ChildProcess::spawn(options);
  ASSERT_TRUE(game);
  for (std::uint32_t seq = 0; seq < 3; ++seq) {
    auto d = receiver.receive(5000ms);
    ASSERT_EQ(d.size(), 324u);
    std::uint32_t got = 0;
    std::memcpy(&got, d.data(), 4);
    EXPECT_EQ(got, seq);
  }
  EXPECT_EQ(game->wait(5000ms).value_or(-1), 0);
}

// Only a bare file name will do: an empty name, a parent folder and both kinds of separator are
// refused, the backslash on every platform.
TEST(FakeProcess, RefusesAPathAsImageName) {
  for (const char* name : {"", "..", "bin/LMU.exe", "C:\\LMU.exe"}) {
    auto p = test_kit::FakeProcess::start(name);
    ASSERT_FALSE(p) << name;
    EXPECT_EQ(p.error().kind, platform::ErrorKind::invalid_argument);
  }
}

}  // namespace
