// A scriptable adapter for tests and benchmarks: every answer is set by the test, and calls are
// counted so a test can tell whether the bridge reached the adapter at all.
#pragma once

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim_bridge/provider/iracing_controls.hpp"
#include "sim_bridge/provider/sim_adapter.hpp"

namespace sim_bridge::testing {

// The adapter takes its script by value when built, so a test that edits its own script later
// changes nothing in a running adapter.
struct FakeScript {
  Simulator simulator = Simulator::LeMansUltimate;
  std::string name = "Fake";
  // connect: success sets connected; an error is returned unchanged.
  std::optional<BridgeError> connect_error;
  // Used by the data calls only while the adapter is not connected; with nullopt they answer even
  // then.
  std::optional<BridgeError> data_error = BridgeError::not_connected("Fake not connected");
  std::chrono::milliseconds data_delay{0};  // how long get_telemetry takes (timer, not a thread)
  std::size_t capacity = kNativeBroadcastCapacity;
};

// Leaves the other fields at their defaults, so connect succeeds and the data calls fail until it
// has.
inline FakeScript fake_script(Simulator sim, std::string name) {
  FakeScript script;
  script.simulator = sim;
  script.name = std::move(name);
  return script;
}

// Atomic because get_telemetry calls may overlap on several threads while the test reads the
// numbers.
struct FakeCounters {
  std::atomic<int> connect{0};
  std::atomic<int> disconnect{0};
  std::atomic<int> telemetry{0};
  std::atomic<int> driver{0};
  std::atomic<int> standings{0};
  std::atomic<int> configure{0};
  // Written by both get_driver and set_camera_target, so it holds the index of the later call, or
  // -1 before either has run.
  std::atomic<std::int32_t> last_car_idx{-1};
  std::atomic<int> concurrent{0};
  // The highest value concurrent has reached: above 1 only if two get_telemetry calls were in
  // progress at once.
  std::atomic<int> max_concurrent{0};
};

// Two rules decide failure. Data calls go by the script's data_error, while the iRacing controls
// look only at the connection. Both compare against connected_, which starts false.
class FakeAdapter : public IRacingControls {
 public:
  // The publisher reads script_.capacity, not the moved-from parameter, which works because
  // script_ is declared before publisher_ and so is initialized first.
  explicit FakeAdapter(FakeScript script)
      : script_(std::move(script)),
        counters_(std::make_shared<FakeCounters>()),
        publisher_(std::make_shared<TelemetryPublisher>(script_.capacity)) {}

  // Shared ownership: a test can keep the pointer and read the counts after the adapter is gone.
  std::shared_ptr<FakeCounters> counters() const { return counters_; }
  std::shared_ptr<TelemetryPublisher> publisher() const { return publisher_; }
  // Changes the state directly: no connect is counted and connect_error is not consulted.
  void set_connected(bool on) { connected_ = on; }

  Simulator simulator() const override { return script_.simulator; }
  Capabilities capabilities() const override {
    Capabilities caps;
    caps.simulator = script_.simulator;
    // The suffix differs from the plain name in connection_status, so a test can tell which of the
    // two calls a name came from.
    caps.adapterName = script_.name + " capabilities";
    return caps;
  }
  BridgeTask<void> connect() override {
    ++counters_->connect;
    // Returns before connected_ is touched, so a scripted failure leaves an already connected
    // adapter connected.
    if (script_.connect_error) co_return std::unexpected(*script_.connect_error);
    connected_ = true;
    co_return BridgeResult<void>{};
  }
  // The state is cleared before the error is returned, so a caller that drops the error still
  // finds the adapter disconnected.
  BridgeTask<void> disconnect() override {
    ++counters_->disconnect;
    connected_ = false;
    co_return std::unexpected(BridgeError::internal("disconnect errors are ignored"));
  }
  SimConnection connection_status() const override {
    SimConnection status;
    status.simulator = script_.simulator;
    status.connected = connected_;
    status.detected = connected_;
    status.adapter = script_.name;
    // Makes a value set through configure visible in the status as well as through get_config.
    if (!config_.empty()) status.warnings.push_back("config " + config_);
    return status;
  }
  bool is_connected() const override { return connected_; }

  // Counts itself in and out around the optional delay, so max_concurrent shows whether callers
  // were let in together. It is const and still counts, since the counters sit behind a pointer.
  BridgeTask<TelemetryFrame> get_telemetry() const override {
    ++counters_->telemetry;
    int now = ++counters_->concurrent;
    int seen = counters_->max_concurrent.load();
    // Raises the maximum without losing a higher value from another thread: a failed exchange
    // reloads seen. With now 2 and seen 1 it stores 2; if another call has meanwhile stored 3, the
    // loop ends and 3 stays.
    while (now > seen && !counters_->max_concurrent.compare_exchange_weak(seen, now)) {
    }
    // With no delay the coroutine does not suspend here, so calls on a single thread cannot
    // overlap; a test of concurrency needs a delay above zero.
    if (script_.data_delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, script_.data_delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    --counters_->concurrent;
    // Checked after the delay, so a connection change during the wait decides the answer.
    if (script_.data_error && !connected_) co_return std::unexpected(*script_.data_error);
    TelemetryFrame frame;
    frame.lap = 7;
    co_return frame;
  }
  BridgeTask<ExtendedTelemetry> get_extended_telemetry() const override {
    co_return fail_or(ExtendedTelemetry{});
  }
  BridgeTask<TelemetryReceiver> subscribe_telemetry() override {
    co_return publisher_->subscribe();
  }
  BridgeTask<void> unsubscribe_telemetry() override {
    publisher_->unsubscribe();
    co_return BridgeResult<void>{};
  }
  BridgeTask<SessionInfo> get_session() const override { co_return fail_or(SessionInfo{}); }
  BridgeTask<Standings> get_standings() const override {
    ++counters_->standings;
    Standings standings;
    standings.updatedAt = 42;
    co_return fail_or(std::move(standings));
  }
  BridgeTask<Driver> get_driver(std::int32_t car_idx) const override {
    ++counters_->driver;
    // Recorded before the outcome is known, so a test sees the requested index even when the call
    // fails.
    counters_->last_car_idx = car_idx;
    Driver driver;
    driver.carIdx = car_idx;
    co_return fail_or(std::move(driver));
  }
  BridgeTask<Driver> get_player() const override { co_return fail_or(Driver{}); }
  BridgeTask<SimExtras> get_extras() const override { co_return fail_or(SimExtras{}); }

  void configure(std::string_view key, std::string_view value) override {
    ++counters_->configure;
    // Other keys are counted but their values are dropped.
    if (key == "fake_key") config_ = std::string(value);
  }
  std::optional<std::string> get_config(std::string_view key) const override {
    // An empty value reads back the same as one that was never set.
    if (key == "fake_key" && !config_.empty()) return config_;
    return std::nullopt;
  }

  // iRacing controls: they answer like the real adapter while not connected.
  BridgeTask<void> set_camera_target(std::int32_t car_idx) override {
    counters_->last_car_idx = car_idx;
    co_return controls_or(BridgeResult<void>{});
  }
  BridgeTask<void> set_camera_group(std::int32_t) override {
    co_return controls_or(BridgeResult<void>{});
  }
  BridgeTask<CameraStateInfo> get_current_camera() const override {
    co_return controls_or(BridgeResult<CameraStateInfo>{CameraStateInfo{}});
  }
  BridgeTask<std::vector<CameraGroupInfo>> get_camera_groups() const override {
    co_return controls_or(BridgeResult<std::vector<CameraGroupInfo>>{});
  }
  BridgeTask<void> replay_seek_frame(std::int32_t) override {
    co_return controls_or(BridgeResult<void>{});
  }
  BridgeTask<void> replay_set_speed(float speed) override {
    // Kept even when the call itself reports not connected; get_replay_position returns it once
    // the adapter is connected.
    last_speed_ = speed;
    co_return controls_or(BridgeResult<void>{});
  }
  BridgeTask<void> replay_pause() override { co_return controls_or(BridgeResult<void>{}); }
  BridgeTask<void> replay_play() override { co_return controls_or(BridgeResult<void>{}); }
  BridgeTask<ReplayPositionInfo> get_replay_position() const override {
    ReplayPositionInfo position;
    position.speed = last_speed_;
    co_return controls_or(BridgeResult<ReplayPositionInfo>{position});
  }

 private:
  // Wraps a data answer: the scripted error applies only while disconnected, and any other
  // combination passes the value through.
  template <class T>
  BridgeResult<T> fail_or(T value) const {
    if (script_.data_error && !connected_) return std::unexpected(*script_.data_error);
    return value;
  }
  // Takes a whole BridgeResult rather than a plain value, so the same helper also serves the calls
  // that return void.
  template <class T>
  BridgeResult<T> controls_or(BridgeResult<T> value) const {
    if (!connected_) return std::unexpected(BridgeError::not_connected("Rivlet not connected"));
    return value;
  }

  FakeScript script_;
  std::shared_ptr<FakeCounters> counters_;
  std::shared_ptr<TelemetryPublisher> publisher_;
  std::atomic<bool> connected_{false};
  std::string config_;
  float last_speed_ = 1.0f;
};

}  // namespace sim_bridge::testing
