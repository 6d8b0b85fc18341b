// A recorder over the kit's Le Mans Ultimate game, set up as the rough-day tests and the
// killed-recorder program share it: a store of a data folder of its own, the game attached by its
// objects' prefix and process id, and the recorder on a runtime thread with a sped-up clock.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "recorder/game_process_checks.hpp"
#include "recorder/recorder_test_support.hpp"

namespace rough_test {

using namespace rec_test;
namespace fs = std::filesystem;

// Real time sped up `factor` times from the clock's creation: the recorder's 5 s checks and 10 s
// checkpoints come round in a fraction of a second while the game keeps its own real pace.
class FastClock final : public support::time::SteadyClock {
 public:
  explicit FastClock(int factor) : origin_(std::chrono::steady_clock::now()), factor_(factor) {}
  support::time::SteadyTime now() const override {
    return origin_ + (std::chrono::steady_clock::now() - origin_) * factor_;
  }

 private:
  support::time::SteadyTime origin_;
  int factor_;
};

// The speed-up of the rough-day recorders' clocks.
inline constexpr int kFastClockFactor = 20;

inline std::optional<as::Database> open_store(const fs::path& dir) {
  as::DbOpenOptions options;
  const fs::path root = dir / "telemetry";
  options.telemetry.root = [root]() -> std::expected<fs::path, as::StoreError> {
    fs::create_directories(root);
    return root;
  };
  auto opened = as::open_activity_db_at(dir / "activities.db", as::ActivitySource::Hangar, options);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

// The recorder's services over `db`, its first session at once and the next soon after a session
// ends, on `clock`.
inline pacefold::RecorderContext lmu_recorder_context(
    sb::SimBridgeState& bridge, as::Database& db, EventLog& events,
    const support::time::SteadyClock& clock, std::shared_ptr<pacefold::PreferencesSource> prefs,
    std::shared_ptr<pacefold::SyncJobSink> sink) {
  auto ctx = recorder_context(bridge, pacefold::make_database_store(db), std::move(prefs),
                              std::move(sink), events);
  ctx.steady = &clock;
  ctx.first_session_delay = std::chrono::milliseconds(0);
  ctx.between_sessions = std::chrono::milliseconds(50);
  return ctx;
}

// A recorder over `db` and the game whose objects carry `prefix`, with process id `pid`, on a
// runtime thread of its own (stopped first when it goes).
struct LmuRecording {
  LmuRecording(as::Database& db, const std::string& prefix, std::uint32_t pid,
               const support::time::SteadyClock& clock,
               std::shared_ptr<pacefold::PreferencesSource> prefs,
               std::shared_ptr<pacefold::SyncJobSink> sink)
      : lister(attach_lmu(bridge, prefix, pid)),
        ctx(lmu_recorder_context(bridge, db, events, clock, std::move(prefs), std::move(sink))) {}
  std::future<std::expected<void, std::string>> session() {
    return runner.spawn<std::expected<void, std::string>>(
        [this] { return pacefold::record_session(ctx, status); });
  }

  sb::SimBridgeState bridge;
  std::shared_ptr<test_kit::OnlyProcessLister> lister;
  EventLog events;
  pacefold::RecorderContext ctx;
  pacefold::RecorderState status;
  Runner runner;
};

// Exit codes of `record_as_next_start`.
enum RecorderExit : int {
  kRecorderSessionEnded = 0,
  kRecorderNoStore = 3,
  kRecorderNoGame = 5,
  kRecorderNeverRecorded = 6,
  kRecorderSessionFailed = 7,
  kRecorderNothingStored = 8,
};

// A recorder as the next application start over the data folder `data`: it opens the store (the
// start-up repair runs) and records the game until its session ends. It calls `report` twice:
// once recording, and once its first frame is stored, so that a kill right after cannot fall
// before it took anything up (a paused game sends no frames).
inline int record_as_next_start(const fs::path& data, const std::string& prefix, std::uint32_t pid,
                                const support::time::SteadyClock& clock,
                                const std::function<void()>& report) {
  using namespace std::chrono_literals;
  auto own = open_store(data);
  if (!own) return kRecorderNoStore;
  LmuRecording recording(*own, prefix, pid, clock,
                         std::make_shared<pacefold::InMemoryPreferences>(),
                         std::make_shared<RecordingSink>());
  if (!recording.lister) return kRecorderNoGame;
  auto done = recording.session();
  std::string id;
  const bool recording_now = eventually(
      [&] {
        id = recording.events.session_id();
        return !id.empty();
      },
      60s, 2ms);
  if (!recording_now) return kRecorderNeverRecorded;
  report();
  const bool stored = eventually(
      [&] {
        auto samples = as::live_samples(own->telemetry(), id, 1);
        return samples && !samples->empty();
      },
      120s, 2ms);
  if (!stored) return kRecorderNothingStored;
  report();
  done.wait();
  return done.get() ? kRecorderSessionEnded : kRecorderSessionFailed;
}

}  // namespace rough_test
