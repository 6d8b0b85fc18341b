// The detector role across two instances on one activities.db: set-up's election, the 5 s
// heartbeat (on a manual runtime clock), release, stale takeover and takeover after a stop.
#include <gtest/gtest.h>

#include <platform/process.hpp>
#include <regex>
#include <support/log.hpp>
#include <test_kit/wait.hpp>
#include <thread>

#include "plugin_harness.hpp"
#include "sibling_writer.hpp"

namespace activity_store::testing {
namespace {

using namespace std::chrono_literals;

using test_kit::eventually;

// One application with its own manual runtime clock; the election clock is shared.
struct Instance {
  std::shared_ptr<shell::ManualClock> clock = std::make_shared<shell::ManualClock>();
  std::unique_ptr<StoreApp> app;

  Instance(const Sandbox& sandbox, const SandboxLister& lister,
           support::time::ManualSystemClock& election,
           std::chrono::milliseconds busy_timeout = 5000ms) {
    // Instances of one process differ by the millisecond of their start.
    election.advance(1ms);
    auto options = StoreApp::default_options(sandbox, lister);
    options.election_clock = &election;
    options.db.busy_timeout = busy_timeout;
    app = std::make_unique<StoreApp>(options, clock);
    EXPECT_TRUE(eventually([&] { return clock->waiting() >= 1; }));  // the heartbeat sleeps
  }
  // One heartbeat pass: the 5 s sleep ends, the pass runs, the next sleep begins.
  void beat() {
    clock->advance(kHeartbeatPeriod);
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(eventually([&] { return clock->waiting() >= 1; }));
  }
  bool detector() { return app->call("activity_is_detector") == "ok:true"; }
};

class Detector : public ::testing::Test {
 protected:
  Sandbox sandbox_;
  SandboxLister lister_{sandbox_.marker()};
  support::time::ManualSystemClock election_{support::time::SystemTime{} +
                                             std::chrono::seconds(1'765'800'000)};
  support::log::Capture log_;
};

TEST_F(Detector, FirstInstanceHoldsTheRoleAndSecondDeclines) {
  Instance first(sandbox_, lister_, election_);
  EXPECT_TRUE(log_.contains(support::log::Level::Info, "activity_store::plugin",
                            "Activity store initialized for Hangar, is_detector: true"));
  const std::string id = first.app->state().coordinator_slot->get()->instance_id();
  EXPECT_TRUE(std::regex_match(
      id, std::regex("hangar_" + std::to_string(platform::current_pid()) + "_[0-9]{13}")))
      << id;
  EXPECT_EQ(first.app->call("activity_is_initialized"), "ok:true");
  EXPECT_TRUE(first.detector());

  Instance second(sandbox_, lister_, election_);
  EXPECT_TRUE(log_.contains(support::log::Level::Info, "activity_store::plugin",
                            "Activity store initialized for Hangar, is_detector: false"));
  EXPECT_FALSE(second.detector());
  EXPECT_EQ(second.app->call("activity_try_become_detector"), "ok:false");
  EXPECT_EQ(second.app->call("activity_heartbeat"), "ok:null");
  election_.advance(10s);
  second.beat();
  EXPECT_FALSE(second.detector());
  EXPECT_TRUE(first.detector());
}

TEST_F(Detector, ReleasedRoleIsRetakenByTheNextHeartbeat) {
  Instance only(sandbox_, lister_, election_);
  ASSERT_TRUE(only.detector());
  EXPECT_EQ(only.app->call("activity_release_detector"), "ok:null");
  EXPECT_FALSE(only.detector());
  log_.clear();
  only.beat();
  EXPECT_TRUE(eventually([&] { return only.detector(); }));
  EXPECT_TRUE(log_.contains(support::log::Level::Info, "activity_store::plugin",
                            "Acquired detector role on retry"));
}

TEST_F(Detector, StaleHolderIsReplacedAndStepsDown) {
  Instance first(sandbox_, lister_, election_);
  Instance second(sandbox_, lister_, election_);
  ASSERT_TRUE(first.detector());
  ASSERT_FALSE(second.detector());
  // The first instance stops beating (its clock stands still) for more than 15 s.
  election_.advance(16s);
  second.beat();
  EXPECT_TRUE(eventually([&] { return second.detector(); }));
  // Its next heartbeat finds the row taken and gives the role up; later passes do not retake it.
  first.beat();
  EXPECT_TRUE(eventually([&] { return !first.detector(); }));
  first.beat();
  EXPECT_FALSE(first.detector());
  EXPECT_TRUE(second.detector());
}

TEST_F(Detector, SecondTakesOverAfterTheFirstStops) {
  auto first = std::make_unique<Instance>(sandbox_, lister_, election_);
  Instance second(sandbox_, lister_, election_);
  ASSERT_TRUE(first->detector());
  first.reset();  // shutdown releases the role
  EXPECT_TRUE(
      log_.contains(support::log::Level::Info, "activity_store::", "Released detector role"));
  second.beat();
  EXPECT_TRUE(eventually([&] { return second.detector(); }));
  EXPECT_EQ(second.app->call("activity_heartbeat"), "ok:null");
}

// A sibling that writes for longer than the busy timeout while this application starts: the
// store still opens, and the role is taken by a heartbeat once the sibling is done.
TEST_F(Detector, BusyDatabaseAtStartLeavesTheStoreOpenAndTheHeartbeatElects) {
  {
    fs::create_directories(sandbox_.maker_folder());
    auto made = open_activity_db_at(sandbox_.db_path(), ActivitySource::Hangar);
    ASSERT_TRUE(made) << made.error().text();
  }
  auto sibling = std::make_unique<SiblingWriter>(sandbox_.db_path());
  ASSERT_TRUE(sibling->holding());
  Instance late(sandbox_, lister_, election_, 300ms);
  EXPECT_FALSE(log_.contains(support::log::Level::Error, "activity_store::plugin",
                             "Failed to initialize activity store"));
  EXPECT_EQ(late.app->call("activity_is_initialized"), "ok:true");
  EXPECT_EQ(late.app->call("activity_get_session", R"({"sessionId":"none"})"), "ok:null");
  EXPECT_FALSE(late.detector());

  sibling->commit();
  late.beat();
  EXPECT_TRUE(eventually([&] { return late.detector(); }));
  EXPECT_TRUE(log_.contains(support::log::Level::Info, "activity_store::plugin",
                            "Acquired detector role on retry"));
}

// A live holder's row is read beside a sibling's write: no wait, no failure, the role declined.
TEST_F(Detector, LiveHolderIsSeenWhileASiblingWrites) {
  Instance first(sandbox_, lister_, election_);
  ASSERT_TRUE(first.detector());
  SiblingWriter sibling(sandbox_.db_path());
  ASSERT_TRUE(sibling.holding());
  EXPECT_EQ(first.app->call("activity_try_become_detector"), "ok:true");
  Instance second(sandbox_, lister_, election_, 300ms);
  EXPECT_EQ(second.app->call("activity_is_initialized"), "ok:true");
  EXPECT_EQ(second.app->call("activity_try_become_detector"), "ok:false");
}

}  // namespace
}  // namespace activity_store::testing
