// Shared pieces of the recorder tests: a runtime thread, a temp store, captured events and sync
// jobs, a process list of our own, and a scripted in-process adapter whose frames follow a manual
// clock.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <activity_store/db/database.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <platform/process_list.hpp>
#include <sim_bridge/provider/provider.hpp>
#include <string>
#include <support/json.hpp>
#include <support/time.hpp>
#include <test_kit/process_filter.hpp>
#include <test_kit/temp_dir.hpp>
#include <test_kit/wait.hpp>
#include <thread>
#include <vector>

#include "pacefold/recorder/conversions.hpp"
#include "pacefold/recorder/recorder.hpp"
#include "pacefold/recorder/recorder_services.hpp"

namespace rec_test {

namespace sb = sim_bridge;
namespace as = activity_store;
using namespace std::chrono_literals;

inline std::filesystem::path make_temp_dir() { return test_kit::make_temp_dir("pf_recorder"); }

// An activity database and its telemetry folder, both under one temp folder. The members depend on
// their order: dir comes from folder and telemetry from dir, so folder has to be declared first.
struct TempStore {
  test_kit::TempDir folder{"pf_recorder"};
  std::filesystem::path dir = folder.path();
  std::filesystem::path telemetry = dir / "telemetry";
  std::optional<as::Database> db;

  TempStore() {
    as::DbOpenOptions options;
    auto root = telemetry;
    // The lambda holds its own copy of the path, since the constructor's local is gone by the time
    // a later call asks for the root. Each call creates the folder if needed; one that already
    // exists is fine.
    options.telemetry.root = [root]() -> std::expected<std::filesystem::path, as::StoreError> {
      std::filesystem::create_directories(root);
      return root;
    };
    auto opened =
        as::open_activity_db_at(dir / "activities.db", as::ActivitySource::Hangar, options);
    // A failed open leaves db empty and raises nothing here, so a test checks db before going on.
    if (opened) db.emplace(std::move(*opened));
  }
  ~TempStore() { db.reset(); }  // closed before the folder goes
  // Needs an open db: the optional is dereferenced without a check.
  std::shared_ptr<pacefold::RecorderStore> store() const {
    return pacefold::make_database_store(*db);
  }
};

// Polls until the condition holds or the (generous) timeout passes: for waits on another process.
using test_kit::eventually;

// One thread running an io_context, as the shell's runtime would.
class Runner {
 public:
  // The work guard has to exist before the thread enters run(), because run() returns at once on a
  // context that has no work.
  Runner() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  // stop() makes run() return without waiting for coroutines that are still suspended. The thread
  // is then joined by the destructor of thread_.
  ~Runner() {
    work_.reset();
    io_.stop();
  }
  // Starts the coroutine on the runner's thread and returns a future for its result. The factory
  // is moved into the spawned lambda, which lives as long as the coroutine, so whatever the
  // factory captured stays valid across suspensions. An exception from the coroutine is dropped by
  // asio::detached; the promise then dies without a value and the future reports a broken promise.
  template <class T>
  std::future<T> spawn(std::function<asio::awaitable<T>()> make) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(
        io_,
        [promise, make = std::move(make)]() -> asio::awaitable<void> {
          // A void co_await cannot be passed as an argument, so this case awaits first and then
          // completes the promise empty.
          if constexpr (std::is_void_v<T>) {
            co_await make();
            promise->set_value();
          } else {
            promise->set_value(co_await make());
          }
        },
        asio::detached);
    return future;
  }
  // Blocks the caller until the coroutine has finished. Calling it on the runner's own thread
  // would deadlock, as that thread has to run the coroutine.
  template <class T>
  T run(std::function<asio::awaitable<T>()> make) {
    return spawn<T>(std::move(make)).get();
  }
  asio::io_context& io() { return io_; }

 private:
  // Declaration order matters: thread_ comes last, so it is built after the context and the guard
  // it uses, and is destroyed, and thereby joined, before either of them goes.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::jthread thread_;
};

struct Event {
  std::string name;
  std::string payload;  // compact JSON
};

// Collects what the recorder emits on its thread while the test reads from another. Readers work
// on copies made under the lock, so a result is a snapshot that later events do not change.
class EventLog {
 public:
  // The returned function keeps a pointer to this log, so the log must outlive everything that may
  // still emit.
  pacefold::EventEmitter emitter() {
    return [this](std::string_view name, support::json::Value payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), pacefold::json_text(payload)});
    };
  }
  std::vector<Event> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> payloads(std::string_view name) const {
    std::vector<std::string> out;
    // all() takes the lock and returns a copy. Do not hold mutex_ around this loop: it is not
    // recursive, and locking it twice on one thread is undefined.
    for (const auto& e : all()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  std::size_t count(std::string_view name) const { return payloads(name).size(); }
  // The "state" values of the status events, consecutive repeats folded.
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& p : payloads("recorder-status")) {
      auto v = support::json::parse(p);
      const auto* s = v ? v->find("state") : nullptr;
      // A payload that does not parse, or whose state is missing or not a string, shows up as "?"
      // instead of being skipped.
      std::string state = s && s->as_string() ? *s->as_string() : "?";
      // Only neighbours are folded, so a return to an earlier state stays visible: A, A, B, A
      // gives A, B, A.
      if (out.empty() || out.back() != state) out.push_back(state);
    }
    return out;
  }
  // The session the newest status that names one is recording; empty before any.
  std::string session_id() const {
    // Goes from oldest to newest and overwrites, so the last status with a string id wins. A later
    // status without one leaves the id in place, so it can still be read after the recording has
    // ended.
    std::string id;
    for (const auto& p : payloads("recorder-status")) {
      auto v = support::json::parse(p);
      const auto* s = v ? v->find("sessionId") : nullptr;
      if (s && s->as_string()) id = *s->as_string();
    }
    return id;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

class RecordingSink final : public pacefold::SyncJobSink {
 public:
  // Keeps the jobs in the order they arrive. The body runs only once the returned awaitable is
  // awaited, and it has no suspension point, so the lock is never held across one.
  asio::awaitable<void> enqueue(pacefold::SyncJob job) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    co_return;
  }
  std::vector<pacefold::SyncJob> jobs() const {
    std::lock_guard lock(mutex_);
    return jobs_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<pacefold::SyncJob> jobs_;
};

// Shows exactly the given processes (or fails to list, when `fail`).
class FixedLister final : public platform::ProcessLister {
 public:
  explicit FixedLister(std::vector<platform::ProcessEntry> entries)
      : entries_(std::move(entries)) {}
  platform::Result<std::vector<platform::ProcessEntry>> snapshot() const override {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // Replaces the whole list; the next snapshot() sees the new one, which lets a test make a
  // process appear or vanish while the recorder runs.
  void set(std::vector<platform::ProcessEntry> entries) {
    std::lock_guard lock(mutex_);
    entries_ = std::move(entries);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<platform::ProcessEntry> entries_;
};

// The real process list narrowed to one process.
using OwnProcessLister = test_kit::OnlyProcessLister;

// Delegates to a real store; the chosen operations fail, and every pushed sample is shown to
// `on_push` first (on the recorder's thread).
class ForwardingStore final : public pacefold::RecorderStore {
 public:
  explicit ForwardingStore(std::shared_ptr<pacefold::RecorderStore> inner)
      : inner_(std::move(inner)) {}
  // Plain fields without a lock: set them before recording starts, or from on_push, which runs on
  // the thread that is calling the store.
  bool fail_all = false;
  bool fail_laps = false;
  std::function<void(const as::TelemetrySample&)> on_push;

  as::ActivitySource source() const override { return inner_->source(); }
// Writes one forwarding override. params and args are passed in their own parentheses so that
// their commas do not split the macro's arguments. fail_when is evaluated on each call, so
// changing fail_laps takes effect at the next upsert_lap, the one operation that passes it.
#define PF_FORWARD(ret, name, params, args, fail_when)          \
  ret name params override {                                    \
    if (fail_all || (fail_when)) return std::unexpected(err()); \
    return inner_->name args;                                   \
  }
  PF_FORWARD(pacefold::StoreResult<std::vector<as::RaceSession>>, list_sessions, (std::int32_t l),
             (l), false)
  PF_FORWARD(pacefold::StoreResult<std::optional<as::RaceSession>>, get_session,
             (std::string_view id), (id), false)
  PF_FORWARD(pacefold::StoreResult<void>, upsert_session, (const as::RaceSession& s), (s), false)
  PF_FORWARD(pacefold::StoreResult<void>, end_session, (std::string_view id, std::string_view e),
             (id, e), false)
  PF_FORWARD(pacefold::StoreResult<void>, delete_session_cascade, (std::string_view id), (id),
             false)
  PF_FORWARD(pacefold::StoreResult<void>, upsert_lap, (const as::LapTime& l), (l), fail_laps)
  PF_FORWARD(pacefold::StoreResult<std::vector<as::LapTime>>, get_laps, (std::string_view id), (id),
             false)
  PF_FORWARD(pacefold::StoreResult<std::optional<std::string>>, get_session_cloud_id,
             (std::string_view id), (id), false)
  PF_FORWARD(pacefold::StoreResult<std::vector<as::LapTime>>, get_unsynced_laps,
             (std::string_view id), (id), false)
  PF_FORWARD(pacefold::StoreResult<void>, init_session_telemetry, (std::string_view id), (id),
             false)
  PF_FORWARD(pacefold::StoreResult<void>, push_extended_sample,
             (std::string_view id, const as::ExtendedSample& s), (id, s), false)
  PF_FORWARD(pacefold::StoreResult<std::size_t>, flush_active_samples, (std::string_view id), (id),
             false)
  PF_FORWARD(pacefold::StoreResult<std::size_t>, flush_active_extended, (std::string_view id), (id),
             false)
  PF_FORWARD(pacefold::StoreResult<std::size_t>, flush_active_standings, (std::string_view id),
             (id), false)
  PF_FORWARD(pacefold::StoreResult<std::optional<as::TelemetryFileRecord>>, flush_lap_file,
             (std::string_view id, std::int32_t lap), (id, lap), false)
  PF_FORWARD(pacefold::StoreResult<std::vector<as::TelemetryFileRecord>>, end_session_telemetry,
             (std::string_view id), (id), false)
  PF_FORWARD(pacefold::StoreResult<std::vector<as::TelemetrySample>>, live_samples,
             (std::string_view id, std::size_t limit), (id, limit), false)
#undef PF_FORWARD
  pacefold::StoreResult<void> push_sample(std::string_view id,
                                          const as::TelemetrySample& s) override {
    // The hook runs before the failure check, so it sees a sample even when the push then fails.
    if (on_push) on_push(s);
    if (fail_all) return std::unexpected(err());
    return inner_->push_sample(id, s);
  }
  pacefold::StoreResult<void> push_standings(std::string_view id,
                                             std::span<const as::StandingsDriver> r,
                                             as::StandingsSnapshot s) override {
    if (fail_all) return std::unexpected(err());
    return inner_->push_standings(id, r, std::move(s));
  }

 private:
  static as::StoreError err() { return as::StoreError::database("disk I/O error"); }
  std::shared_ptr<pacefold::RecorderStore> inner_;
};

// What a scripted simulator shows at a point of its (manual) time.
struct Script {
  sb::Simulator simulator = sb::Simulator::AssettoCorsa;
  // frame, session and player must be set before the adapter is asked for them, because calling an
  // empty std::function throws. extras and position may stay empty. The argument is the time since
  // the adapter was built, not a clock reading.
  std::function<sb::TelemetryFrame(std::chrono::nanoseconds)> frame;
  std::function<sb::SessionInfo(std::chrono::nanoseconds)> session;
  std::function<sb::Driver(std::chrono::nanoseconds)> player;
  std::function<std::optional<sb::SimExtras>(std::chrono::nanoseconds)> extras;
  // The player's place in the standings; 2 when not given.
  std::function<std::int32_t(std::chrono::nanoseconds)> position;
  // The first moment that counts as disconnected: with 5 s the adapter is connected at 4.999 s and
  // no longer at 5 s. The default of an hour outlasts a short script.
  std::chrono::nanoseconds connected_until = std::chrono::hours(1);
};

// Answers each query by asking the script about the time elapsed on the manual clock. That time
// stands still until someone advances the clock, so a frame, session and standings read between
// two sleeps describe the same instant. The clock is borrowed and must outlive the adapter.
class ScriptedAdapter final : public sb::SimAdapter {
 public:
  // The clock's reading at construction becomes the script's zero, so a clock already advanced
  // does not skip the start of the script.
  ScriptedAdapter(Script script, const support::time::ManualSteadyClock* clock)
      : script_(std::move(script)), clock_(clock), start_(clock->now()) {}

  sb::Simulator simulator() const override { return script_.simulator; }
  sb::Capabilities capabilities() const override { return {}; }
  sb::BridgeTask<void> connect() override { co_return sb::BridgeResult<void>{}; }
  sb::BridgeTask<void> disconnect() override { co_return sb::BridgeResult<void>{}; }
  sb::SimConnection connection_status() const override {
    sb::SimConnection c;
    c.simulator = script_.simulator;
    c.detected = c.connected = is_connected();
    c.adapter = "scripted";
    return c;
  }
  bool is_connected() const override { return elapsed() < script_.connected_until; }
  // Does not look at the connection: the script is still asked for frames after connected_until,
  // and only the connection status changes.
  sb::BridgeTask<sb::TelemetryFrame> get_telemetry() const override {
    co_return script_.frame(elapsed());
  }
  sb::BridgeTask<sb::ExtendedTelemetry> get_extended_telemetry() const override {
    sb::ExtendedTelemetry x;
    x.base = script_.frame(elapsed());
    // Front and rear tyres get different averages, 80 and 90, so that mixed-up axles show in what
    // is stored.
    x.tires.frontLeft.tempAvg = x.tires.frontRight.tempAvg = 80;
    x.tires.rearLeft.tempAvg = x.tires.rearRight.tempAvg = 90;
    x.tires.frontLeft.compound = "Medium";
    co_return x;
  }
  sb::BridgeTask<sb::TelemetryReceiver> subscribe_telemetry() override {
    // Refusing the stream leaves get_telemetry as the way to obtain frames, which keeps their
    // timing tied to the manual clock.
    co_return std::unexpected(sb::BridgeError::feature_unavailable("no stream"));
  }
  sb::BridgeTask<void> unsubscribe_telemetry() override { co_return sb::BridgeResult<void>{}; }
  sb::BridgeTask<sb::SessionInfo> get_session() const override {
    co_return script_.session(elapsed());
  }
  sb::BridgeTask<sb::Standings> get_standings() const override {
    // A field of one car: carIdx, playerIdx and the driver's place in the list are all 0 and have
    // to agree if more cars are added.
    sb::Standings s;
    sb::DriverStanding d;
    d.carIdx = 0;
    d.position = script_.position ? script_.position(elapsed()) : 2;
    s.standings.push_back(d);
    sb::Driver driver;
    driver.name = "Test Driver";
    s.drivers.push_back(driver);
    s.playerIdx = 0;
    co_return s;
  }
  // The index is ignored; any car asked for is the player.
  sb::BridgeTask<sb::Driver> get_driver(std::int32_t) const override {
    co_return script_.player(elapsed());
  }
  sb::BridgeTask<sb::Driver> get_player() const override { co_return script_.player(elapsed()); }
  sb::BridgeTask<sb::SimExtras> get_extras() const override {
    // A script without an extras function and one that returns nullopt at this moment both end in
    // the same feature_unavailable error.
    auto e = script_.extras ? script_.extras(elapsed()) : std::nullopt;
    if (!e) co_return std::unexpected(sb::BridgeError::feature_unavailable("no extras"));
    co_return *e;
  }

 private:
  std::chrono::nanoseconds elapsed() const { return clock_->now() - start_; }
  Script script_;
  const support::time::ManualSteadyClock* clock_;
  support::time::SteadyTime start_;
};

// The recorder's services over this bridge and store, with these preferences and sync jobs and
// its events into `events`; clocks, sleeps and pauses as in the application.
inline pacefold::RecorderContext recorder_context(
    sb::SimBridgeState& bridge, std::shared_ptr<pacefold::RecorderStore> store,
    std::shared_ptr<pacefold::PreferencesSource> prefs, std::shared_ptr<pacefold::SyncJobSink> sync,
    EventLog& events) {
  pacefold::RecorderContext ctx;
  // The bridge is captured by reference and the emitter points at events, so both must outlive the
  // context and any recorder using it.
  ctx.bridge = [&bridge] { return &bridge; };
  // The lambda shares ownership of the store and hands out the same one on each call.
  ctx.store = [store = std::move(store)] { return store; };
  ctx.preferences = std::move(prefs);
  ctx.sync = std::move(sync);
  ctx.emit = events.emitter();
  return ctx;
}

// A sleep that returns at once after moving the manual clocks, yielding to the executor.
inline pacefold::SleepFn manual_sleep(support::time::ManualSteadyClock* steady,
                                      support::time::ManualSystemClock* system) {
  // steady must not be null, system may be. Both are borrowed, and the coroutine reads them
  // through this lambda, so the function object must stay alive until the sleep has finished.
  return [steady, system](std::chrono::nanoseconds d) -> asio::awaitable<void> {
    // The clocks move before the yield, so whatever runs next already sees the later time: a 10 ms
    // sleep takes a ScriptedAdapter from 0 to 10 ms with no real waiting.
    steady->advance(d);
    if (system) system->advance(d);
    // Without this trip through the executor the sleep would never suspend, and a loop that sleeps
    // between polls would keep other coroutines on the same thread from running.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  };
}

// The executable name to put in a process list for a scripted simulator. Simulators without a case
// get unknown.exe, so add one here before a test relies on detecting another game.
inline std::string process_name_for(sb::Simulator sim) {
  switch (sim) {
    case sb::Simulator::IRacing:
      return "iRacingSim64DX11.exe";
    case sb::Simulator::AssettoCorsa:
      return "acs.exe";
    case sb::Simulator::RFactor2:
      return "rFactor2.exe";
    case sb::Simulator::LeMansUltimate:
      return "LMU.exe";
    default:
      return "unknown.exe";
  }
}

}  // namespace rec_test
