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
    runner_.reset();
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

  // The application's recorder over the marked games' objects, for `sessions` sessions one after
  // the other. `quick_monitor`: the adapter looks for a vanished game within a tenth of a second.
  void start_recorder(int sessions, bool quick_monitor) {
    lister_ = std::make_shared<test_kit::MarkedProcessLister>(kMark, prefix_);
    sb::DetectionEnv env;
    env.lister = lister_.get();
    env.probe = [prefix = prefix_](std::string_view name) {
      return sb::probe_mapping(prefix + std::string(name));
    };
    sb::LmuAdapterOptions options;
    options.names = sb::lmu::LmuObjectNames::with_prefix(prefix_);
    if (quick_monitor) {
      options.monitor_interval = std::chrono::milliseconds(100);
      options.open_retry_interval = std::chrono::milliseconds(50);
    }
    options.process_lister = lister_;
    ASSERT_TRUE(install_adapter(bridge_, std::move(env), sb::make_lmu_adapter(options)));
    ctx_ =
        recorder_context(bridge_, store_.store(), std::make_shared<pacefold::InMemoryPreferences>(),
                         std::make_shared<RecordingSink>(), events_);
    ctx_.first_session_delay = std::chrono::milliseconds(0);
    ctx_.between_sessions = std::chrono::milliseconds(50);
    done_ = runner_->spawn<void>(
        [this, sessions]() { return pacefold::run_recorder(ctx_, status_, sessions); });
  }

  static constexpr const char* kMark = "PF_RESTART_TEST_GAME";
  std::string prefix_;
  TempStore store_;
  std::optional<restart_kit::LmuSimProcess> old_game_;
  std::optional<restart_kit::LmuSimProcess> new_game_;
  std::shared_ptr<test_kit::MarkedProcessLister> lister_;
  sb::SimBridgeState bridge_;
  EventLog events_;
  pacefold::RecorderContext ctx_;
  pacefold::RecorderState status_;
  std::future<void> done_;
  // Stopped at the end of each case, before the games and their objects go.
  std::optional<Runner> runner_{std::in_place};
};

TEST_F(LmuGameRestart, NewObjectsUnderTheSameNamesAreRecordedAsTheNextSession) {
  old_game_ = start_game({1.50, 1.60, 1.70}, 1);
  ASSERT_TRUE(old_game_);
  ASSERT_TRUE(store_.db);
  as::Database& db = *store_.db;
  ASSERT_NO_FATAL_FAILURE(start_recorder(2, true));

  ASSERT_TRUE(eventually([&] { return events_.count("lap-completed") >= 1; }));
  // The restart: the new game takes the names over before the old one is gone.
  remove_lmu_objects(prefix_);
  new_game_ = start_game({2.25}, 5);
  ASSERT_TRUE(new_game_);
  ASSERT_TRUE(old_game_->kill());
  ASSERT_TRUE(eventually([&] { return events_.count("session-ended") == 1; }));
  ASSERT_TRUE(eventually([&] {
    auto sessions = db.list_sessions(10);
    if (!sessions || sessions->size() != 2) return false;
    auto laps = db.get_laps(sessions->front().id);
    return laps && !laps->empty() && laps->front().lapTime;
  }));
  ASSERT_TRUE(new_game_->quit());
  ASSERT_EQ(done_.wait_for(test_kit::kPatience), std::future_status::ready);

  const auto debug = events_.payloads("sim-debug-log");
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
  // The adapter's own monitor, as the application runs it, asks for the process only after about
  // ten seconds without updates: longer than the recorder's check and its pause between sessions.
  ASSERT_NO_FATAL_FAILURE(start_recorder(3, false));

  ASSERT_TRUE(eventually([&] { return events_.count("lap-completed") >= 1; }));
  ASSERT_TRUE(old_game_->quit());
  ASSERT_EQ(done_.wait_for(test_kit::kPatience), std::future_status::ready);

  EXPECT_EQ(events_.count("session-ended"), 1u);
  auto sessions = db.list_sessions(10);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  auto laps = db.get_laps(sessions->front().id);
  ASSERT_TRUE(laps && !laps->empty());
  ASSERT_TRUE(laps->front().lapTime);
}

}  // namespace
