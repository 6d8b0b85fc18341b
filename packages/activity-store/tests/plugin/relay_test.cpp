// The daemon pipe client in the running plug-in, against the fake daemon in its own process:
// framing limits, undecodable frames, the relay table, reconnects and the peer checks.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <platform/process.hpp>
#include <test_kit/fake_daemon/fake_ledgerd.hpp>
#include <test_kit/wait.hpp>
#include <thread>

#include "plugin_harness.hpp"

namespace activity_store::testing {
namespace {

using namespace std::chrono_literals;

// Runs the plug-in's app against a fake daemon that plays a script, then compares the events the
// app emits and the lines the daemon records with exact text. A test that needs a daemon calls
// start_daemon first, so that it is listening before start_app lets the client connect. Events
// arrive through a listener into events_ under mutex_, and the tests poll that list. The client's
// pause between attempts is replaced by a short sleep that logs the requested delay, so retries
// can be counted quickly.
constexpr std::string_view kSample =
    R"({"sessionTime":1.5,"lapTime":2,"trackPct":0.5,"lapDist":100,"lap":3,"speedKph":200,)"
    R"("throttle":1,"brake":0,"clutch":0,"steering":0,"gear":4,"rpm":8000,"fuelLiters":50,)"
    R"("worldX":1,"worldY":2,"latG":0,"lonG":0,"inPits":false,"onPitRoad":false,)"
    R"("lapInvalid":false,"extended":null})";

// The id is pasted in without JSON escaping, so it must hold no quotes or backslashes.
std::string ended(std::string_view id) {
  return R"({"type":"SessionEnded","payload":{"session_id":")" + std::string(id) + R"("}})";
}

class Relay : public ::testing::Test {
 protected:
  void start_daemon(const std::string& script) {
    std::ofstream(script_path()) << script;
    sandbox_.set_env(std::string(test_kit::kFakeLedgerdScriptVar), script_path().string());
    sandbox_.set_env(std::string(test_kit::kFakeLedgerdRecordVar), record_path().string());
    platform::SpawnOptions spawn;
    spawn.program = test_kit::fake_ledgerd_program();
    spawn.output_file = sandbox_.root() / "daemon.out";
    auto child = platform::ChildProcess::spawn(spawn);
    ASSERT_TRUE(child) << child.error().text;
    daemon_ = std::move(*child);
    // It says so once it listens (a Windows pipe has no file to look for).
    ASSERT_TRUE(test_kit::eventually([&] {
      // The file is reopened on each poll. A missing file, an empty one or a half-written first
      // line fails the test and is tried again.
      std::ifstream in(sandbox_.root() / "daemon.out");
      std::string line;
      return std::getline(in, line) && line.starts_with("fake-ledgerd serving");
    }));
  }
  void start_app() {
    auto options = StoreApp::default_options(sandbox_, lister_);
    options.start_daemon_client = true;
    // The application leaves a client that is still reading behind at its end; the client may
    // call this after the test is gone, so it holds what it writes to.
    options.daemon_client.wait = [waits = waits_](std::chrono::milliseconds delay) {
      {
        // The inner block releases the lock before the sleep, so waits() is not held up for it.
        std::lock_guard lock(waits->mutex);
        waits->delays.push_back(delay);
      }
      // Sleeps 10 ms whatever delay was asked for: five retries of 3 s take about 50 ms instead of
      // 15 s, yet the loop does not spin.
      std::this_thread::sleep_for(10ms);
      return true;
    };
    app_ = std::make_unique<StoreApp>(options);
    app_->handle().listen_any([this](const shell::Event& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event.name + " " + support::json::to_json(event.payload));
    });
  }
  void TearDown() override {
    // The listener writes to mutex_ and events_, which are declared after app_ and so would be
    // destroyed before it. Resetting here ends the app while both still exist.
    app_.reset();
    (void)daemon_.stop();
  }
  // Searches everything received so far, so the text must be unique to the awaited event; an
  // earlier match returns at once.
  bool wait_for_event(std::string_view text) {
    return test_kit::eventually([&] {
      std::lock_guard lock(mutex_);
      for (const auto& e : events_) {
        if (e.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::size_t waits() {
    std::lock_guard lock(waits_->mutex);
    return waits_->delays.size();
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  fs::path script_path() const { return sandbox_.root() / "script.txt"; }
  fs::path record_path() const { return sandbox_.root() / "record.txt"; }

  Sandbox sandbox_;
  // Built from sandbox_'s marker, so it must stay declared after sandbox_.
  SandboxLister lister_{sandbox_.marker()};
  platform::ChildProcess daemon_;
  std::unique_ptr<StoreApp> app_;
  std::mutex mutex_;
  struct Waits {
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> delays;
  };
  std::shared_ptr<Waits> waits_ = std::make_shared<Waits>();
  std::vector<std::string> events_;
};

// The script has three connections, split by "---". In the first, the junk, the unknown type and
// the frame with a trailing "x" yield no event, while whitespace around the JSON is accepted and
// the 10485760 (10 MiB) frame still arrives. In the second, a length one byte larger ends the
// connection, so "never" is not relayed and the client reconnects for "third".
TEST_F(Relay, RelaysGoodFramesDropsBadOnesAndReconnects) {
  start_daemon("frame " + ended("s1") +
               "\njunk 0\njunk 10\n"
               "frame {\"type\":\"Unknown\",\"payload\":{}}\n"
               "frame " +
               ended("trailing") +
               " x\n"
               "frame \t"
               R"({"type":"DetectionStatusChanged","payload":{"enabled":true}})"
               " \n"
               "frame "
               R"({"type":"TelemetrySample","payload":{"session_id":"s3","sample":)" +
               std::string(kSample) +
               "}}\n"
               "frame "
               R"({"type":"LmuSessionResultParsed","payload":{"session_id":null,)"
               R"("grid_payload":[1,{"b":2,"a":1}],"incidents_payload":{"z":1}}})"
               "\n"
               "pad 10485760 " +
               ended("big") +
               "\nclose\n---\n"
               "frame " +
               ended("again") +
               "\nlength 10485761\n"
               "frame " +
               ended("never") +
               "\n---\n"
               "frame " +
               ended("third") + "\n");
  start_app();
  // "third" is the last frame of the script, so once it is here a wrongly relayed earlier frame
  // would already be in the list.
  ASSERT_TRUE(wait_for_event("third"));

  // Daemon events keep type before payload, but the telemetry and result payloads come out with
  // sorted keys: {"b":2,"a":1} becomes {"a":1,"b":2}. Whole numbers in float fields gain a
  // decimal, so lapTime 2 reads 2.0, while lap and gear stay integers.
  const std::vector<std::string> expected = {
      R"(activity-store://daemon-event {"type":"SessionEnded","payload":{"session_id":"s1"}})",
      R"(activity-store://daemon-event {"type":"DetectionStatusChanged","payload":{"enabled":true}})",
      "activity-store://telemetry "
      R"({"sample":{"brake":0.0,"clutch":0.0,"extended":null,"fuelLiters":50.0,"gear":4,)"
      R"("inPits":false,"lap":3,"lapDist":100.0,"lapInvalid":false,"lapTime":2.0,"latG":0.0,)"
      R"("lonG":0.0,"onPitRoad":false,"rpm":8000.0,"sessionTime":1.5,"speedKph":200.0,)"
      R"("steering":0.0,"throttle":1.0,"trackPct":0.5,"worldX":1.0,"worldY":2.0},)"
      R"("sessionId":"s3"})",
      R"(lmu-session-result {"grid":[1,{"a":1,"b":2}],"incidents":{"z":1},"sessionId":null})",
      R"(activity-store://daemon-event {"type":"SessionEnded","payload":{"session_id":"big"}})",
      R"(activity-store://daemon-event {"type":"SessionEnded","payload":{"session_id":"again"}})",
      R"(activity-store://daemon-event {"type":"SessionEnded","payload":{"session_id":"third"}})",
  };
  EXPECT_EQ(events(), expected);

  // One subscription per connection, always with the same client id; 3 s before every attempt.
  const std::string subscribe = R"({"type":"Subscribe","payload":{"client_id":"shell-)" +
                                std::to_string(platform::current_pid()) + R"("}})";
  EXPECT_EQ(test_kit::read_fake_ledgerd_record(record_path()),
            (std::vector<std::string>{subscribe, subscribe, subscribe}));
  std::lock_guard lock(waits_->mutex);
  // A lower bound, because the client is still running and may have waited again since the third
  // connection.
  ASSERT_GE(waits_->delays.size(), 3u);
  for (auto w : waits_->delays) EXPECT_EQ(w, 3000ms);
}

TEST_F(Relay, WithoutADaemonItOnlyRetries) {
  start_app();
  EXPECT_TRUE(test_kit::eventually([&] { return waits() >= 5; }));
  EXPECT_TRUE(events().empty());
}

TEST_F(Relay, RefusesAServerInAFolderOthersCanEnter) {
  start_daemon("frame " + ended("s1") + "\n");
  // Mode 0755 replaces the folder's permissions after the daemon is listening but before the app
  // starts, so the very first attempt meets them.
  fs::permissions(sandbox_.runtime(),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  start_app();
  EXPECT_TRUE(test_kit::eventually([&] { return waits() >= 5; }));
  EXPECT_TRUE(events().empty());
  // An empty record shows that the client gave up before sending even its Subscribe line.
  EXPECT_TRUE(test_kit::read_fake_ledgerd_record(record_path()).empty());
}

TEST_F(Relay, ShutdownEndsTheClientWhileItReads) {
  start_daemon("frame " + ended("s1") + "\n");  // then holds the connection open
  start_app();
  // Receiving s1 proves the connection is up; with no further frames scripted, the client is left
  // waiting on a read when the app is destroyed.
  ASSERT_TRUE(wait_for_event("s1"));
  const auto before = std::chrono::steady_clock::now();
  app_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

}  // namespace
}  // namespace activity_store::testing
