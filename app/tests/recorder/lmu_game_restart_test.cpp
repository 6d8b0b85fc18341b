// The game restarts while the application runs, quicker than any process check can tell, and the
// new game removes the old shared-memory objects and publishes new ones under the same names
// (as a bridge under Wine does): the recorder ends the session of the dead objects and records
// the new game's session.
#include <algorithm>
#include <test_kit/lmu/lmu_game.hpp>
#include <test_kit/process_filter.hpp>

#include "game_process_checks.hpp"
#include "lib/test_env.hpp"
#include "recorder_test_support.hpp"

namespace {

using namespace rec_test;
namespace restart_kit = test_kit::lmu;

class LmuGameRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = test_kit::unique_name("pfRestart") + "_";
    // Both games inherit the mark; the process list shows only them, and never neither.
    pacefold::test::set_env(kMark, prefix_);
  }
  void TearDown() override {
    old_game_.reset();
    new_game_.reset();
    remove_lmu_objects(prefix_);
    pacefold::test::unset_env(kMark);
  }

  std::optional<restart_kit::LmuSimProcess> start_game(std::vector<double> laps,
                                                       std::int32_t session) {
    auto script = lmu_script(prefix_, std::move(laps), 120.0);
    script.session = session;
    auto sim =
        restart_kit::LmuSimProcess::start(restart_kit::LmuSimOptions{script, "LMU.exe", {}, {}});
    EXPECT_TRUE(sim) << sim.error().text;
    if (!sim) return std::nullopt;
    return std::move(*sim);
  }

  static constexpr const char* kMark = "PF_RESTART_TEST_GAME";
  std::string prefix_;
  TempStore store_;
  std::optional<restart_kit::LmuSimProcess> old_game_;
  std::optional<restart_kit::LmuSimProcess> new_game_;
};

TEST_F(LmuGameRestart, NewObjectsUnderTheSameNamesAreRecordedAsTheNextSession) {
  old_game_ = start_game({1.50, 1.60, 1.70}, 1);
  ASSERT_TRUE(old_game_);
  ASSERT_TRUE(store_.db);
  as::Database& db = *store_.db;

  sb::SimBridgeState bridge;
  auto lister = std::make_shared<test_kit::MarkedProcessLister>(kMark, prefix_);
  sb::DetectionEnv env;
  env.lister = lister.get();
  env.probe = [prefix = prefix_](std::string_view name) {
    return sb::probe_mapping(prefix + std::string(name));
  };
  sb::LmuAdapterOptions options;
  options.names = sb::lmu::LmuObjectNames::with_prefix(prefix_);
  options.monitor_interval = std::chrono::milliseconds(100);
  options.open_retry_interval = std::chrono::milliseconds(50);
  options.process_lister = lister;
  ASSERT_TRUE(install_adapter(bridge, std::move(env), sb::make_lmu_adapter(options)));
  EventLog events;
  auto prefs = std::make_shared<pacefold::InMemoryPreferences>();
  auto ctx =
      recorder_context(bridge, store_.store(), prefs, std::make_shared<RecordingSink>(), events);
  ctx.first_session_delay = std::chrono::milliseconds(0);
  ctx.between_sessions = std::chrono::milliseconds(50);
  pacefold::RecorderState status;
  Runner runner;
  auto done = runner.spawn<void>([&]() { return pacefold::run_recorder(ctx, status, 2); });

  ASSERT_TRUE(eventually([&] { return events.count("lap-completed") >= 1; }));
  // The restart: the new game takes the names over before the old one is gone.
  remove_lmu_objects(prefix_);
  new_game_ = start_game({2.25}, 5);
  ASSERT_TRUE(new_game_);
  ASSERT_TRUE(old_game_->kill());
  ASSERT_TRUE(eventually([&] { return events.count("session-ended") == 1; }));
  ASSERT_TRUE(eventually([&] {
    auto sessions = db.list_sessions(10);
    if (!sessions || sessions->size() != 2) return false;
    auto laps = db.get_laps(sessions->front().id);
    return laps && !laps->empty() && laps->front().lapTime;
  }));
  ASSERT_TRUE(new_game_->quit());
  ASSERT_EQ(done.wait_for(test_kit::kPatience), std::future_status::ready);

  const auto debug = events.payloads("sim-debug-log");
  EXPECT_TRUE(std::any_of(debug.begin(), debug.end(), [](const std::string& p) {
    return p.find("Sim disconnected, ending recording") != std::string::npos;
  }));
  auto sessions = db.list_sessions(10);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 2u);
  // Newest first: the new game's qualifying, with its own lap time.
  EXPECT_EQ(sessions->at(0).sessionType, "qualify");
  EXPECT_EQ(sessions->at(1).sessionType, "practice");
  auto laps = db.get_laps(sessions->at(0).id);
  ASSERT_TRUE(laps && !laps->empty());
  ASSERT_TRUE(laps->front().lapTime);
  EXPECT_NEAR(*laps->front().lapTime, 2.25, 2.0 / 120.0);
}

// The game quits and its objects stay open in the adapter, as they do until the adapter lets go:
// the recorder ends the session at its process check, and the sessions after it find no game
// rather than record the objects the dead game left.
TEST_F(LmuGameRestart, AGameThatQuitsLeavesNoSessionAfterIt) {
  old_game_ = start_game({1.50, 1.60, 1.70}, 1);
  ASSERT_TRUE(old_game_);
  ASSERT_TRUE(store_.db);
  as::Database& db = *store_.db;

  sb::SimBridgeState bridge;
  auto lister = std::make_shared<test_kit::MarkedProcessLister>(kMark, prefix_);
  sb::DetectionEnv env;
  env.lister = lister.get();
  env.probe = [prefix = prefix_](std::string_view name) {
    return sb::probe_mapping(prefix + std::string(name));
  };
  // The adapter's own monitor, as the application runs it, asks for the process only after about
  // ten seconds without updates: longer than the recorder's check and its pause between sessions.
  sb::LmuAdapterOptions options;
  options.names = sb::lmu::LmuObjectNames::with_prefix(prefix_);
  options.process_lister = lister;
  ASSERT_TRUE(install_adapter(bridge, std::move(env), sb::make_lmu_adapter(options)));
  EventLog events;
  auto prefs = std::make_shared<pacefold::InMemoryPreferences>();
  auto ctx =
      recorder_context(bridge, store_.store(), prefs, std::make_shared<RecordingSink>(), events);
  ctx.first_session_delay = std::chrono::milliseconds(0);
  ctx.between_sessions = std::chrono::milliseconds(50);
  pacefold::RecorderState status;
  Runner runner;
  auto done = runner.spawn<void>([&]() { return pacefold::run_recorder(ctx, status, 3); });

  ASSERT_TRUE(eventually([&] { return events.count("lap-completed") >= 1; }));
  ASSERT_TRUE(old_game_->quit());
  ASSERT_EQ(done.wait_for(test_kit::kPatience), std::future_status::ready);

  EXPECT_EQ(events.count("session-ended"), 1u);
  auto sessions = db.list_sessions(10);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  auto laps = db.get_laps(sessions->front().id);
  ASSERT_TRUE(laps && !laps->empty());
  ASSERT_TRUE(laps->front().lapTime);
}

}  // namespace
