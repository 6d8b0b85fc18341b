// A session driven in the kit's Le Mans Ultimate, run as another process ("LMU.exe") writing real
// shared memory, recorded into a real activities.db and telemetry folder.
#include <activity_store/telemetry_file/extended_file.hpp>
#include <activity_store/telemetry_file/standings_file.hpp>
#include <activity_store/telemetry_file/telemetry_manager.hpp>
#include <algorithm>
#include <cmath>
#include <iostream>
#include <platform/named_event.hpp>
#include <platform/shared_memory.hpp>
#include <sim_bridge/adapters/lmu/lmu_adapter.hpp>
#include <test_kit/lmu/lmu_game.hpp>
#include <test_kit/shared_memory_publisher.hpp>

#include "recorder_test_support.hpp"

namespace {

using namespace rec_test;
namespace kit = test_kit::lmu;

class LmuEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = test_kit::unique_name("pfRec") + "_";
    ASSERT_TRUE(store_.db);
  }
  void TearDown() override {
    sim_.reset();
    const auto names = kit::LmuObjectNames::with_prefix(prefix_);
    for (const auto& m : {names.data, names.lock_data}) (void)platform::remove_shared_memory(m);
    for (const auto& e : {names.data_event, names.lock_event}) {
      (void)platform::remove_named_event(e);
    }
  }

  void start_game(std::vector<double> laps) {
    kit::LmuScript s;
    s.names = kit::LmuObjectNames::with_prefix(prefix_);
    s.player_lap_seconds = std::move(laps);
    s.rate_hz = kRate;
    s.cars = 3;
    s.scoring_delay_frames = 4;
    auto sim = kit::LmuSimProcess::start(kit::LmuSimOptions{std::move(s), "LMU.exe", {}, {}});
    ASSERT_TRUE(sim) << sim.error().text;
    sim_.emplace(std::move(*sim));
    lister_ = std::make_shared<OwnProcessLister>(sim_->pid());
    sb::DetectionEnv env;
    env.lister = lister_.get();
    const std::string prefix = prefix_;
    env.probe = [prefix](std::string_view name) {
      return sb::probe_mapping(prefix + std::string(name));
    };
    bridge_.provider = sb::Locked<sb::SimProvider>::make(env);
    sb::LmuAdapterOptions options;
    options.names = sb::lmu::LmuObjectNames::with_prefix(prefix_);
    options.monitor_interval = 100ms;
    options.open_retry_interval = 50ms;
    options.process_lister = lister_;
    auto provider = bridge_.provider.try_write();
    ASSERT_TRUE(provider);
    (*provider)->register_adapter(sb::SharedAdapter::adopt(sb::make_lmu_adapter(options)));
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
  std::optional<kit::LmuSimProcess> sim_;
  sb::SimBridgeState bridge_;
  std::shared_ptr<pacefold::InMemoryPreferences> prefs_ =
      std::make_shared<pacefold::InMemoryPreferences>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  EventLog events_;
  Runner runner_;
};

TEST_F(LmuEndToEnd, ThreeLapsBecomeAStoredSession) {
  const std::vector<double> laps = {2.0, 1.8, 1.9, 2.1, 1.7, 2.3, 3.0};
  start_game(laps);
  pacefold::RecorderPreferences prefs;
  prefs.autoUpload = true;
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

  // The session row.
  auto sessions = store_.db->list_sessions(10);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  const auto& row = sessions->front();
  EXPECT_EQ(row.sim, as::Simulator::LeMansUltimate);
  EXPECT_EQ(row.trackName, "Pacefold Ring");
  EXPECT_EQ(row.sessionType, "practice");
  EXPECT_TRUE(row.endedAt);
  ASSERT_TRUE(row.metadata);
  EXPECT_NE(row.metadata->find("\"telemetryContractVersion\":1"), std::string::npos);

  // Each finished lap's row carries the scripted time of that lap; the recording may begin in
  // the game's first lap, so the numbers start where the game's counter stood.
  auto stored = store_.db->get_laps(row.id);
  ASSERT_TRUE(stored);
  const auto completed = events_.payloads("lap-completed");
  ASSERT_GE(completed.size(), 3u);
  const int first = std::stoi(completed[0]);
  ASSERT_GE(stored->size(), 3u);
  // Which scripted lap the first recorded one was: the scripted times are all different.
  const auto first_row = std::find_if(stored->begin(), stored->end(),
                                      [&](const auto& l) { return l.lapNumber == first; });
  ASSERT_NE(first_row, stored->end());
  ASSERT_TRUE(first_row->lapTime);
  std::size_t offset = laps.size();
  for (std::size_t k = 0; k < laps.size(); ++k) {
    if (std::fabs(laps[k] - *first_row->lapTime) < 2.0 / kRate) offset = k;
  }
  ASSERT_LT(offset, laps.size()) << "time " << *first_row->lapTime;
  auto files = store_.db->list_telemetry_files(row.id);
  ASSERT_TRUE(files);
  for (int i = 0; i < 3; ++i) {
    const int number = first + i;
    EXPECT_EQ(completed[i], std::to_string(number));
    const auto lap = std::find_if(stored->begin(), stored->end(),
                                  [&](const auto& l) { return l.lapNumber == number; });
    ASSERT_NE(lap, stored->end()) << "lap " << number;
    const double scripted = laps[std::min<std::size_t>(offset + i, laps.size() - 1)];
    ASSERT_TRUE(lap->lapTime) << "lap " << number;
    EXPECT_NEAR(*lap->lapTime, scripted, 2.0 / kRate) << "lap " << number;
    EXPECT_TRUE(lap->isValid);
    EXPECT_EQ(lap->id, row.id + "_" + std::to_string(number));
    ASSERT_TRUE(lap->metadata);
    EXPECT_NE(lap->metadata->find("\"deferredFrames\":"), std::string::npos);
    // The lap file reads back with the row's count, every sample carrying the lap's number; a
    // lap driven whole holds one sample per game frame.
    auto samples = as::read_lap_telemetry_at(store_.telemetry, row.id, number);
    ASSERT_TRUE(samples) << samples.error().text();
    const auto file = std::find_if(files->begin(), files->end(),
                                   [&](const auto& f) { return f.lap && *f.lap == number; });
    ASSERT_NE(file, files->end());
    EXPECT_EQ(file->sampleCount, static_cast<std::int32_t>(samples->size()));
    for (const auto& s : *samples) ASSERT_EQ(s.lap, number);
    if (i > 0) {
      EXPECT_NEAR(double(samples->size()), scripted * kRate, scripted * kRate * 0.1);
    }
  }
  EXPECT_TRUE(std::filesystem::exists(store_.telemetry / row.id / "extended.bin"));
  EXPECT_TRUE(std::filesystem::exists(store_.telemetry / row.id / "standings.bin"));
  auto extended = as::read_extended_file(store_.telemetry, row.id);
  ASSERT_TRUE(extended);
  EXPECT_GE(extended->size(), 3u);

  // Events in order: three laps, then the end; the status path of a whole session.
  const auto all = events_.all();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().name, "session-ended");
  EXPECT_EQ(all.back().payload, "\"" + row.id + "\"");
  EXPECT_EQ(events_.states(),
            (std::vector<std::string>{"connecting", "waitingForSession", "recording", "idle"}));
  // Uploads follow the written rows; the kept session is synced.
  const auto jobs = sink_->jobs();
  ASSERT_GE(jobs.size(), 4u);
  EXPECT_EQ(std::get<pacefold::UploadLap>(jobs[0]), (pacefold::UploadLap{row.id, first}));
  EXPECT_EQ(std::get<pacefold::SyncSession>(jobs.back()), (pacefold::SyncSession{row.id}));
}

}  // namespace
