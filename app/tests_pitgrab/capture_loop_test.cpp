// The capture run in this process against real shared memory, with the clock, the process list
// and the adapter's monitor period replaced so that time-outs and a vanished game show at once.
#include "pacefold/pitgrab/capture_loop.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <future>

#include "pitgrab_test_support.hpp"
#include "platform/shared_memory.hpp"
#include "sim_bridge/adapters/lmu/lmu_adapter.hpp"
#include "test_kit/lmu/lmu_game.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pacefold::pitgrab;

// Pauses move the time on instead of waiting; `on_pause` lets a test step its game in between.
class ManualClock final : public CaptureClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return start_ + elapsed_; }
  asio::awaitable<void> pause(std::chrono::milliseconds d) override {
    elapsed_ += d;
    if (on_pause) on_pause();
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  std::chrono::milliseconds elapsed() const { return elapsed_; }
  std::function<void()> on_pause;

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::milliseconds elapsed_{0};
};

// A process list without the game: the monitor disconnects as soon as the game goes quiet.
class NoGameRunning final : public platform::ProcessLister {
 public:
  platform::Result<std::vector<platform::ProcessEntry>> snapshot() const override { return {}; }
};

class ListedGame final : public platform::ProcessLister {
 public:
  platform::Result<std::vector<platform::ProcessEntry>> snapshot() const override {
    return std::vector<platform::ProcessEntry>{{1, "explorer.exe"}, {2, "LMU.exe"}};
  }
};

std::unique_ptr<sim_bridge::SimAdapter> fast_adapter(
    std::shared_ptr<const platform::ProcessLister> lister = std::make_shared<NoGameRunning>()) {
  sim_bridge::LmuAdapterOptions o;
  o.open_attempts = 1;
  o.monitor_interval = 20ms;
  o.process_lister = std::move(lister);
  return sim_bridge::make_lmu_adapter(std::move(o));
}

struct LoopRun {
  std::expected<void, CaptureError> result;
  std::string out;
};

LoopRun run_loop(const CaptureOptions& options, sim_bridge::SimAdapter& adapter,
                 CaptureClock& clock,
                 std::function<std::vector<sim_bridge::DetectedSim>()> detect = {}) {
  std::ostringstream out;
  CaptureEnv env;
  env.adapter = &adapter;
  env.clock = &clock;
  env.out = &out;
  env.detect = std::move(detect);
  auto result = pitgrab_test::run_awaitable(run_capture(options, env));
  return {std::move(result), out.str()};
}

CaptureOptions options_for(const pitgrab_test::TempFolder& tmp, std::uint64_t max_wait) {
  CaptureOptions o;
  o.output_dir = tmp.path() / "out";
  o.max_wait_secs = max_wait;
  o.poll_ms = 2;
  return o;
}

TEST(CaptureLoop, NoGameTimesOutAtTheFirstCheckAfterTheLimitAndPrintsEachStatusOnce) {
  pitgrab_test::TempFolder tmp;
  auto adapter = fast_adapter();
  ManualClock clock;
  int scans = 0;
  auto detect = [&scans]() -> std::vector<sim_bridge::DetectedSim> {
    ++scans;
    if (scans <= 2) return {};
    if (scans <= 4) return {{"LMU.exe", false, sim_bridge::Simulator::LeMansUltimate}};
    return {{"acc.exe", true, sim_bridge::Simulator::Acc},
            {"LMU.exe", true, sim_bridge::Simulator::LeMansUltimate}};
  };
  const LoopRun r = run_loop(options_for(tmp, 10), *adapter, clock, detect);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(debug_form(r.result.error()),
            "\"Timed out waiting for LMU shared memory after 10s. Start LMU and enter a drivable "
            "session.\"");
  EXPECT_EQ(r.out,
            "LMU process not detected yet. Launch LMU and load into a session.\n"
            "LMU detected as 'LMU.exe' but LMU_Data is not ready yet. Game is likely still loading "
            "or not on track.\n"
            "LMU detected as 'LMU.exe' and shared memory is ready, retrying connect...\n");
  EXPECT_EQ(scans, 5);  // attempts at 0, 2, 4, 6 and 8 s; the check at 10 s ends the wait
  EXPECT_EQ(clock.elapsed(), 10s);
}

TEST(CaptureLoop, ARegionTooSmallToReadIsReportedAsReadyButRetried) {
  pitgrab_test::TempFolder tmp;
  auto region = platform::create_or_open("LMU_Data", 4096);  // an older game's layout
  ASSERT_TRUE(region);
  auto adapter = fast_adapter();
  ManualClock clock;
  const ListedGame lister;
  auto detect = [&lister] {
    sim_bridge::DetectionEnv env;
    env.lister = &lister;
    return *sim_bridge::detect_running_sims_now(env);
  };
  const LoopRun r = run_loop(options_for(tmp, 3), *adapter, clock, detect);
  ASSERT_FALSE(r.result);
  // The scan reports process names lower-cased.
  EXPECT_EQ(r.out, "LMU detected as 'lmu.exe' and shared memory is ready, retrying connect...\n");
}

TEST(CaptureLoop, ASessionWithoutTrackNameIsNeverAccepted) {
  pitgrab_test::TempFolder tmp;
  test_kit::lmu::LmuScript script;
  script.track = "   ";
  auto game = test_kit::lmu::LmuGame::create(script);
  ASSERT_TRUE(game);
  for (int i = 0; i < 30; ++i) (*game)->step();  // moving at speed
  // Listed as running: the game stands still from here, and however long the machine takes over
  // the polls, the monitor must not take it for gone.
  auto adapter = fast_adapter(std::make_shared<ListedGame>());
  ManualClock clock;
  const LoopRun r = run_loop(options_for(tmp, 3), *adapter, clock);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(debug_form(r.result.error()),
            "\"Timed out waiting for an active LMU session after 3s\"");
  EXPECT_EQ(r.out,
            "Connected to LMU shared memory.\nWaiting for an active on-track LMU session...\n");
  EXPECT_EQ(clock.elapsed(), 3s);
}

TEST(CaptureLoop, RecordingCountsFromTheStartOfTheSessionWait) {
  pitgrab_test::TempFolder tmp;
  test_kit::lmu::LmuScript script;
  script.player_lap_seconds = {600.0};
  auto game = test_kit::lmu::LmuGame::create(script);
  ASSERT_TRUE(game);
  for (int i = 0; i < 30; ++i) (*game)->step();
  auto adapter = fast_adapter(std::make_shared<ListedGame>());
  ManualClock clock;
  CaptureOptions o = options_for(tmp, 2);
  o.poll_ms = 500;
  const LoopRun r = run_loop(o, *adapter, clock);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(debug_form(r.result.error()), "\"Timed out waiting for a clean lap after 2s\"");
  EXPECT_NE(r.out.find("Session detected: Pacefold P1 @ Pacefold Ring - Short (practice)\n"
                       "Recording until one full clean lap completes...\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(clock.elapsed(), 2s);
  EXPECT_TRUE(pitgrab_test::files_in(tmp.path() / "out").empty());
}

// The game advances one frame per poll, so a whole lap passes in about a second. It is listed as
// running and writes its next frame only once the reader took the last one, so however slowly the
// machine runs the test, the reader never finds it gone or misses a frame.
class SteppedGame : public testing::Test {
 protected:
  void SetUp() override {
    test_kit::lmu::LmuScript script;
    script.player_lap_seconds = {6.0};
    auto created = test_kit::lmu::LmuGame::create(script);
    ASSERT_TRUE(created);
    game = std::move(*created);
    // The reader takes the event's signal before it copies the frame.
    ASSERT_TRUE(data_event.open(game->names().data_event));
    clock.on_pause = [this] {
      game->step();
      const auto bound = std::chrono::steady_clock::now() + 10s;
      while (data_event.is_set() && std::chrono::steady_clock::now() < bound) {
        std::this_thread::yield();
      }
    };
  }
  std::unique_ptr<sim_bridge::SimAdapter> listed_adapter() {
    return fast_adapter(std::make_shared<ListedGame>());
  }
  pitgrab_test::TempFolder tmp;
  std::unique_ptr<test_kit::lmu::LmuGame> game;
  pitgrab_test::EventState data_event;
  ManualClock clock;
};

TEST_F(SteppedGame, TheFirstLapWithATimeIsWritten) {
  CaptureOptions o = options_for(tmp, 60);
  std::filesystem::create_directories(o.output_dir);
  auto adapter = listed_adapter();
  const LoopRun r = run_loop(o, *adapter, clock);
  ASSERT_TRUE(r.result) << debug_form(r.result.error()) << r.out;
  EXPECT_NE(r.out.find("Captured clean lap 2\n"), std::string::npos) << r.out;
  const auto files = pitgrab_test::files_in(o.output_dir);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_NE(pitgrab_test::read_file(files[1]).find("\"lapTimeSeconds\": 6.0,"), std::string::npos);
}

TEST_F(SteppedGame, ALapFileThatCannotBeWrittenEndsTheRunWithoutMetadata) {
  CaptureOptions o = options_for(tmp, 60);  // its folder is never created
  auto adapter = listed_adapter();
  const LoopRun r = run_loop(o, *adapter, clock);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(debug_form(r.result.error()), "Io(\"" + pitgrab_test::missing_folder_error() + "\")");
  EXPECT_EQ(r.out.find("Captured clean lap"), std::string::npos);
}

TEST(CaptureLoop, TheGameQuittingMidLapEndsTheRunWithoutFiles) {
  pitgrab_test::TempFolder tmp;
  std::filesystem::create_directories(tmp.path() / "out");
  test_kit::lmu::LmuScript script;
  script.player_lap_seconds = {60.0};
  script.rate_hz = 200.0;
  auto game = test_kit::lmu::LmuGame::create(script);
  ASSERT_TRUE(game);
  (*game)->start();
  auto adapter = fast_adapter();
  SteadyCaptureClock clock;
  pitgrab_test::SharedText out;
  const CaptureOptions options = options_for(tmp, 25);
  CaptureEnv env;
  env.adapter = adapter.get();
  env.clock = &clock;
  env.out = &out.stream();
  auto done = std::async(std::launch::async,
                         [&] { return pitgrab_test::run_awaitable(run_capture(options, env)); });
  ASSERT_TRUE(out.wait_for("Recording until one full clean lap completes...", 10s)) << out.text();
  std::this_thread::sleep_for(200ms);
  (*game)->quit();
  ASSERT_EQ(done.wait_for(15s), std::future_status::ready);
  const auto result = done.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(debug_form(result.error()), "\"LMU disconnected before a clean lap was captured\"");
  EXPECT_TRUE(pitgrab_test::files_in(tmp.path() / "out").empty());
}

}  // namespace
