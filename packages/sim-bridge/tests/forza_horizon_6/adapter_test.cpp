// The adapter against real datagrams on 127.0.0.1, from the kit's Data Out sender.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "fh6_test_support.hpp"
#include "sim_bridge/adapters/forza_horizon_6/fh6_adapter.hpp"
#include "support/log.hpp"
#include "test_kit/forked.hpp"
#include "test_kit/forza_horizon_6/fh6_game.hpp"
#include "test_kit/udp_sender.hpp"

namespace {

using namespace sim_bridge;
using fh6_test::await;
using fh6_test::eventually;
using test_kit::fh6::encode_datagram;
using test_kit::fh6::Fh6Fields;
using test_kit::fh6::Fh6Game;
using test_kit::fh6::Fh6Layout;
using test_kit::fh6::Fh6Script;

std::string waiting(std::uint16_t port) {
  return "Waiting for FH6 Data Out packets on UDP " + std::to_string(port);
}

class Fh6AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = fh6_test::free_udp_port();
    Fh6AdapterOptions options;
    options.udp_port = port_;
    options.clock = clock_.get();
    options.repeated_warning_interval = warning_interval_;
    adapter_ = make_fh6_adapter(options);
    auto sender = test_kit::UdpSender::open("127.0.0.1", port_);
    ASSERT_TRUE(sender) << sender.error().text;
    sender_ = std::move(*sender);
  }

  void use_real_clock() {
    Fh6AdapterOptions options;
    options.udp_port = port_;
    adapter_ = make_fh6_adapter(options);
  }

  void connect() {
    auto result = await(adapter_->connect());
    ASSERT_TRUE(result) << result.error().message;
  }

  void send(const std::vector<std::byte>& datagram) {
    auto sent = sender_.send(datagram);
    ASSERT_TRUE(sent) << sent.error().text;
  }

  // Sends a datagram with this timestamp and waits until the adapter answers with it.
  void send_and_wait(Fh6Fields fields, Fh6Layout layout = Fh6Layout::horizon) {
    send(encode_datagram(fields, layout));
    ASSERT_TRUE(eventually([&] {
      auto frame = await(adapter_->get_telemetry());
      return frame && frame->timestampMs == fields.timestamp_ms;
    }));
  }

  Fh6Fields marked(std::uint32_t stamp) {
    Fh6Fields f;
    f.race_on = 1;
    f.timestamp_ms = stamp;
    return f;
  }

  std::unique_ptr<support::time::ManualSystemClock> clock_ =
      std::make_unique<support::time::ManualSystemClock>(
          support::time::from_unix_millis(1'700'000'000'000));
  std::uint16_t port_ = 0;
  // Every warning logged, unless a test asks for the real interval.
  std::chrono::nanoseconds warning_interval_{0};
  std::unique_ptr<SimAdapter> adapter_;
  test_kit::UdpSender sender_;
};

TEST_F(Fh6AdapterTest, BeforeAnyDatagramQueriesWaitAndStatusSaysWhereToSend) {
  auto frame = await(adapter_->get_telemetry());
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error(), BridgeError::not_connected(waiting(port_)));
  EXPECT_EQ(await(adapter_->get_driver(1)).error().kind, BridgeErrorKind::FeatureUnavailable);
  connect();
  const auto status = adapter_->connection_status();
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(status.quality, 0.25f);
  EXPECT_FALSE(status.lastUpdate);
  const std::string p = std::to_string(port_);
  EXPECT_EQ(status.error, "Listening on UDP " + p + ". Set FH6 Data Out to 127.0.0.1:" + p);
  EXPECT_EQ(status.adapter, "FH6 (Data Out UDP)");
  EXPECT_EQ(adapter_->capabilities().adapterName, "Forza Horizon 6 (Data Out UDP)");
}

TEST_F(Fh6AdapterTest, InvalidLengthsAreDroppedAndListeningGoesOn) {
  support::log::Capture log;
  connect();
  send_and_wait(marked(1));
  struct Case {
    std::size_t length;
    bool accepted;
  };
  std::uint32_t stamp = 10;
  for (const Case c : {Case{231, false}, Case{232, true}, Case{310, true}, Case{311, true},
                       Case{1500, true}, Case{1501, false}, Case{9000, false}, Case{200, false}}) {
    SCOPED_TRACE(c.length);
    ++stamp;
    send(encode_datagram(marked(stamp), Fh6Layout::dash, c.length));
    if (c.accepted) {
      ASSERT_TRUE(eventually([&] {
        auto f = await(adapter_->get_telemetry());
        return f && f->timestampMs == stamp;
      }));
    } else {
      const std::string warning =
          "Ignored invalid FH6 Data Out packet length: " + std::to_string(c.length);
      ASSERT_TRUE(eventually([&] {
        return log.contains(support::log::Level::Warn, "sim_bridge::adapters::forza_horizon_6",
                            warning);
      }));
      EXPECT_NE(await(adapter_->get_telemetry())->timestampMs, stamp);
    }
  }
  // Still listening after the oversized ones.
  EXPECT_TRUE(adapter_->is_connected());
  send_and_wait(marked(99));
}

// A flood of bad datagrams (anyone on the machine can send them) makes one warning per interval,
// not one per datagram; good datagrams are still taken in between.
class Fh6FloodTest : public Fh6AdapterTest {
 protected:
  Fh6FloodTest() { warning_interval_ = std::chrono::hours(1); }
};

TEST_F(Fh6FloodTest, RepeatedInvalidDatagramsWarnOncePerInterval) {
  support::log::Capture log;
  connect();
  // In rounds the socket's buffer holds, each ended by a good one that shows the round handled.
  for (std::uint32_t round = 1; round <= 5; ++round) {
    for (int i = 0; i < 100; ++i) send(std::vector<std::byte>(100));
    send_and_wait(marked(round));
  }
  std::vector<std::string> warnings;
  for (const auto& r : log.records()) {
    if (r.message.starts_with("Ignored invalid FH6 Data Out packet length: ")) {
      warnings.push_back(r.message);
    }
  }
  EXPECT_EQ(warnings, std::vector<std::string>{"Ignored invalid FH6 Data Out packet length: 100"});
}

// Another user's program sending well-formed datagrams to the port: they are dropped with one
// clear line (it could otherwise put laps into the user's database); the user's own are taken.
TEST_F(Fh6FloodTest, DatagramsFromAnotherUsersSocketAreDropped) {
  if (auto why = test_kit::other_user_unavailable()) GTEST_SKIP() << *why;
  support::log::Capture log;
  connect();
  auto frames = await(adapter_->subscribe_telemetry());
  ASSERT_TRUE(frames);
  send_and_wait(marked(1));
  for (const bool bound : {true, false}) {
    SCOPED_TRACE(bound ? "sender bound to 127.0.0.1" : "sender bound by its first send");
    const std::uint32_t stamp = bound ? 55 : 66;
    const auto datagram = encode_datagram(marked(stamp), Fh6Layout::dash);
    const std::uint16_t port = port_;
    test_kit::Forked other([&](const test_kit::Forked::Channel& ch) {
      if (!test_kit::become_other_user()) return 2;
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bound && ::bind(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 3;
      to.sin_port = htons(port);
      for (int i = 0; i < 20; ++i) {
        if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to) < 0) {
          return 4;
        }
      }
      ch.notify();
      ::pause();  // the socket stays open, as a sending program's does
      return 0;
    });
    ASSERT_TRUE(other.wait_ready());
    send_and_wait(marked(stamp + 1));  // the user's own, sent after the other user's
    other.kill();
    const auto dropped = [&] {
      std::size_t n = 0;
      for (const auto& r : log.records()) {
        n += r.level == support::log::Level::Warn &&
             r.message.find("belongs to another user (uid 65534)") != std::string::npos;
      }
      return n;
    };
    EXPECT_EQ(dropped(), 1u);  // the first sender's line; the second falls in its interval
    // Every frame published since: none came from the other user's datagrams.
    std::vector<std::uint64_t> seen;
    while (auto update = frames->try_recv()) seen.push_back(update->frame.timestampMs);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), stamp), 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), stamp + 1), 1);
  }
  const auto records = log.records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
    return r.message.starts_with("Dropped FH6 Data Out datagrams from 127.0.0.1:") &&
           r.message.ends_with(": the sending socket belongs to another user (uid 65534)");
  }));
}

// Lap times a buggy game sends: a time that is not finite, longer than the event has run, or
// shorter than the lap's own clock had already run is no lap time; and a last lap time that
// flickers within a lap does not change what the frames show.
TEST_F(Fh6AdapterTest, AbsurdOrFlickeringLapTimesAreNoLapTimes) {
  connect();
  std::uint32_t stamp = 100;
  auto drive = [&](std::uint16_t lap, float current, float last, float race) {
    Fh6Fields f = marked(++stamp);
    f.lap_number = lap;
    f.current_lap_s = current;
    f.last_lap_s = last;
    f.best_lap_s = 80.5f;
    f.race_time_s = race;
    send_and_wait(f, Fh6Layout::dash);
    return await(adapter_->get_telemetry());
  };
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float last;
    std::optional<double> shown;
  } cases[] = {
      {80.25f, 80.25},       {1e-45f, std::nullopt},  {3.4e38f, std::nullopt},
      {1e30f, std::nullopt}, {inf, std::nullopt},     {std::nanf(""), std::nullopt},
      {-3.0f, std::nullopt}, {2000.0f, std::nullopt},  // longer than the race so far
  };
  std::uint16_t lap = 1;
  float race = 1000.0f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    ASSERT_TRUE(drive(lap, 79.0f, 80.5f, race += 79.0f));  // the lap's clock has run to 79 s
    auto at_line = drive(++lap, 0.05f, c.last, race += 1.0f);
    ASSERT_TRUE(at_line);
    EXPECT_EQ(at_line->lastLapTime, c.shown);
    // The field flickering within the lap: the frames keep the time taken at the line.
    for (float flicker : {81.0f, 82.0f, 81.0f, 1e-45f}) {
      auto mid = drive(lap, 5.0f, flicker, race += 0.1f);
      ASSERT_TRUE(mid);
      EXPECT_EQ(mid->lastLapTime, c.shown);
    }
  }
}

TEST_F(Fh6AdapterTest, PortInUseFailsAndAFailedRebindReportsNotConnected) {
  {
    fh6_test::PortHolder holder(port_);
    ASSERT_TRUE(holder.bound());
    auto result = await(adapter_->connect());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, BridgeErrorKind::NotConnected);
    EXPECT_EQ(result.error().message, "Cannot bind FH6 Data Out UDP port " + std::to_string(port_) +
                                          ": Address already in use");
    EXPECT_FALSE(adapter_->is_connected());
  }
  connect();
  send_and_wait(marked(5));
  ASSERT_TRUE(adapter_->is_connected());

  // Another program takes the port while the listener moves: the adapter must not stay
  // "connected" with nobody listening.
  const std::uint16_t other = fh6_test::free_udp_port();
  fh6_test::PortHolder holder(other);
  adapter_->configure("udp_port", std::to_string(other));
  auto result = await(adapter_->connect());
  ASSERT_FALSE(result);
  EXPECT_FALSE(adapter_->is_connected());
  const auto status = adapter_->connection_status();
  EXPECT_FALSE(status.connected);
  EXPECT_EQ(status.error, result.error().message);
}

TEST_F(Fh6AdapterTest, ReconnectWhileListeningBindsTheSamePortAgain) {
  connect();
  send_and_wait(marked(1));
  connect();
  send_and_wait(marked(2));
}

TEST_F(Fh6AdapterTest, UdpPortValues) {
  struct Case {
    const char* text;
    bool taken;
    std::uint16_t port;
  };
  for (const Case c : {Case{"+5301", true, 5301}, Case{"05302", true, 5302}, Case{"0", false, 0},
                       Case{"65536", false, 0}, Case{"", false, 0}, Case{" 5303", false, 0},
                       Case{"5303 ", false, 0}, Case{"-5303", false, 0}, Case{"+", false, 0},
                       Case{"53o1", false, 0}, Case{"65535", true, 65535}}) {
    SCOPED_TRACE(c.text);
    const auto before = adapter_->get_config("udp_port");
    adapter_->configure("udp_port", c.text);
    EXPECT_EQ(adapter_->get_config("udp_port"), c.taken ? std::to_string(c.port) : before);
  }
  adapter_->configure("other_key", "1234");
  EXPECT_FALSE(adapter_->get_config("other_key"));
}

TEST_F(Fh6AdapterTest, PortChangeStopsListeningAndForgetsTheSample) {
  connect();
  send_and_wait(marked(7));
  adapter_->configure("udp_port", std::to_string(port_));  // same port: nothing changes
  EXPECT_TRUE(adapter_->is_connected());
  EXPECT_TRUE(await(adapter_->get_telemetry()));

  const std::uint16_t next = fh6_test::free_udp_port();
  adapter_->configure("udp_port", std::to_string(next));
  EXPECT_FALSE(adapter_->is_connected());
  EXPECT_FALSE(adapter_->connection_status().lastUpdate);
  EXPECT_EQ(await(adapter_->get_telemetry()).error().message, waiting(next));
}

TEST_F(Fh6AdapterTest, FreshnessTurnsAt2000Ms) {
  connect();
  send_and_wait(marked(1));
  const auto received = adapter_->connection_status().lastUpdate;
  ASSERT_EQ(received, 1'700'000'000'000u);

  clock_->advance(std::chrono::milliseconds(1999));
  auto status = adapter_->connection_status();
  EXPECT_EQ(status.quality, 1.0f);
  EXPECT_FALSE(status.error);

  clock_->advance(std::chrono::milliseconds(1));
  status = adapter_->connection_status();
  EXPECT_EQ(status.quality, 0.25f);
  EXPECT_TRUE(status.error);
  EXPECT_EQ(status.lastUpdate, received);

  // A clock that went back counts as fresh.
  clock_->set(support::time::from_unix_millis(1'600'000'000'000));
  EXPECT_EQ(adapter_->connection_status().quality, 1.0f);
}

TEST_F(Fh6AdapterTest, DisconnectEmptiesTheCacheButKeepsTheLastTime) {
  connect();
  send_and_wait(marked(3));
  EXPECT_TRUE(await(adapter_->disconnect()));
  EXPECT_TRUE(await(adapter_->disconnect()));
  EXPECT_FALSE(adapter_->is_connected());
  EXPECT_EQ(adapter_->connection_status().lastUpdate, 1'700'000'000'000u);
  EXPECT_EQ(await(adapter_->get_session()).error().message, waiting(port_));
}

TEST_F(Fh6AdapterTest, ScriptedEventAnswersEveryQueryAndFramesReachSubscribers) {
  use_real_clock();
  connect();
  auto first = await(adapter_->subscribe_telemetry());
  auto second = await(adapter_->subscribe_telemetry());
  ASSERT_TRUE(first && second);

  Fh6Script script;
  script.lap_seconds = {0.4, 0.3};
  script.rate_hz = 200;
  script.race_position = 1;
  auto game = Fh6Game::start(script, port_);
  ASSERT_TRUE(game) << game.error().text;

  ASSERT_TRUE(eventually([&] {
    auto s = await(adapter_->get_session());
    return s && s->lapsCompleted >= 2;
  }));
  auto frame = await(adapter_->get_telemetry());
  ASSERT_TRUE(frame);
  EXPECT_GE(frame->lap, 3);
  EXPECT_EQ(frame->bestLapTime, static_cast<double>(0.3f));
  EXPECT_GT(frame->speedMps, 0.0f);
  auto standings = await(adapter_->get_standings());
  ASSERT_TRUE(standings);
  EXPECT_EQ(standings->leaderIdx, 0);
  auto player = await(adapter_->get_player());
  ASSERT_TRUE(player);
  EXPECT_EQ(player->car.name, "Forza car #2345");
  EXPECT_EQ(player->car.carClass, "Class 5 / PI 800");
  EXPECT_EQ(await(adapter_->get_session())->track.name, "Forza Horizon 6 Event");
  EXPECT_EQ(adapter_->connection_status().quality, 1.0f);

  auto update = first->recv_for(std::chrono::seconds(2));
  ASSERT_TRUE(update);
  EXPECT_EQ(update->simulator, Simulator::ForzaHorizon6);
  EXPECT_FALSE(update->session);
  EXPECT_TRUE(second->recv_for(std::chrono::seconds(2)));

  // Free drive: the same stream without lap times.
  (*game)->control([](test_kit::fh6::Fh6Drive& d) { d.end_event(); });
  ASSERT_TRUE(eventually([&] {
    auto s = await(adapter_->get_session());
    return s && s->sessionType == SessionType::LonePractice;
  }));
  EXPECT_EQ(await(adapter_->get_standings()).error().kind, BridgeErrorKind::FeatureUnavailable);

  EXPECT_TRUE(await(adapter_->unsubscribe_telemetry()));
  EXPECT_TRUE(test_kit::drains_to_closed(*first));
  EXPECT_TRUE(test_kit::drains_to_closed(*second));

  // The game quits: the last sample still answers, the status turns stale.
  (*game)->quit();
  ASSERT_TRUE(eventually([&] { return adapter_->connection_status().quality == 0.25f; },
                         std::chrono::seconds(5)));
  EXPECT_TRUE(await(adapter_->get_telemetry()));
  EXPECT_TRUE(adapter_->is_connected());
}

}  // namespace
