// The neighbours a recording session talks to, each behind a small interface so that the
// application wires the real ones and tests run the 2 s / 5 s / 10 s / 120 s rules in
// milliseconds.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <platform/process.hpp>
#include <sim_bridge/provider/provider.hpp>
#include <string>
#include <string_view>
#include <support/json.hpp>
#include <support/time.hpp>
#include <utility>
#include <variant>

#include "pacefold/recorder/recorder_store.hpp"

namespace pacefold {

// The preference values the recorder reads, from a fresh load each time.
struct RecorderPreferences {
  bool autoUpload = false;
  bool recordReplays = false;
  bool experimentalSimAutoDetect = false;
  std::optional<std::string> acInstallDir;
};

class PreferencesSource {
 public:
  virtual ~PreferencesSource() = default;
  virtual RecorderPreferences load() const = 0;
  // Loads, sets recordReplays to false and saves; the save's error text on failure.
  virtual std::expected<void, std::string> disable_record_replays() = 0;
};

// Until the preferences module exists: values held in memory.
class InMemoryPreferences final : public PreferencesSource {
 public:
  explicit InMemoryPreferences(RecorderPreferences values = {}) : values_(std::move(values)) {}
  RecorderPreferences load() const override;
  std::expected<void, std::string> disable_record_replays() override;
  void set(RecorderPreferences values);
  // The next saves fail with this text (empty: they succeed).
  void fail_saves(std::string text);

 private:
  mutable std::mutex mutex_;
  RecorderPreferences values_;
  std::string save_error_;
};

// Jobs for the cloud sync queue.
struct UploadLap {
  std::string session_id;
  std::int32_t lap_number = 0;
  bool operator==(const UploadLap&) const = default;
};
struct SyncSession {
  std::string session_id;
  bool operator==(const SyncSession&) const = default;
};
using SyncJob = std::variant<UploadLap, SyncSession>;

class SyncJobSink {
 public:
  virtual ~SyncJobSink() = default;
  // Returns once the queue has taken the job.
  virtual asio::awaitable<void> enqueue(SyncJob job) = 0;
};

// Until the sync subsystem exists: jobs are dropped, as without a registered sync state.
class DroppingSyncJobSink final : public SyncJobSink {
 public:
  asio::awaitable<void> enqueue(SyncJob job) override;
};

// Sends one event to every window; failures are the emitter's business and are ignored.
using EventEmitter = std::function<void(std::string_view event, support::json::Value payload)>;

// The newest Assetto Corsa setup file of a car (name without extension, full path), given car,
// track and configuration keys.
using AcSetupFinder = std::function<std::optional<std::pair<std::string, std::string>>(
    std::string_view car, std::string_view track, std::string_view config)>;

using SleepFn = std::function<asio::awaitable<void>(std::chrono::nanoseconds)>;

// A shutdown's hold on the recorder: after request() no recording begins, the one in progress
// ends as its session end does, and the recorder stops. Thread-safe.
class RecorderStop {
 public:
  void request();
  bool requested() const;
  // Until no recording is in progress, at most `limit`: true when none is.
  bool wait_idle(std::chrono::nanoseconds limit) const;

  // The recorder's side. begin_recording() is false once a stop was requested.
  bool begin_recording();
  void end_recording();
  // Called by request() (on its thread); an empty function removes it.
  void set_waker(std::function<void()> waker);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  bool requested_ = false;
  bool recording_ = false;
  std::function<void()> waker_;
};

// One recorder per data folder, whatever happened to the single-instance channel: a lock file
// in that folder, taken before the first recording and held for the life of the process.
class RecorderInstanceLock {
 public:
  explicit RecorderInstanceLock(std::filesystem::path path) : path_(std::move(path)) {}
  // Takes the lock unless it is held already; false while another process holds it.
  bool hold();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<platform::FileLock> lock_;
  bool reported_ = false;
};

struct RecorderContext {
  // Looked up at the start of every session: null means "sim-bridge not initialized".
  std::function<sim_bridge::SimBridgeState*()> bridge;
  StoreProvider store;
  std::shared_ptr<PreferencesSource> preferences;
  std::shared_ptr<SyncJobSink> sync;
  EventEmitter emit;
  AcSetupFinder find_ac_setup;                         // empty: no setups folder
  const support::time::SteadyClock* steady = nullptr;  // null: the real clocks
  const support::time::SystemClock* system = nullptr;
  SleepFn sleep;                       // empty: a timer of the awaiting executor
  std::shared_ptr<RecorderStop> stop;  // null: nothing stops the recorder
  // Recording waits for it (null: none).
  std::shared_ptr<RecorderInstanceLock> instance_lock;
  // While a frame stream flows, how long the frame wait lets frames gather before taking them
  // all: fewer wake-ups for a little delay. A quarter of a second keeps the runtime's wake-ups
  // to a small part of a 60 Hz game's, while the channel holds four times that many frames even
  // at 1,000 Hz. Zero takes each frame as it comes (tests that step the game in lockstep with the
  // recording).
  std::chrono::nanoseconds frame_batch = std::chrono::milliseconds(250);
  // Pause before the first session and between sessions.
  std::chrono::nanoseconds first_session_delay = std::chrono::seconds(2);
  std::chrono::nanoseconds between_sessions = std::chrono::seconds(5);
};

// A timer on the awaiting coroutine's executor.
asio::awaitable<void> real_sleep(std::chrono::nanoseconds duration);

}  // namespace pacefold
