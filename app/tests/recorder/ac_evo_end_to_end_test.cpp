// A session driven in the kit's Assetto Corsa EVO, run as another process ("AssettoCorsaEVO.exe")
// writing its three real shared-memory pages, recorded into a real activities.db and telemetry
// folder until the game quits.
#include <activity_store/telemetry_file/extended_file.hpp>
#include <activity_store/telemetry_file/standings_file.hpp>
#include <platform/shared_memory.hpp>
#include <sim_bridge/adapters/ac_evo/acevo_adapter.hpp>
#include <test_kit/ac_evo/acevo_game.hpp>
#include <test_kit/shared_memory_publisher.hpp>

#include "game_process_checks.hpp"
#include "recorder_test_support.hpp"

namespace {

using namespace rec_test;
namespace kit = test_kit::acevo;

class AcEvoEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = test_kit::unique_name("pfRecEvo") + "_";
    ASSERT_TRUE(store_.db);
    sink_ = std::make_shared<StoreCheckingSink>(&*store_.db);
  }
  void TearDown() override {
    sim_.reset();
    const auto names = kit::AcEvoNames::with_prefix(prefix_);
    for (const auto& m : {names.physics, names.graphics, names.statics}) {
      (void)platform::remove_shared_memory(m);
    }
  }

  void start_game(std::vector<double> laps) {
    kit::AcEvoScript s;
    s.names = kit::AcEvoNames::with_prefix(prefix_);
    s.lap_seconds = std::move(laps);
    s.rate_hz = kRate;
    auto sim =
        kit::AcEvoSimProcess::start(kit::AcEvoSimOptions{std::move(s), "AssettoCorsaEVO.exe", {}});
    ASSERT_TRUE(sim) << sim.error().text;
    sim_.emplace(std::move(*sim));
    lister_ = std::make_shared<OwnProcessLister>(sim_->pid());

    sb::DetectionEnv env;
    env.lister = lister_.get();
    // The detection probes the game's own names ("Local\acevo_pmf_physics"); this game's pages
    // carry the test's prefix after "Local\".
    const std::string prefix = prefix_;
    env.probe = [prefix](std::string_view name) {
      std::string named(name);
      const std::string local = "Local\\";
      if (named.starts_with(local)) named.insert(local.size(), prefix);
      return sb::probe_mapping(named);
    };
    bridge_.provider = sb::Locked<sb::SimProvider>::make(env);
    sb::AcEvoAdapterOptions options;
    options.names = sb::AcEvoPageNames::with_prefix(prefix_);
    // A game whose packets stop is looked for in the process list soon, not after 10 s.
    options.idle_before_check = 150ms;
    options.check_interval = 50ms;
    options.process_lister = lister_;
    auto provider = bridge_.provider.try_write();
    ASSERT_TRUE(provider);
    (*provider)->register_adapter(sb::SharedAdapter::adopt(sb::make_ac_evo_adapter(options)));
  }

  // The completed laps the game's graphics page shows right now.
  std::int32_t game_completed_laps() const {
    auto page = platform::open_readonly(kit::AcEvoNames::with_prefix(prefix_).graphics);
    if (!page || page->size() < kit::graphics::completed_laps + sizeof(std::int32_t)) return -1;
    std::int32_t laps = 0;
    std::memcpy(&laps, page->data() + kit::graphics::completed_laps, sizeof laps);
    return laps;
  }

  pacefold::RecorderContext context() {
    pacefold::RecorderContext ctx;
    ctx.bridge = [this] { return &bridge_; };
    auto store = store_.store();
    ctx.store = [store] { return store; };
    ctx.preferences = prefs_;
    ctx.sync = sink_;
    ctx.emit = events_.emitter();
    return ctx;
  }

  static constexpr double kRate = 120.0;
  std::string prefix_;
  TempStore store_;
  std::shared_ptr<OwnProcessLister> lister_;
  std::optional<kit::AcEvoSimProcess> sim_;
  sb::SimBridgeState bridge_;
  std::shared_ptr<pacefold::InMemoryPreferences> prefs_ =
      std::make_shared<pacefold::InMemoryPreferences>();
  std::shared_ptr<StoreCheckingSink> sink_;
  EventLog events_;
  Runner runner_;
};

TEST_F(AcEvoEndToEnd, LapsDrivenUntilTheGameQuitsBecomeAStoredSession) {
  // All different, so that a lap stored under the wrong number shows.
  const std::vector<double> laps = {1.0, 1.6, 2.3, 1.8, 2.5, 3.0};
  start_game(laps);
  // The recorder joins a session under way: the game has completed its first lap.
  ASSERT_TRUE(eventually([&] { return game_completed_laps() >= 1; }, 10s));
  pacefold::RecorderPreferences prefs;
  prefs.autoUpload = true;
  prefs.experimentalSimAutoDetect = true;  // Assetto Corsa EVO is looked for only then
  prefs_->set(prefs);
  pacefold::RecorderState status;
  const auto ctx = context();
  auto done = runner_.spawn<std::expected<void, std::string>>(
      [&]() { return pacefold::record_session(ctx, status); });
  ASSERT_TRUE(eventually([&] { return events_.count("lap-completed") >= 3; }, 20s))
      << "laps completed: " << events_.count("lap-completed");
  ASSERT_TRUE(sim_->quit());
  ASSERT_EQ(done.wait_for(15s), std::future_status::ready);
  auto outcome = done.get();
  ASSERT_TRUE(outcome) << outcome.error();

  // The session row, closed.
  auto sessions = store_.db->list_sessions(10);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  const auto& row = sessions->front();
  EXPECT_EQ(row.sim, as::Simulator::AssettoCorsaEvo);
  EXPECT_EQ(row.trackName, "Pacefold Ring");
  EXPECT_EQ(row.trackConfig, "Grand Prix");
  EXPECT_EQ(row.sessionType, "practice");
  EXPECT_EQ(row.carName, "Pacefold GT3");
  EXPECT_TRUE(row.endedAt);
  ASSERT_TRUE(row.metadata);
  EXPECT_NE(row.metadata->find("\"telemetryContractVersion\":1"), std::string::npos);
  EXPECT_NE(row.metadata->find("\"gameVersion\":\"0.6.1\""), std::string::npos);

  // The laps keep the game's numbers: the first one recorded is the game's second lap (its
  // frames count the lap being driven), and each row carries that lap's scripted time.
  const auto completed = events_.payloads("lap-completed");
  ASSERT_GE(completed.size(), 3u);
  for (std::size_t i = 0; i < completed.size(); ++i) {
    EXPECT_EQ(completed[i], std::to_string(i + 2));
  }
  const int last = int(completed.size()) + 1;
  expect_scripted_laps(*store_.db, store_.telemetry, row.id, laps, 2, last, kRate);
  // The lap the game quit in is at most an incomplete row, never a completed one.
  auto stored = store_.db->get_laps(row.id);
  ASSERT_TRUE(stored);
  for (const auto& lap : *stored) {
    EXPECT_GE(lap.lapNumber, 2);
    if (lap.lapNumber > last) {
      EXPECT_TRUE(as::is_incomplete(lap)) << "lap " << lap.lapNumber;
      EXPECT_FALSE(lap.lapTime);
    }
  }

  // Extended telemetry and standings are read every second from this game too.
  auto extended = as::read_extended_file(store_.telemetry, row.id);
  ASSERT_TRUE(extended) << extended.error().text();
  EXPECT_GE(extended->size(), 3u);
  for (const auto& x : *extended) ASSERT_EQ(x.carsInSession, 8);
  auto standings = as::read_standings_file_at(store_.telemetry, row.id);
  ASSERT_TRUE(standings) << standings.error().text();
  ASSERT_TRUE(*standings);
  EXPECT_GE((*standings)->snapshots.size(), 3u);
  ASSERT_FALSE((*standings)->drivers.empty());
  EXPECT_EQ((*standings)->drivers.front().carName, "Pacefold GT3");

  // Laps in order, then the end; the status path of a whole session ending with the game.
  const auto all = events_.all();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().name, "session-ended");
  EXPECT_EQ(all.back().payload, "\"" + row.id + "\"");
  EXPECT_EQ(events_.states(),
            (std::vector<std::string>{"connecting", "waitingForSession", "recording", "idle"}));
  // The adapter notices the game gone within a fifth of a second; the recorder's own process
  // check may come first when its 5 s fall in that moment.
  const auto debug = events_.payloads("sim-debug-log");
  EXPECT_TRUE(std::any_of(debug.begin(), debug.end(), [](const std::string& line) {
    return line == "\"Sim disconnected, ending recording\"" ||
           line == "\"Assetto Corsa EVO process no longer running. Ending recording.\"";
  }));

  // One upload per lap, each queued once its row and file were stored; the closed session is
  // synced last.
  const auto jobs = sink_->jobs();
  ASSERT_EQ(jobs.size(), completed.size() + 1);
  for (std::size_t i = 0; i + 1 < jobs.size(); ++i) {
    SCOPED_TRACE("job " + std::to_string(i));
    ASSERT_TRUE(std::holds_alternative<pacefold::UploadLap>(jobs[i].job));
    EXPECT_EQ(std::get<pacefold::UploadLap>(jobs[i].job),
              (pacefold::UploadLap{row.id, std::int32_t(i + 2)}));
    EXPECT_TRUE(jobs[i].lap_row_stored);
    EXPECT_TRUE(jobs[i].lap_file_stored);
  }
  ASSERT_TRUE(std::holds_alternative<pacefold::SyncSession>(jobs.back().job));
  EXPECT_EQ(std::get<pacefold::SyncSession>(jobs.back().job), (pacefold::SyncSession{row.id}));
  EXPECT_TRUE(jobs.back().session_ended);
}

}  // namespace
