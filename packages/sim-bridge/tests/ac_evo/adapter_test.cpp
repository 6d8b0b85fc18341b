// The adapter against the kit's game writing real shared memory.
#include "acevo_adapter_fixture.hpp"

namespace {

// Without any pages the queries differ: telemetry reports not connected, extras still succeed, and
// an opponent's driver entry is refused as an unavailable feature. The failed connect must also
// leave the status at quality 0 with no last update.
TEST_F(AcEvoAdapterTest, WithoutTheGame) {
  auto adapter = make();
  EXPECT_EQ(await(adapter->get_telemetry()).error(),
            BridgeError::not_connected("AC EVO has not published telemetry"));
  EXPECT_TRUE(await(adapter->get_extras()));
  EXPECT_EQ(
      await(adapter->get_driver(3)).error(),
      BridgeError::feature_unavailable("AC EVO opponent identity is not exposed by this SDK page"));
  EXPECT_EQ(await(adapter->connect()).error(),
            BridgeError::not_connected("AC EVO shared memory is unavailable; enter a driving "
                                       "session and ensure the SDK is enabled"));
  EXPECT_FALSE(adapter->is_connected());
  const auto status = adapter->connection_status();
  EXPECT_EQ(status.quality, 0.0f);
  EXPECT_FALSE(status.lastUpdate);
  EXPECT_EQ(status.adapter, "AC EVO (native shared memory)");
}

TEST_F(AcEvoAdapterTest, PagesShorterThanTheirSizesAreRefused) {
  // One byte short, and the graphics page one whole page short. Where objects are whole pages
  // (Windows) a page short within its last one is not seen short: the byte it lacks reads as
  // zero, and the adapter connects.
  struct Case {
    // A pointer to member lets one loop shorten a different page in each case while the other two
    // keep their full size.
    std::size_t AcEvoScript::*page;
    std::size_t size;
  };
  const Case cases[] = {{&AcEvoScript::physics_size, script_.physics_size - 1},
                        {&AcEvoScript::graphics_size, script_.graphics_size - 1},
                        {&AcEvoScript::static_size, script_.static_size - 1},
                        {&AcEvoScript::graphics_size, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    AcEvoScript script = script_;
    // A fresh prefix for each case keeps it from opening the pages of the case before.
    const std::string prefix = test_kit::unique_name("pf") + "_";
    script.names = test_kit::acevo::AcEvoNames::with_prefix(prefix);
    // Has to be worked out before the next line overwrites the full size it is compared with. If
    // sizes are rounded up to whole 4096-byte pages, being one byte short disappears, but a page
    // cut to 4096 still shows as 4096.
    const bool seen_short = platform::visible_shared_memory_size(c.size) < script.*c.page;
    script.*c.page = c.size;
    auto game = AcEvoGame::create(script);
    ASSERT_TRUE(game) << game.error().text;
    auto options = options_;
    options.names = AcEvoPageNames::with_prefix(prefix);
    auto adapter = make_ac_evo_adapter(options);
    auto connected = await(adapter->connect());
    if (!seen_short) {
      EXPECT_TRUE(connected);
      continue;
    }
    // A page that exists but is too small is a parse error, unlike missing pages, which give not
    // connected.
    EXPECT_EQ(connected.error(),
              BridgeError::parse_error("AC EVO SDK page size/version is unsupported"));
    EXPECT_FALSE(adapter->is_connected());
  }
}

// The hook must be in options_ before make() builds the adapter. With the id changing at each
// copy, connect has to give up with an error rather than retry forever or accept a torn snapshot.
TEST_F(AcEvoAdapterTest, APacketIdThatNeverSettlesFailsTheConnect) {
  start_game();
  auto graphics = game_->graphics_page();
  // The game publishes a new graphics packet while every page copy is under way.
  options_.copy_hooks.after_copy = [graphics](std::span<const std::byte>) {
    // Adds one to the first four bytes of the graphics page, the counter that this test keeps
    // moving. atomic_ref is used because the page is shared memory that others may access at the
    // same time.
    std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(graphics.data())).fetch_add(1);
  };
  auto adapter = make();
  EXPECT_EQ(await(adapter->connect()).error(),
            BridgeError::parse_error("Could not obtain a stable AC EVO snapshot"));
  EXPECT_FALSE(adapter->is_connected());
}

TEST_F(AcEvoAdapterTest, ScriptedLapsReachEveryQueryAndSubscribers) {
  // The faster lap comes second, so a best time of 0.3 can only be seen once two laps are
  // complete. That is why the test waits for lapsCompleted to reach 2 before it checks
  // bestLapTime.
  script_.lap_seconds = {0.4, 0.3};
  script_.rate_hz = 240;
  start_game();
  auto adapter = make();
  ASSERT_TRUE(await(adapter->connect()));
  EXPECT_TRUE(adapter->is_connected());
  auto status = adapter->connection_status();
  EXPECT_EQ(status.quality, 1.0f);
  EXPECT_TRUE(status.lastUpdate);

  // Both subscriptions are made before the game starts, so two receivers are in place when packets
  // begin to move.
  auto first = await(adapter->subscribe_telemetry());
  auto second = await(adapter->subscribe_telemetry());
  ASSERT_TRUE(first && second);
  game_->start();

  ASSERT_TRUE(eventually([&] {
    auto s = await(adapter->get_session());
    return s && s->lapsCompleted >= 2;
  }));
  auto frame = await(adapter->get_telemetry());
  ASSERT_TRUE(frame);
  // Two completed laps put the car on lap 3 at least. The game keeps running between the queries,
  // so only a lower bound can be checked.
  EXPECT_GE(frame->lap, 3);
  EXPECT_EQ(frame->bestLapTime, 0.3);
  EXPECT_GT(frame->sessionTime, 0.0);
  EXPECT_EQ(frame->trackLength, 4000.0f);
  EXPECT_EQ(frame->rpmMax, 8500.0f);

  auto session = await(adapter->get_session());
  EXPECT_EQ(session->sessionId, "acevo-Pacefold Ring-session-1");
  EXPECT_EQ(session->track.displayName, "Pacefold Ring - Grand Prix");
  EXPECT_EQ(session->sessionType, SessionType::Practice);
  EXPECT_EQ(session->carCount, 8);
  auto player = await(adapter->get_player());
  EXPECT_EQ(player->name, "Alex Driver");
  EXPECT_EQ(player->car.name, "Pacefold GT3");
  // Index 0 is the player and is answered, while other cars, such as index 3 in the first test,
  // are refused.
  EXPECT_EQ(await(adapter->get_driver(0))->id, "player");
  auto standings = await(adapter->get_standings());
  EXPECT_EQ(standings->leaderIdx, 0);
  auto extended = await(adapter->get_extended_telemetry());
  EXPECT_EQ(extended->brakeBias, 56.0f);
  EXPECT_EQ(extended->waterTemp, 92.0f);

  auto update = first->recv_for(std::chrono::seconds(2));
  ASSERT_TRUE(update);
  EXPECT_EQ(update->simulator, Simulator::AssettoCorsaEvo);
  // Telemetry updates carry no session; that is asked for separately.
  EXPECT_FALSE(update->session);
  EXPECT_TRUE(second->recv_for(std::chrono::seconds(2)));

  // One call ends both subscriptions. Updates may still be queued, so each receiver is drained
  // until it reports closed.
  EXPECT_TRUE(await(adapter->unsubscribe_telemetry()));
  EXPECT_TRUE(test_kit::drains_to_closed(*first));
  EXPECT_TRUE(test_kit::drains_to_closed(*second));

  EXPECT_TRUE(await(adapter->disconnect()));
  // Disconnecting again is not an error.
  EXPECT_TRUE(await(adapter->disconnect()));
  EXPECT_FALSE(adapter->is_connected());
  // After a requested disconnect the last sample is no longer served, in contrast to the game
  // quitting by itself.
  EXPECT_EQ(await(adapter->get_telemetry()).error().kind, BridgeErrorKind::NotConnected);
}

// The game is created but not started, so its pages exist while no packet changes, which is what
// makes the adapter turn to the process list.
TEST_F(AcEvoAdapterTest, CaptureGoesOnWhileTheGameIsListedOrTheListFails) {
  start_game();
  auto adapter = make();
  ASSERT_TRUE(await(adapter->connect()));
  // No new packets: after the idle window the list is read, and the game is still there.
  ASSERT_TRUE(eventually([&] { return lister_->reads.load() >= 2; }));
  EXPECT_TRUE(adapter->is_connected());
  lister_->mode = ScriptedLister::Mode::failing;
  // Taken after the mode switch, so each read counted beyond it sees the failing list. Waiting for
  // two of them shows that the adapter carried on after the first failure.
  const int reads = lister_->reads.load();
  ASSERT_TRUE(eventually([&] { return lister_->reads.load() >= reads + 2; }));
  EXPECT_TRUE(adapter->is_connected());
}

// Capture ends only when packets have stopped and the list no longer names the game, so the test
// brings about both.
TEST_F(AcEvoAdapterTest, TheGameQuittingEndsCaptureAndTheLastSampleStillAnswers) {
  // Created before the adapter so that the message about the stopped process is caught.
  support::log::Capture log;
  script_.lap_seconds = {0.2};
  start_game();
  game_->start();
  auto adapter = make();
  ASSERT_TRUE(await(adapter->connect()));
  ASSERT_TRUE(eventually([&] { return game_->completed_laps() >= 1; }));
  // The adapter itself must have seen the finished lap, not just the game; otherwise the last
  // sample could still be from lap 1 and the check for lap 2 below would fail.
  ASSERT_TRUE(eventually([&] {
    auto s = await(adapter->get_session());
    return s && s->lapsCompleted >= 1;
  }));

  game_->quit();
  lister_->mode = ScriptedLister::Mode::gone;
  ASSERT_TRUE(eventually([&] { return !adapter->is_connected(); }));
  EXPECT_TRUE(log.contains(support::log::Level::Info, "sim_bridge::adapters::ac_evo",
                           "AC EVO process stopped; ending capture"));
  auto frame = await(adapter->get_telemetry());
  ASSERT_TRUE(frame);
  EXPECT_GE(frame->lap, 2);
  const auto status = adapter->connection_status();
  // The status already shows no connection although get_telemetry still answers from the last
  // sample.
  EXPECT_EQ(status.quality, 0.0f);
  EXPECT_FALSE(status.lastUpdate);
  // The pages are gone: a new connect fails.
  EXPECT_EQ(await(adapter->connect()).error().kind, BridgeErrorKind::NotConnected);
}

// Repeats the quit with a real second process and the system's process list. The sim receives
// script_ with its page names, so the adapter made from options_ finds the same shared memory.
TEST_F(AcEvoAdapterTest, TheGameAsAnotherProcessQuitting) {
  test_kit::acevo::AcEvoSimOptions sim;
  sim.script = script_;
  sim.script.lap_seconds = {0.3};
  auto process = test_kit::acevo::AcEvoSimProcess::start(sim);
  ASSERT_TRUE(process) << process.error().text;
  options_.process_lister = nullptr;  // the system's list: the sim shows as AssettoCorsaEVO.exe
  auto listed = platform::list_processes();
  ASSERT_TRUE(listed);
  // Confirms that the sim is listed under the expected name and pid. Otherwise the adapter could
  // report the game as stopped simply because it was never found.
  EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [&](const platform::ProcessEntry& e) {
    return e.pid == process->pid() && e.image_name == "AssettoCorsaEVO.exe";
  }));
  auto adapter = make();
  ASSERT_TRUE(await(adapter->connect()));
  ASSERT_TRUE(eventually([&] {
    auto f = await(adapter->get_telemetry());
    return f && f->lap >= 2;
  }));
  ASSERT_TRUE(process->quit());
  ASSERT_TRUE(eventually([&] { return !adapter->is_connected(); }));
  EXPECT_TRUE(await(adapter->get_telemetry()));
}

}  // namespace
