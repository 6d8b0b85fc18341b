// An event driven in the kit's Forza Horizon 6, run as another process ("ForzaHorizon6.exe")
// sending real Data Out datagrams to 127.0.0.1, recorded into a real activities.db and telemetry
// folder until the game quits.
#include <activity_store/telemetry_file/telemetry_manager.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <platform/process.hpp>
#include <platform/quit_requests.hpp>
#include <regex>
#include <sim_bridge/adapters/forza_horizon_6/fh6_adapter.hpp>
#include <test_kit/forza_horizon_6/fh6_game.hpp>
#include <test_kit/temp_dir.hpp>

#include "game_process_checks.hpp"
#include "recorder_test_support.hpp"

namespace {

using namespace rec_test;
namespace fh6_kit = test_kit::fh6;

// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket socket(io, {asio::ip::address_v4::loopback(), 0});
  return socket.local_endpoint().port();
}

class Fh6EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.db);
    sink_ = std::make_shared<StoreCheckingSink>(&*store_.db);
  }
  void TearDown() override {
    if (game_.pid() != 0) (void)game_.stop();
  }

  // The bridge with the real adapter, listening before the game sends: the bridge's own
  // auto-connect has it connected by the time the recorder looks, as in the application.
  void connect_adapter() {
    port_ = free_udp_port();
    auto owned = sb::make_fh6_adapter(port_);
    adapter_ = owned.get();
    ASSERT_TRUE(install_adapter(bridge_, detection_env(), std::move(owned)));
    for (int attempt = 0; attempt < 5; ++attempt) {
      // The port may have been taken since it was found free: then the adapter gets another.
      if (attempt > 0) port_ = free_udp_port();
      const std::string port = std::to_string(port_);
      auto connected = runner_.run<sb::BridgeResult<sb::SimConnection>>(
          [this, attempt, port]() -> asio::awaitable<sb::BridgeResult<sb::SimConnection>> {
            auto provider = co_await bridge_.provider.write();
            if (attempt > 0) {
              // Released before the connect takes the adapter's lock itself.
              auto adapter = co_await provider->adapters().front().write();
              adapter->configure("udp_port", port);
            }
            co_return co_await provider->connect(sb::Simulator::ForzaHorizon6);
          });
      if (connected) return;
    }
    FAIL() << "no free UDP port could be bound";
  }

  sb::DetectionEnv detection_env() {
    sb::DetectionEnv env;
    env.lister = &lister_;
    env.probe = [](std::string_view) { return false; };
    return env;
  }

  // fh6-sim under the game's image name, streaming an event to the adapter's port; an event of
  // `event_laps` laps (0: endless) ends the program once it is finished.
  void start_game(const std::vector<double>& laps, std::int32_t event_laps = 0) {
    fh6_kit::Fh6Script script;
    script.event = true;
    script.lap_seconds = laps;
    script.laps = event_laps;
    script.rate_hz = kRate;
    platform::SpawnOptions spawn;
    spawn.program = fh6_kit::fh6_sim_program();
#ifdef _WIN32
    // Windows lists a process under its file's name: the game runs as a copy named like the game.
    const auto image = image_folder_.path() / "ForzaHorizon6.exe";
    std::error_code copied;
    std::filesystem::copy_file(spawn.program, image,
                               std::filesystem::copy_options::overwrite_existing, copied);
    ASSERT_FALSE(copied) << "cannot copy " << spawn.program << ": " << copied.message();
    spawn.program = image;
#endif
    spawn.args = fh6_kit::fh6_sim_arguments(script, port_);
    spawn.argv0 = "C:\\Games\\Forza Horizon 6\\ForzaHorizon6.exe";
    spawn.end_with_parent = true;
    auto child = platform::ChildProcess::spawn(spawn);
    ASSERT_TRUE(child) << child.error().text;
    game_ = std::move(*child);
    lister_.pid = game_.pid();
  }

  void quit_game() {
    ASSERT_TRUE(platform::request_quit(game_.pid()));
    auto ended = game_.wait(10s);
    ASSERT_TRUE(ended) << ended.error().text;
    EXPECT_EQ(*ended, 0);
    game_ = platform::ChildProcess();
  }

  // The bridge listening, the game sending, and the recorder's session under way.
  void start_recording(const std::vector<double>& laps, std::int32_t event_laps = 0) {
    connect_adapter();
    start_game(laps, event_laps);
    // The wait for a session ends the session when the adapter has no datagram yet.
    ASSERT_TRUE(eventually([&] { return adapter_->connection_status().quality == 1.0f; }));
    pacefold::RecorderPreferences prefs;
    prefs.autoUpload = true;
    prefs.experimentalSimAutoDetect = true;  // Forza Horizon 6 is looked for only then
    prefs_->set(prefs);
    ctx_ = context();
    done_ = runner_.spawn<std::expected<void, std::string>>(
        [this]() { return pacefold::record_session(ctx_, status_); });
  }

  // Once the game has ended: no datagram comes any more, yet the adapter stays connected on its
  // last one, so the recording goes on until the recorder's process check finds the game gone.
  void finish_recording() {
    EXPECT_TRUE(adapter_->is_connected());
    clock_.skip(5s);
    ASSERT_EQ(done_.wait_for(test_kit::kPatience), std::future_status::ready);
    auto outcome = done_.get();
    ASSERT_TRUE(outcome) << outcome.error();
    const auto debug = events_.payloads("sim-debug-log");
    EXPECT_NE(std::find(debug.begin(), debug.end(),
                        "\"Forza Horizon 6 process no longer running. Ending recording.\""),
              debug.end());
  }

  // The one stored session: its row, laps 1..lap-completed count with their scripted times, its
  // extended and standings files, the events and status path, and the sync jobs.
  void expect_stored_event(const std::vector<double>& laps) {
    as::RaceSession row;
    ASSERT_NO_FATAL_FAILURE(expect_one_closed_session(*store_.db, row));
    EXPECT_EQ(row.sim, as::Simulator::ForzaHorizon6);
    EXPECT_EQ(row.trackName, "Forza Horizon 6 Event");
    EXPECT_EQ(row.sessionType, "race");
    EXPECT_EQ(row.carName, "Forza car #2345");
    EXPECT_EQ(row.carInternalId, "2345");
    // The game gives no session id, so the row's id is a fresh UUID.
    EXPECT_TRUE(std::regex_match(
        row.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << row.id;

    // The datagrams number the lap being driven from 1; each completed lap's row carries that
    // lap's scripted time, and the lap the game ended in is at most an incomplete row.
    const auto completed = events_.payloads("lap-completed");
    for (std::size_t i = 0; i < completed.size(); ++i) {
      EXPECT_EQ(completed[i], std::to_string(i + 1));
    }
    const int last = int(completed.size());
    expect_scripted_laps(*store_.db, store_.telemetry, row.id, laps, 1, last, kRate);
    expect_laps_after_are_incomplete(*store_.db, row.id, 1, last);

    // The game sends its tyres at 194 °F: stored as 90 °C (the field holds °C − 50) once the
    // recorder has read the tyres, 0 before that.
    int tyres_read = 0;
    for (int lap = 1; lap <= last; ++lap) {
      auto samples = as::read_lap_telemetry_at(store_.telemetry, row.id, lap);
      ASSERT_TRUE(samples) << lap;
      for (const auto& s : *samples) {
        if (s.tireTempAvg != 0) ++tyres_read;
        if (s.tireTempAvg != 0) {
          EXPECT_EQ(s.tireTempAvg, 40) << lap;
        }
      }
    }
    EXPECT_GT(tyres_read, 0);

    // An event has standings (the player alone) and extended telemetry.
    expect_extended_and_standings(store_.telemetry, row.id, 1, "Forza car #2345", 1);

    expect_one_whole_session_events(events_, row.id);

    // One upload per lap, each queued once its row and file were stored; the closed session is
    // synced last.
    expect_upload_per_lap_then_sync(sink_->jobs(), row.id, completed.size(), 1);
  }

  pacefold::RecorderContext context() {
    auto ctx = recorder_context(bridge_, store_.store(), prefs_, sink_, events_);
    ctx.steady = &clock_;
    return ctx;
  }

  // The real process list narrowed to the game, once it runs.
  struct GameLister final : platform::ProcessLister {
    std::atomic<std::uint32_t> pid{0};
    platform::Result<std::vector<platform::ProcessEntry>> snapshot() const override {
      auto all = platform::list_processes();
      if (!all) return all;
      std::vector<platform::ProcessEntry> mine;
      for (auto& e : *all) {
        if (pid.load() != 0 && e.pid == pid.load()) mine.push_back(e);
      }
      return mine;
    }
  };

  static constexpr double kRate = 60.0;
  std::uint16_t port_ = 0;
  TempStore store_;
  GameLister lister_;
  platform::ChildProcess game_;
  sb::SimBridgeState bridge_;
  sb::SimAdapter* adapter_ = nullptr;
  SkippableSteadyClock clock_;
  std::shared_ptr<pacefold::InMemoryPreferences> prefs_ =
      std::make_shared<pacefold::InMemoryPreferences>();
  std::shared_ptr<StoreCheckingSink> sink_;
  EventLog events_;
  pacefold::RecorderState status_;
  pacefold::RecorderContext ctx_;
  std::future<std::expected<void, std::string>> done_;
#ifdef _WIN32
  test_kit::TempDir image_folder_{"pf-rec-fh6-image"};
#endif
  Runner runner_;
};

TEST_F(Fh6EndToEnd, EventLapsUntilTheGameQuitsBecomeAStoredSession) {
  const std::vector<double> laps = {1.8, 1.5, 2.2, 1.7, 2.4, 3.0};
  start_recording(laps);
  ASSERT_TRUE(eventually([&] { return events_.count("lap-completed") >= 3; }))
      << "laps completed: " << events_.count("lap-completed");
  quit_game();
  finish_recording();
  EXPECT_GE(events_.count("lap-completed"), 3u);
  expect_stored_event(laps);
}

// The game reports the final lap of an event on the datagrams that show it finished; the
// recording keeps that lap with its time, although the game ends right after it. The event is
// over before the recorder's first process check (5 s), which would otherwise find the game
// gone before the last datagram was taken.
TEST_F(Fh6EndToEnd, TheLastLapOfAFinishedEventIsStoredWithItsTime) {
  const std::vector<double> laps = {1.4, 1.5, 1.3};
  start_recording(laps, 3);
  auto ended = game_.wait(20s);
  ASSERT_TRUE(ended) << ended.error().text;
  EXPECT_EQ(*ended, 0);
  game_ = platform::ChildProcess();
  // The finish stays the adapter's latest datagram; the recorder takes it on its next pass,
  // which the process check brought on at once could otherwise precede.
  (void)eventually([&] { return events_.count("lap-completed") >= 3; }, 3s);
  finish_recording();
  EXPECT_EQ(events_.count("lap-completed"), 3u);
  expect_stored_event(laps);
}

}  // namespace
