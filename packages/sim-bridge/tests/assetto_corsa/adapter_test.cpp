// The adapter against the kit's game in this process: connect with its deadline, version check,
// short pages, the update task's stale and status-off rules, one task per connection, content
// warnings and configuration.
#include "ac_adapter_fixture.hpp"

namespace {

TEST_F(AcAdapterTest, ConnectsAndAnswersWithTheScriptedSessionAndContentNames) {
  start_game(script());
  make_adapter();
  ASSERT_TRUE(connect());
  EXPECT_TRUE(adapter_->is_connected());
  EXPECT_TRUE(adapter_->connection_status().warnings.empty());
  EXPECT_EQ(adapter_->connection_status().quality, 1.0f);
  // A made connection does not promise a sample yet, so the queries wait until a frame with a
  // timestamp has arrived.
  ASSERT_TRUE(test_kit::eventually([&] { return has_snapshot(); }));

  auto session = rt_.await(adapter_->get_session());
  ASSERT_TRUE(session);
  // The display name is built from the layout's own name, the layout id and "(AC)".
  EXPECT_EQ(session->track.displayName, std::string(kit::kFakeLayoutName) + " - club (AC)");
  EXPECT_EQ(session->track.country, "Italy");
  EXPECT_EQ(session->sessionType, SessionType::Practice);
  EXPECT_TRUE(session->isActive);
  EXPECT_FLOAT_EQ(session->weather.windSpeed, 3.5f);
  auto player = rt_.await(adapter_->get_player());
  ASSERT_TRUE(player);
  EXPECT_EQ(player->car.name, kit::kFakeCarName);
  EXPECT_EQ(player->car.carClass, "street");
  EXPECT_EQ(player->name, "Alex Driver");
  // A car other than the player's still gets an answer, with a name made from its index.
  auto other = rt_.await(adapter_->get_driver(7));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->name, "Car 7");
  auto standings = rt_.await(adapter_->get_standings());
  ASSERT_TRUE(standings);
  EXPECT_EQ(standings->drivers.size(), 1u);  // the stock page knows the player only
  auto extras = rt_.await(adapter_->get_extras());
  ASSERT_TRUE(extras);
  // std::get throws if the payload holds another game's extras, so this line also checks the type.
  const auto& ac = std::get<ACExtras>(extras->payload);
  EXPECT_EQ(ac.setupName, spec_.setup_name);
  EXPECT_EQ(ac.sectorCount, 3);
  auto extended = rt_.await(adapter_->get_extended_telemetry());
  ASSERT_TRUE(extended);
  EXPECT_EQ(extended->setupName, spec_.setup_name);
  EXPECT_EQ(extended->tires.frontLeft.compound, "Semislicks (SM)");
  auto frame = rt_.await(adapter_->get_telemetry());
  ASSERT_TRUE(frame);
  EXPECT_GT(frame->speedKph, 100.0f);
  EXPECT_TRUE(frame->worldZ);
  EXPECT_EQ(adapter_->get_config("detected_install_dir"), content_.install_dir.string());

  ASSERT_TRUE(rt_.await(adapter_->disconnect()));
  auto after = rt_.await(adapter_->get_telemetry());
  ASSERT_FALSE(after);
  // After disconnect the query returns an error instead of the last frame, and the quality drops
  // to 0.
  EXPECT_EQ(after.error().display(), "Not connected: AC not connected");
  EXPECT_EQ(adapter_->connection_status().quality, 0.0f);
}

TEST_F(AcAdapterTest, FlagsAndPitLaneReachTheFrameAndSession) {
  // The game runs without its update thread, so the flag and pit state set next cannot be
  // overwritten by a step the test did not ask for.
  start_game(script(), false);
  game_->control([](kit::AcSession& s) {
    s.enter_pit_lane();
    s.set_flag(kit::kFlagYellow);
    s.step(0.01);
  });
  make_adapter();
  ASSERT_TRUE(connect());
  // Nothing else advances the pages here, so the test writes the next packet itself once the
  // adapter is connected.
  game_->step();
  ASSERT_TRUE(test_kit::eventually([&] { return has_snapshot(); }));
  auto frame = rt_.await(adapter_->get_telemetry());
  ASSERT_TRUE(frame);
  // Entering the pit lane has to show twice, as the pit road and as the limiter.
  EXPECT_TRUE(frame->onPitRoad);
  EXPECT_TRUE(frame->yellowFlag);
  EXPECT_TRUE(frame->pitLimiter);
  auto session = rt_.await(adapter_->get_session());
  EXPECT_EQ(session->flag, FlagState::Yellow);
}

TEST_F(AcAdapterTest, ConnectFailures) {
  // The refused cases wait out the whole deadline, so it is kept short; it is set before
  // make_adapter() reads the options.
  options_.connect_deadline = 60ms;
  struct Case {
    const char* name;
    std::function<void(kit::AcScript&)> script;
    std::int32_t status;
    std::string message;  // empty: the connection is made
  };
  // Where objects are whole pages (Windows) a page cut short within its last one is not seen
  // short: the bytes it lacks read as zeros, and the adapter connects.
  const auto short_page = [](std::size_t size, std::size_t needed) -> std::string {
    // The size that counts is the one a reader sees after the platform's rounding, not the one the
    // script asked for. If it still reaches the minimum, the empty message tells the loop to
    // expect a connection.
    return platform::visible_shared_memory_size(size) < needed ? "AC connection timed out" : "";
  };
  // The first three rows end at the deadline, because the adapter keeps waiting for a live status
  // or a full page. The version row gets its own message, since waiting would not change the
  // version.
  const Case cases[] = {
      {"menus", [](kit::AcScript&) {}, kit::kStatusOff, "AC connection timed out"},
      {"short graphics page", [](kit::AcScript& s) { s.graphics_size = 200; }, kit::kStatusLive,
       short_page(200, ac::kGraphicsMinSize)},
      {"short static page", [](kit::AcScript& s) { s.static_size = 600; }, kit::kStatusLive,
       short_page(600, ac::kStaticMinSize)},
      {"version 1.8", [](kit::AcScript& s) { s.sm_version = "1.8"; }, kit::kStatusLive,
       "AC not running or shared memory version mismatch: Expected shared memory major version "
       "in 1.0 - 1.7 range, got 1.8"},
  };
  for (const auto& c : cases) {
    // start_game() creates the new game before it replaces the old one. Without this reset two
    // games would hold the same page names at once.
    game_.reset();
    auto s = script();
    c.script(s);
    start_game(s, false);
    // The status is set before the adapter exists, so connect() never sees the session's initial
    // one.
    game_->control([&](kit::AcSession& session) { session.set_status(c.status); });
    make_adapter();
    auto r = connect();
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, BridgeErrorKind::NotConnected) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_FALSE(adapter_->is_connected()) << c.name;
  }
}

TEST_F(AcAdapterTest, NoConnectionBeforeTheGame) {
  // No game was started, so there are no pages to open and connect() retries until these 30 ms are
  // over.
  options_.connect_deadline = 30ms;
  make_adapter();
  auto r = connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "AC connection timed out");
  auto t = rt_.await(adapter_->get_session());
  ASSERT_FALSE(t);
  // A query after a failed connect reports the missing connection, not the timeout that caused it.
  EXPECT_EQ(t.error().message, "AC not connected");
}

TEST_F(AcAdapterTest, UpdateTaskGivesUpOnFrozenPagesAndOnStatusOff) {
  // The first half ends through the stale rule: after one packet nothing changes any more, and 50
  // ms later the update task drops the connection.
  options_.stale_deadline = 50ms;
  start_game(script(), false);
  make_adapter();
  ASSERT_TRUE(connect());
  game_->step();  // one new packet, then the pages freeze
  ASSERT_TRUE(test_kit::eventually([&] { return !adapter_->is_connected(); }));
  EXPECT_FALSE(rt_.await(adapter_->get_telemetry()));

  // An hour rules out the stale rule for the second half, although the pages are just as frozen
  // there. Only the status can end this connection.
  options_.stale_deadline = std::chrono::hours(1);
  // Three status-off readings 1 ms apart are enough to give up. The new options need a new
  // adapter, which also replaces the one that just ended.
  options_.off_limit = 3;
  options_.off_retry = 1ms;
  make_adapter();
  ASSERT_TRUE(connect());
  game_->control([](kit::AcSession& s) { s.set_status(kit::kStatusOff); });
  ASSERT_TRUE(test_kit::eventually([&] { return !adapter_->is_connected(); }));
}

TEST_F(AcAdapterTest, ContentWarningAndInstallFolderConfiguration) {
  start_game(script());
  // Discovery is pointed at a folder that does not exist, so the connection is made without
  // content and carries one warning.
  ac::AcDiscovery none;
  none.use_registry = false;
  none.steam_root = tmp_.path() / "no-steam";
  options_.discovery = none;
  make_adapter();
  ASSERT_TRUE(connect());
  auto status = adapter_->connection_status();
  ASSERT_EQ(status.warnings.size(), 1u);
  EXPECT_TRUE(status.warnings[0].starts_with("Car/track name resolution unavailable."));
  EXPECT_FALSE(adapter_->get_config("detected_install_dir"));
  ASSERT_TRUE(test_kit::eventually([&] { return has_snapshot(); }));
  // Without content the car's folder name from the page stands in for its display name.
  EXPECT_EQ(rt_.await(adapter_->get_player())->car.name, "ks_mazda_mx5_cup");

  // The folder is given while connected. The warning goes away and the next query already has the
  // display name, with no reconnect.
  adapter_->configure("install_dir", content_.install_dir.string());
  status = rt_.await(adapter_->configure_status());
  EXPECT_TRUE(status.warnings.empty());
  EXPECT_EQ(adapter_->get_config("detected_install_dir"), content_.install_dir.string());
  EXPECT_EQ(rt_.await(adapter_->get_player())->car.name, kit::kFakeCarName);
  // After both calls there is just the one content warning, so the unknown key adds none of its
  // own.
  adapter_->configure("something_else", "x");
  adapter_->configure("install_dir", "");
  EXPECT_EQ(rt_.await(adapter_->configure_status()).warnings.size(), 1u);
  ASSERT_TRUE(rt_.await(adapter_->disconnect()));
  // Warnings belong to the connection and go with it.
  EXPECT_TRUE(adapter_->connection_status().warnings.empty());
}

TEST_F(AcAdapterTest, ContentNamesThatAreNotPlainComponentsResolveNothing) {
  auto s = script();
  // Joined to the cars folder, this path would lead back to a car that is installed. Getting the
  // raw text back below shows that the path was never followed.
  s.car_model = "../cars/ks_mazda_mx5_cup";
  s.track = "magione/..";
  // The script is passed as a copy, so s still holds the texts to compare with.
  start_game(s);
  make_adapter();
  ASSERT_TRUE(connect());
  ASSERT_TRUE(test_kit::eventually([&] { return has_snapshot(); }));
  EXPECT_EQ(rt_.await(adapter_->get_player())->car.name, s.car_model);
  EXPECT_EQ(rt_.await(adapter_->get_session())->track.name, s.track);
  // The setup search uses the same names for its folders, so it finds nothing either.
  EXPECT_FALSE(std::get<ACExtras>(rt_.await(adapter_->get_extras())->payload).setupName);
}

TEST_F(AcAdapterTest, SubscribersShareOneChannelUntilUnsubscribe) {
  make_adapter();
  // Subscribing works before any connection is made.
  auto a = rt_.await(adapter_->subscribe_telemetry());
  auto b = rt_.await(adapter_->subscribe_telemetry());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(rt_.await(adapter_->unsubscribe_telemetry()));
  // One unsubscribe closes the channel for both receivers, whichever of them asked.
  EXPECT_TRUE(test_kit::drains_to_closed(*a));
  EXPECT_TRUE(test_kit::drains_to_closed(*b));
  auto c = rt_.await(adapter_->subscribe_telemetry());
  ASSERT_TRUE(c);
  // A later subscriber gets a new, open channel with nothing in it, not the closed one.
  EXPECT_FALSE(c->try_recv());
}

}  // namespace
