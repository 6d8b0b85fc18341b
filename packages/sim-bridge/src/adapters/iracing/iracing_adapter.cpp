// The adapter: connect, disconnect, the updater thread and the contract's entry points.
#include "sim_bridge/adapters/iracing/iracing_adapter.hpp"

#include <pthread.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <support/log.hpp>
#include <support/time.hpp>
#include <system_error>
#include <thread>

#include "sim_bridge/adapters/common/frame_gaps.hpp"
#include "sim_bridge/adapters/iracing/iracing_broadcast.hpp"
#include "sim_bridge/adapters/iracing/iracing_translate.hpp"

namespace sim_bridge {
namespace {

using namespace iracing;

constexpr std::string_view kEntryLogTarget = "sim_bridge::adapters::iracing";
constexpr std::string_view kNoConnection = "No iRacing connection";
constexpr std::string_view kRivletNotConnected = "Rivlet not connected";
constexpr std::string_view kNotAccessible = "iRacing not running or not accessible";
// Ten looks at the record with nine pauses between them, as standings() gives up on the tenth miss
// without pausing again.
constexpr int kStandingsAttempts = 10;

// What the updater shares with the operations. The record's lock is held only to copy or
// replace values, never while waiting.
struct IRacingShared {
  // Kept outside the mutex so that entry points can refuse a call without taking the lock. Both
  // the adapter and the updater thread write it.
  std::atomic<bool> connected{false};
  mutable std::shared_mutex mutex;
  IRacingLiveState state;
  TelemetryPublisher stream{kNativeBroadcastCapacity};

  // Returns a copy, so a caller can build a whole answer from one moment of the record while the
  // updater goes on replacing it.
  IRacingLiveState view() const {
    std::shared_lock lock(mutex);
    return state;
  }
  template <class F>
  void update(F&& change) {
    // The change runs under the exclusive lock, so it must not call view() or update() itself: the
    // mutex is not recursive.
    std::unique_lock lock(mutex);
    change(state);
  }
};

template <class T>
BridgeResult<T> not_connected(std::string_view message) {
  return std::unexpected(BridgeError::not_connected(std::string(message)));
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  // The timer runs on the awaiting coroutine's own executor, so a pause suspends that coroutine
  // and leaves its thread free for other work.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The tick of the buffer a snapshot was copied from: the newest one.
std::int32_t newest_tick(const IRacingHeader& h) {
  // The buffers are not in tick order, so the highest count is taken: 100, 102, 101 gives 102.
  std::int32_t tick = h.tick_count(0);
  for (std::int32_t i = 1; i < h.num_buf(); ++i) {
    tick = std::max(tick, h.tick_count(static_cast<std::size_t>(i)));
  }
  return tick;
}

// One per connection. Owns the client, so the mapping goes when the updater ends. The reader
// waits on the game's data-valid event and hands each new tick once; while somebody reads the
// frames nothing else paces it, so every frame the game writes is published. Without readers it
// rests between buffers.
void iracing_state_updater(std::stop_token stop, IRacingClient client,
                           std::shared_ptr<IRacingShared> shared,
                           std::chrono::milliseconds cycle_pause) {
  pthread_setname_np(pthread_self(), "iracing-update");
  auto log = support::log::get(kAdapterLogTarget);
  std::mutex pause_mutex;
  std::condition_variable_any pause_cv;
  FrameGaps gaps("iRacing", kAdapterLogTarget);
  while (true) {
    // A null snapshot stands for both ways out, a requested stop and a lost connection. Only the
    // second is worth a warning, hence the repeated test of the token below.
    SimStateRef snapshot = stop.stop_requested() ? nullptr : client.next_state(stop);
    if (!snapshot) {
      if (!stop.stop_requested()) {
        log->warn("iRacing connection lost - sim state returned None");
        log->debug("iRacing reader ended: {}", client.end_reason());
      }
      shared->connected.store(false);
      // Clearing the snapshot matters to the next connect: wait_for_first_snapshot and standings()
      // take a present sim_state as the sign that data has arrived, and an old one would end their
      // wait at once.
      shared->update([](IRacingLiveState& s) { s.sim_state.reset(); });
      log->debug("State updater task exiting");
      return;
    }
    // Asked once per turn, so that the gap count, the copy and the publishing agree even if a
    // receiver joins halfway through.
    const bool publish = shared->stream.has_receivers();
    // Read before the snapshot is moved into the record below.
    const std::int32_t tick = newest_tick(snapshot->header);
    const std::uint32_t missed = publish && tick >= 0 ? gaps.step(std::uint64_t(tick)) : 0;
    // Without readers the loop rests and passes over ticks on purpose. Starting the count afresh
    // keeps those from being reported as missed frames when a reader arrives.
    if (!publish) gaps.reset();
    IRacingLiveState published;
    // Taking the snapshot and copying the record happen under one lock, so the published frame
    // matches exactly this snapshot. The frame itself is built after the lock is released, and the
    // copy is skipped when nobody reads.
    shared->update([&](IRacingLiveState& s) {
      s.take(std::move(snapshot));
      if (publish) published = s;
    });
    if (publish) {
      TelemetryUpdate update;
      update.frame = iracing_build_frame(published);
      update.published_at_ms = unix_millis(std::chrono::system_clock::now());
      update.simulator = Simulator::IRacing;
      update.frames_missed = missed;
      shared->stream.publish(std::move(update));
      continue;
    }
    std::unique_lock lock(pause_mutex);
    // The predicate is never true and nobody notifies, so the wait ends only when the pause has
    // passed or a stop is requested. The stop token is what lets stop_updater() cut a long pause
    // short.
    pause_cv.wait_for(lock, stop, cycle_pause, [] { return false; });
  }
}

Capabilities iracing_capabilities() {
  Capabilities c;
  c.simulator = Simulator::IRacing;
  c.adapterName = "iRacing (rivlet live telemetry)";
  c.telemetryRate = 60;
  c.liveTelemetry = c.extendedTelemetry = c.sessionInfo = c.standings = c.gapCalculations = true;
  c.sectorTimes = c.driverInfo = c.carInfo = c.licenseInfo = c.replayControl = true;
  c.replaySeek = c.replaySpeed = c.cameraControl = c.cameraList = c.cameraTarget = true;
  c.fuelCalculations = true;
  c.telemetryFiles = c.pitControl = c.tireRecommendations = c.messaging = false;
  c.settingsControl = false;
  return c;
}

// Reads and commands both go through the shared record. The updater thread fills it, queries check
// the connected flag and then build their answer from a copy, and commands send a broadcast
// message first and change the record only if sending succeeded, so a failed command leaves the
// reported camera and replay state alone. The updater holds its own reference to the record and
// never touches the adapter itself.
class IRacingAdapter final : public IRacingControls {
 public:
  explicit IRacingAdapter(IRacingAdapterOptions options)
      : options_(std::move(options)),
        shared_(std::make_shared<IRacingShared>()),
        broadcaster_(options_.messenger ? *options_.messenger
                                        : platform::system_window_messenger()) {}

  ~IRacingAdapter() override { stop_updater(); }

  Simulator simulator() const override { return Simulator::IRacing; }
  Capabilities capabilities() const override { return iracing_capabilities(); }

  BridgeTask<void> connect() override {
    auto log = support::log::get(kAdapterLogTarget);
    log->info("Attempting to connect to iRacing via rivlet...");
    // One updater per connection: the previous one ends (and lets its mapping go) first.
    stop_updater();
    auto client = co_await IRacingClient::connect(options_.reader);
    if (client) {
      log->info("Successfully connected to iRacing via rivlet!");
      // The order matters on both sides. The previous updater stores false as it exits, so it must
      // have been joined before this; and the new thread must not have started yet, or a
      // connection it loses at once would be overwritten with true.
      shared_->connected.store(true);
      try {
        // The client moves into the thread, which then owns the mapping. jthread passes its stop
        // token as the first argument because the function accepts one.
        updater_ =
            std::jthread(iracing_state_updater, std::move(*client), shared_, options_.update_pause);
      } catch (const std::system_error& e) {
        shared_->connected.store(false);
        co_return std::unexpected(
            BridgeError::internal(std::string("Could not start the iRacing updater: ") + e.what()));
      }
      // Running out of time here is not a failure: connect still succeeds without a snapshot, and
      // standings() does its own waiting.
      co_await wait_for_first_snapshot();
    } else {
      log->warn("Failed to connect to iRacing: {}", client.error());
      shared_->connected.store(false);
      // The reader's own reason goes to the log only; the caller gets the plain kNotAccessible
      // text.
      const auto error =
          BridgeError::not_connected(std::string(kNotAccessible) + ": " + client.error());
      support::log::get(kEntryLogTarget)->warn("Rivlet connection failed: {}", error.display());
    }
    // Read again instead of relying on the result above, since the updater may have lost the
    // connection during the wait.
    if (shared_->connected.load()) co_return BridgeResult<void>{};
    co_return not_connected<void>(kNotAccessible);
  }

  BridgeTask<void> disconnect() override {
    // The flag falls before the join, so calls that arrive while the updater is still ending are
    // already refused.
    shared_->connected.store(false);
    stop_updater();
    co_return BridgeResult<void>{};
  }

  SimConnection connection_status() const override {
    SimConnection c;
    c.simulator = Simulator::IRacing;
    // There is no separate detection: a running game counts as detected only while the adapter is
    // connected to it.
    c.detected = shared_->connected.load();
    c.connected = shared_->connected.load();
    c.quality = c.connected ? 1.0f : 0.0f;
    c.adapter = "iRacing (rivlet)";
    return c;
  }

  bool is_connected() const override { return shared_->connected.load(); }

  BridgeTask<TelemetryFrame> get_telemetry() const override {
    if (!connected()) co_return not_connected<TelemetryFrame>(kNoConnection);
    co_return build_frame();
  }

  BridgeTask<ExtendedTelemetry> get_extended_telemetry() const override {
    if (!connected()) co_return not_connected<ExtendedTelemetry>(kNoConnection);
    if (!connected()) co_return not_connected<ExtendedTelemetry>(kRivletNotConnected);
    // Only the error of this frame is used, for a connection that fell in the meantime; the
    // extended value is built from a fresh copy of the record.
    auto frame = build_frame();
    if (!frame) co_return std::unexpected(frame.error());
    co_return iracing_build_extended(shared_->view());
  }

  BridgeTask<TelemetryReceiver> subscribe_telemetry() override {
    // Needs no connection. The stream belongs to the shared record, which outlives each updater,
    // so the same stream serves before a connect and after a reconnect. A receiver also switches
    // the updater from resting between buffers to publishing each snapshot.
    co_return shared_->stream.subscribe();
  }

  BridgeTask<void> unsubscribe_telemetry() override {
    shared_->stream.unsubscribe();
    co_return BridgeResult<void>{};
  }

  BridgeTask<SessionInfo> get_session() const override {
    if (!connected()) co_return not_connected<SessionInfo>(kNoConnection);
    if (!connected()) co_return not_connected<SessionInfo>(kRivletNotConnected);
    co_return iracing_build_session(shared_->view());
  }

  BridgeTask<Standings> get_standings() const override {
    if (!connected()) co_return not_connected<Standings>(kNoConnection);
    co_return co_await standings();
  }

  BridgeTask<Driver> get_driver(std::int32_t car_idx) const override {
    if (!connected()) co_return not_connected<Driver>(kNoConnection);
    if (!connected()) co_return not_connected<Driver>(kRivletNotConnected);
    // Drivers come from the standings, so this may wait for a first snapshot. If that wait times
    // out the list is empty, and the caller gets the unavailable error below, not a timeout.
    auto s = co_await standings();
    if (!s) co_return std::unexpected(s.error());
    for (const Driver& d : s->drivers) {
      if (d.carIdx == car_idx) co_return d;
    }
    co_return std::unexpected(BridgeError::feature_unavailable(
        "iRacing driver metadata is unavailable for car index " + std::to_string(car_idx)));
  }

  BridgeTask<Driver> get_player() const override {
    if (!connected()) co_return not_connected<Driver>(kNoConnection);
    if (!connected()) co_return not_connected<Driver>(kRivletNotConnected);
    auto s = co_await standings();
    if (!s) co_return std::unexpected(s.error());
    for (const Driver& d : s->drivers) {
      if (d.isPlayer) co_return d;
    }
    co_return std::unexpected(
        BridgeError::feature_unavailable("iRacing player metadata is not available in DriverInfo"));
  }

  BridgeTask<SimExtras> get_extras() const override {
    if (!connected()) co_return not_connected<SimExtras>(kNoConnection);
    if (!connected()) co_return not_connected<SimExtras>(kRivletNotConnected);
    co_return SimExtras{iracing_build_extras(shared_->view())};
  }

  // ---- Camera and replay ----

  BridgeTask<void> set_camera_target(std::int32_t car_idx) override {
    if (!connected()) co_return not_connected<void>(kRivletNotConnected);
    // One copy supplies both the car number and the camera group, so the message cannot mix two
    // states of the record.
    const IRacingLiveState view = shared_->view();
    const std::int32_t group = view.camera_group;
    const auto number = iracing_car_number(view, car_idx);
    BridgeResult<void> sent;
    if (number) {
      log()->info("Setting camera target to car #{} (idx {}) with camera group {}", *number,
                  car_idx, group);
      sent = broadcaster_.send(BroadcastCommand::CamSwitchNum, *number, group);
    } else {
      log()->info(
          "Setting camera target to car idx {} (using position fallback) with camera group {}",
          car_idx, group);
      // Without a known number the index plus one is sent as the position: index 4 asks for
      // position 5. The addition is done unsigned because signed overflow at the largest index
      // would be undefined.
      sent = broadcaster_.send(BroadcastCommand::CamSwitchPos,
                               static_cast<std::int32_t>(static_cast<std::uint32_t>(car_idx) + 1u),
                               group);
    }
    if (!sent) co_return sent;
    shared_->update([&](IRacingLiveState& s) { s.camera_car_idx = car_idx; });
    co_return BridgeResult<void>{};
  }

  BridgeTask<void> set_camera_group(std::int32_t group) override {
    if (!connected()) co_return not_connected<void>(kRivletNotConnected);
    log()->info("Switching to camera group {}", group);
    auto sent = broadcaster_.send(BroadcastCommand::CamSwitchPos, 0, group);
    if (!sent) co_return sent;
    // set_camera_target sends the recorded group along with its car, so a group chosen here
    // carries over to a later change of car.
    shared_->update([&](IRacingLiveState& s) { s.camera_group = group; });
    co_return BridgeResult<void>{};
  }

  BridgeTask<CameraStateInfo> get_current_camera() const override {
    if (!connected()) co_return not_connected<CameraStateInfo>(kRivletNotConnected);
    co_return iracing_current_camera(shared_->view());
  }

  BridgeTask<std::vector<CameraGroupInfo>> get_camera_groups() const override {
    if (!connected()) co_return not_connected<std::vector<CameraGroupInfo>>(kRivletNotConnected);
    co_return iracing_camera_groups(shared_->view());
  }

  BridgeTask<void> replay_seek_frame(std::int32_t frame) override {
    if (!connected()) co_return not_connected<void>(kRivletNotConnected);
    log()->info("Seeking to replay frame {}", frame);
    auto sent = broadcaster_.send(BroadcastCommand::ReplaySetPlayPosition, 0, frame);
    if (!sent) co_return sent;
    // Lets get_replay_position show the requested frame without waiting for another snapshot.
    shared_->update([&](IRacingLiveState& s) { s.replay_frame = frame; });
    co_return BridgeResult<void>{};
  }

  BridgeTask<void> replay_set_speed(float speed) override {
    if (!connected()) co_return not_connected<void>(kRivletNotConnected);
    log()->info("Setting replay speed to {}", speed);
    const SpeedStep step = replay_speed_step(speed);
    auto sent =
        broadcaster_.send(BroadcastCommand::ReplaySetPlaySpeed, step.step, step.slow_motion);
    if (!sent) co_return sent;
    // The record keeps the speed as requested, not the step and slow-motion pair that was sent.
    // Any speed other than 0 counts as playing, so 0.5 and -2 both do, while 0 leaves the same
    // state as replay_pause.
    shared_->update([&](IRacingLiveState& s) {
      s.replay_speed = speed;
      s.replay_playing = speed != 0.0f;
    });
    co_return BridgeResult<void>{};
  }

  BridgeTask<void> replay_pause() override {
    if (!connected()) co_return not_connected<void>(kRivletNotConnected);
    log()->info("Sending replay PAUSE command");
    auto sent = broadcaster_.send(BroadcastCommand::ReplaySetPlaySpeed, 0, 0);
    if (!sent) co_return sent;
    shared_->update([](IRacingLiveState& s) {
      s.replay_playing = false;
      s.replay_speed = 0.0f;
    });
    co_return BridgeResult<void>{};
  }

  BridgeTask<void> replay_play() override {
    if (!connected()) co_return not_connected<void>(kRivletNotConnected);
    log()->info("Sending replay PLAY command");
    // Step 1 without slow motion is normal speed, recorded as 1.0; replay_pause sends step 0
    // through the same command. Playing therefore does not bring back a speed set before the
    // pause.
    auto sent = broadcaster_.send(BroadcastCommand::ReplaySetPlaySpeed, 1, 0);
    if (!sent) co_return sent;
    shared_->update([](IRacingLiveState& s) {
      s.replay_playing = true;
      s.replay_speed = 1.0f;
    });
    co_return BridgeResult<void>{};
  }

  BridgeTask<ReplayPositionInfo> get_replay_position() const override {
    if (!connected()) co_return not_connected<ReplayPositionInfo>(kRivletNotConnected);
    const IRacingLiveState s = shared_->view();
    co_return ReplayPositionInfo{s.replay_frame, s.replay_frame_end, s.session_time, s.replay_speed,
                                 s.replay_playing};
  }

 private:
  static std::shared_ptr<spdlog::logger> log() { return support::log::get(kAdapterLogTarget); }
  bool connected() const { return shared_->connected.load(); }

  BridgeResult<TelemetryFrame> build_frame() const {
    // Checked again although the callers have checked, because the updater can drop the connection
    // at any moment between the two.
    if (!connected()) return not_connected<TelemetryFrame>(kRivletNotConnected);
    return iracing_build_frame(shared_->view());
  }

  std::uint64_t now_ms() const {
    const auto now =
        options_.clock ? options_.clock->now() : support::time::real_system_clock().now();
    const auto ms = support::time::unix_millis(now);
    // A clock before 1970 gives a negative count, which the unsigned cast would turn into a huge
    // time.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }

  // The standings, waiting a few seconds for a first snapshot after connect.
  BridgeTask<Standings> standings() const {
    if (!connected()) co_return not_connected<Standings>(kRivletNotConnected);
    for (int attempt = 0;;) {
      if (shared_->view().sim_state) break;
      ++attempt;
      if (attempt >= kStandingsAttempts) {
        log()->info("standings() timed out waiting for sim_state");
        // A timeout is reported as empty standings, not as an error, so callers have to cope with
        // a list without drivers.
        co_return Standings{};
      }
      // Logs attempts 1, 4 and 7, so a wait does not fill the log.
      if (attempt % 3 == 1) {
        log()->trace("standings() waiting for sim_state, attempt {}/{}", attempt,
                     kStandingsAttempts);
      }
      co_await pause(options_.standings_wait);
    }
    // A fresh copy, so the snapshot has to be tested again: the updater may have cleared it since
    // the loop saw it.
    const IRacingLiveState view = shared_->view();
    if (!view.sim_state) {
      log()->warn("standings() sim_state is None");
      co_return Standings{};
    }
    co_return iracing_build_standings(view, now_ms());
  }

  asio::awaitable<void> wait_for_first_snapshot() {
    const auto deadline = std::chrono::steady_clock::now() + options_.first_snapshot_wait;
    // A connection lost during the wait ends it early, as no snapshot can follow. The steady clock
    // keeps the deadline right when the system time is changed.
    while (connected() && !shared_->view().sim_state &&
           std::chrono::steady_clock::now() < deadline) {
      co_await pause(std::chrono::milliseconds(5));
    }
  }

  // Blocks until the updater has left its loop, after which the flag is false and the snapshot is
  // gone. Does nothing harmful when no updater runs, so connect, disconnect and the destructor
  // call it unconditionally. It must not be called on the updater thread, which would be joining
  // itself.
  void stop_updater() {
    if (updater_.joinable()) {
      updater_.request_stop();
      updater_.join();
    }
    updater_ = std::jthread();
  }

  // Must stay declared before broadcaster_, whose initializer reads the messenger from it: members
  // are initialized in the order of declaration.
  IRacingAdapterOptions options_;
  std::shared_ptr<IRacingShared> shared_;
  mutable IRacingBroadcaster broadcaster_;
  // Has no lock of its own, so connect, disconnect and destruction must not overlap.
  std::jthread updater_;
};

}  // namespace

SharedIRacing make_iracing_adapter(IRacingAdapterOptions options) {
  return make_shared_adapter<IRacingAdapter>(std::move(options));
}

}  // namespace sim_bridge
