// The kit's Le Mans Ultimate recorded with autoUpload on, on the application's own runtime as the
// application records, while the fake cloud holds every answer or never answers: the recording
// is the one a run without a cloud makes, and window commands answer while the cloud is silent.
#include <activity_store/plugin/state.hpp>
#include <activity_store/store/lap_time.hpp>
#include <activity_store/telemetry_file/telemetry_manager.hpp>
#include <algorithm>
#include <future>
#include <pacefold/sync_manager/sync_queue.hpp>
#include <shell/coro.hpp>
#include <test_kit/fake_cloud.hpp>
#include <test_kit/lmu/lmu_game.hpp>
#include <thread>

#include "lib/headless_app.hpp"
#include "lmu_cloud_recording.hpp"
#include "recorder/game_process_checks.hpp"
#include "recorder/recorder_test_support.hpp"
#include "uploader/cloud_test_support.hpp"

namespace {

using namespace rec_test;
namespace lmu_kit = test_kit::lmu;
using test_kit::Misbehaviour;

// Laps of one time: runs that begin in different laps of the game then record the same laps.
const std::vector<double> kLaps = {2.0};

// What a lap row says, compared between runs.
struct LapFacts {
  std::optional<double> time, s1, s2, s3;
  bool valid;
  bool operator==(const LapFacts&) const = default;
};

class SilentCloudRecording : public LmuCloudRecording {
 protected:
  void SetUp() override { open_app("pfQuiet"); }

  struct Recorded {
    std::string id;
    int first_lap = 0;  // the first whole lap completed while recording
  };

  // One recording of three laps on the application's runtime.
  Recorded record(bool auto_upload) {
    auto sim = lmu_kit::LmuSimProcess::start(
        lmu_kit::LmuSimOptions{lmu_script(prefix_, kLaps, 120.0), "LMU.exe", {}, {}});
    EXPECT_TRUE(sim) << sim.error().text;
    if (!sim) return {};
    sim_.emplace(std::move(*sim));
    lister_ = attach_lmu(bridge_, prefix_, sim_->pid());
    EXPECT_TRUE(lister_);
    pacefold::RecorderPreferences prefs;
    prefs.autoUpload = auto_upload;
    prefs_->set(prefs);
    events_.clear();
    auto ctx = std::make_shared<pacefold::RecorderContext>(context());
    auto status = std::make_shared<pacefold::RecorderState>();
    auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto finished = done->get_future();
    EXPECT_TRUE(
        shell::co_spawn(app_->handle().runtime(), [ctx, status, done]() -> asio::awaitable<void> {
          done->set_value(co_await pacefold::record_session(*ctx, *status));
        }));
    // Three whole laps, and the one the recording may have joined part-way before them.
    EXPECT_TRUE(eventually([&] { return events_.count("lap-completed") >= 4; }, 30s))
        << "laps completed while the cloud was silent: " << events_.count("lap-completed");
    EXPECT_TRUE(sim_->quit());
    EXPECT_EQ(finished.wait_for(30s), std::future_status::ready);
    if (finished.wait_for(0s) != std::future_status::ready) return {};
    auto outcome = finished.get();
    EXPECT_TRUE(outcome) << outcome.error();
    sim_.reset();
    const auto ended = events_.payloads("session-ended");
    const auto completed = events_.payloads("lap-completed");
    EXPECT_EQ(ended.size(), 1u);
    if (ended.empty() || completed.empty()) return {};
    auto parsed = support::json::parse(ended.front());
    if (!parsed || !parsed->as_string()) return {};
    const std::string id = *parsed->as_string();
    // Whether the recording found the game before the first line depends on the machine's pace;
    // a lap it joined part-way is partial, so the runs are compared from the first whole lap.
    const auto laps = store_.db->get_laps(id);
    if (!laps) return {};
    for (const auto& text : completed) {
      const int number = std::stoi(text);
      const auto row = std::find_if(laps->begin(), laps->end(),
                                    [&](const auto& l) { return l.lapNumber == number; });
      if (row != laps->end() && !activity_store::is_incomplete(*row)) return {id, number};
    }
    return {};
  }

  // The first three completed laps' facts, checked against the game's script on the way.
  std::vector<LapFacts> first_laps(const Recorded& run) {
    expect_scripted_laps(*store_.db, store_.telemetry, run.id, kLaps, run.first_lap,
                         run.first_lap + 2, 120.0);
    std::vector<LapFacts> out;
    const auto laps = store_.db->get_laps(run.id).value();
    for (const auto& lap : laps) {
      if (lap.lapNumber < run.first_lap || lap.lapNumber > run.first_lap + 2) continue;
      out.push_back({lap.lapTime, lap.sector1, lap.sector2, lap.sector3, lap.isValid});
    }
    return out;
  }

  std::vector<int> unsynced(const std::string& id) {
    std::vector<int> out;
    const auto laps = store_.db->get_unsynced_laps(id).value();
    for (const auto& lap : laps) out.push_back(lap.lapNumber);
    return out;
  }
};

TEST_F(SilentCloudRecording, RecordingIsTheSameWhateverTheCloudDoesAndUploadsOnceItAnswers) {
  const Recorded reference = record(false);
  ASSERT_FALSE(reference.id.empty());
  const auto want = first_laps(reference);
  ASSERT_EQ(want.size(), 3u);
  EXPECT_TRUE(cloud_.requests().empty());

  struct Case {
    const char* name;
    Misbehaviour how;
    bool answers_later;
  };
  for (const Case& c : {Case{"answers held until released", Misbehaviour::held(), true},
                        Case{"never answers", Misbehaviour::silent(), false}}) {
    SCOPED_TRACE(c.name);
    cloud_.behave();
    cloud_.misbehave("*", c.how, -1);
    const std::size_t sessions_before = cloud_.session_ids().size();
    const Recorded run = record(true);
    ASSERT_FALSE(run.id.empty());
    EXPECT_EQ(first_laps(run), want);
    const std::string& id = run.id;
    // The worker's first request is still waiting for the cloud.
    EXPECT_GE(cloud_.waiting(), 1u);
    if (!c.answers_later) continue;

    // The cloud answers from now on: every lap of the session arrives once.
    cloud_.behave();
    cloud_.release_held();
    ASSERT_TRUE(eventually([&] { return unsynced(id).empty(); }, 60s)) << unsynced(id).size();
    const auto ids = cloud_.session_ids();
    ASSERT_EQ(ids.size(), sessions_before + 1);
    const std::string cloud_id = store_.db->get_session_cloud_id(id).value().value_or("");
    EXPECT_EQ(ids.back(), cloud_id);
    const auto laps = store_.db->get_laps(id).value();
    for (const auto& lap : laps) {
      if (as::is_incomplete(lap)) continue;
      EXPECT_EQ(cloud_.lap_counts(cloud_id)[lap.lapNumber], 1) << "lap " << lap.lapNumber;
    }
  }
}

TEST_F(SilentCloudRecording, QueueingCommandAnswersBeforeTheSilentCloudDoes) {
  ASSERT_TRUE(store_.db->upsert_session(pacefold::test::sample_session()));
  const std::string id = pacefold::test::sample_session().id;
  cloud_.misbehave("*", Misbehaviour::held(), -1);
  auto h = app_->handle();
  auto call = [&](const char* command) {
    return std::async(std::launch::async, [this, command, id] {
      return app_->call(command,
                        pacefold::test::HeadlessApp::args(R"({"sessionId":")" + id + R"("})"));
    });
  };
  // The first command wakes an idle worker, whose request the cloud then holds; the second comes
  // while the worker waits on it.
  for (const char* when : {"worker idle", "worker waiting on the cloud"}) {
    SCOPED_TRACE(when);
    std::shared_future<shell::InvokeResult> answer = call("sync_session_to_cloud").share();
    bool gave_up = false;
    {
      // Lets the held answers go once the command answered, or after a long while, so that a
      // command that waits for the cloud ends (and fails) instead of hanging.
      std::jthread releaser([&gave_up, answer, this] {
        gave_up = answer.wait_for(60s) != std::future_status::ready;
        if (gave_up) cloud_.release_held();
      });
    }
    ASSERT_EQ(answer.wait_for(120s), std::future_status::ready);
    EXPECT_FALSE(gave_up) << "the command waited for the cloud's answer";
    const auto& reply = answer.get();
    EXPECT_TRUE(reply) << pacefold::test::error_of(reply);
    cloud_.release_held();
    ASSERT_TRUE(eventually([&] { return cloud_.waiting() >= 1; }, 60s));
  }
  cloud_.behave();
  cloud_.release_held();
}

}  // namespace
