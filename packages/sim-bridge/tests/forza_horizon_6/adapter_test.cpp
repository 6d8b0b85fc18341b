// The adapter against real datagrams on 127.0.0.1, from the kit's Data Out sender.
#include "fh6_adapter_fixture.hpp"

namespace {

TEST_F(Fh6AdapterTest, BeforeAnyDatagramQueriesWaitAndStatusSaysWhereToSend) {
  auto frame = await(adapter_->get_telemetry());
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error(), BridgeError::not_connected(waiting(port_)));
  EXPECT_EQ(await(adapter_->get_driver(1)).error().kind, BridgeErrorKind::FeatureUnavailable);
  connect();
  // Bound, but no game is there until a datagram arrives: another running game is not kept from
  // being connected by a bind alone.
  const auto status = adapter_->connection_status();
  EXPECT_FALSE(status.connected);
  EXPECT_TRUE(status.detected);
  EXPECT_FALSE(adapter_->is_connected());
  EXPECT_EQ(status.quality, 0.25f);
  EXPECT_FALSE(status.lastUpdate);
  const std::string p = std::to_string(port_);
  EXPECT_EQ(status.error, "Listening on UDP " + p + ". Set FH6 Data Out to 127.0.0.1:" + p);
  EXPECT_EQ(status.adapter, "FH6 (Data Out UDP)");
  EXPECT_EQ(adapter_->capabilities().adapterName, "Forza Horizon 6 (Data Out UDP)");
  send_and_wait(marked(1));
  EXPECT_TRUE(adapter_->connection_status().connected);
  EXPECT_TRUE(adapter_->is_connected());
  // A bind after the listener stopped waits for the game again.
  ASSERT_TRUE(await(adapter_->disconnect()));
  connect();
  EXPECT_FALSE(adapter_->is_connected());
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
      // A good datagram behind the bad one shows it handled (the socket keeps their order), so a
      // missing warning fails at once instead of at the end of a wait.
      send_and_wait(marked(++stamp));
      EXPECT_TRUE(
          log.contains(support::log::Level::Warn, "sim_bridge::adapters::forza_horizon_6",
                       "Ignored invalid FH6 Data Out packet length: " + std::to_string(c.length)));
    }
  }
  // Still listening after the oversized ones.
  EXPECT_TRUE(adapter_->is_connected());
  send_and_wait(marked(99));
}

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

// Lap times a buggy game sends: a time that is not finite, longer than the event has run, or
// shorter than the lap's own clock had already run is no lap time; and a last lap time that
// flickers within a lap does not change what the frames show.
TEST_F(Fh6AdapterTest, AbsurdOrFlickeringLapTimesAreNoLapTimes) {
  connect();
  std::uint32_t stamp = 100;
  float wall = 0.0f;  // the wall clock keeps pace with the race clock
  auto drive = [&](std::uint16_t lap, float current, float last, float race) {
    if (wall > 0.0f) {
      clock_->advance(std::chrono::milliseconds(static_cast<std::int64_t>((race - wall) * 1000)));
    }
    wall = race;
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
  ASSERT_TRUE(drive(lap, 10.0f, 0.0f, 0.0f));
  wall = 0.001f;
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

// Datagrams whose race clock and lap times agree on an absurd value, or whose clock claims more
// than the event has really been running: no lap time is believed, so no lap becomes a valid one.
TEST_F(Fh6AdapterTest, LapTimesMatchingAnAbsurdClockAreNoLapTimes) {
  connect();
  std::uint32_t stamp = 100;
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    float clock;         // the race clock and every lap time the datagrams carry
    double wall_step_s;  // wall time between two datagrams
  } cases[] = {
      {"largest float", 3.4e38f, 1.0},       {"1e30", 1e30f, 1.0},
      {"smallest subnormal", 1.4e-45f, 1.0}, {"infinite", inf, 1.0},
      {"two days", 172800.0f, 1.0},          {"an hour, in seconds of wall time", 3600.0f, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::uint16_t lap = 1; lap <= 4; ++lap) {
      clock_->advance(std::chrono::milliseconds(static_cast<std::int64_t>(c.wall_step_s * 1000)));
      Fh6Fields f = marked(++stamp);
      f.lap_number = lap;
      f.current_lap_s = c.clock;
      f.last_lap_s = c.clock;
      f.best_lap_s = c.clock;
      f.race_time_s = c.clock;
      send_and_wait(f, Fh6Layout::dash);
      auto frame = await(adapter_->get_telemetry());
      ASSERT_TRUE(frame);
      EXPECT_FALSE(frame->lastLapTime) << *frame->lastLapTime;
      EXPECT_FALSE(frame->bestLapTime) << *frame->bestLapTime;
      if (!(c.clock > 0.0f && c.clock <= 86400.0f)) {
        EXPECT_EQ(frame->sessionTime, 0.0);
      }
    }
    // The next case is a new event.
    Fh6Fields reset = marked(++stamp);
    reset.lap_number = 0;
    send_and_wait(reset, Fh6Layout::dash);
  }
}

TEST_F(Fh6AdapterTest, PortInUseFailsAndAFailedRebindReportsNotConnected) {
  {
    fh6_test::PortHolder holder(port_);
    ASSERT_TRUE(holder.bound());
    auto result = await(adapter_->connect());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, BridgeErrorKind::NotConnected);
    // Whoever holds the port gets the game's datagrams: the message says so.
    const std::string p = std::to_string(port_);
    EXPECT_EQ(result.error().message, "Cannot bind FH6 Data Out UDP port " + p + ": port " + p +
                                          " is in use by another program (" +
                                          fh6_test::address_in_use_text() + ")");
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

TEST_F(Fh6AdapterTest, ReconnectWhileListeningKeepsListeningAndWhatWasHeard) {
  connect();
  send_and_wait(marked(1));
  // Auto-connect connects a game that is not yet ready on every pass: a game heard once stays
  // heard, with nothing to wait for again.
  for (int pass = 0; pass < 50; ++pass) {
    connect();
    ASSERT_TRUE(adapter_->is_connected()) << "pass " << pass;
  }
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
