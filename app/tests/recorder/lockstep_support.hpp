// Pieces of the recorder tests that step a kit game in lockstep with the recording: a count of the
// samples the recorder pushed, a receiver of the adapter's frames beside the recorder's, and a
// recording session that is stopped however its test leaves.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sim_bridge/provider/provider.hpp>
#include <string>
#include <test_kit/wait.hpp>

#include "pacefold/recorder/recorder.hpp"
#include "pacefold/recorder/recorder_services.hpp"
#include "recorder_test_support.hpp"

namespace rec_test {

// How many samples the recorder pushed, and a wait for more.
class PushCount {
 public:
  void pushed() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    moved_.notify_all();
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return moved_.wait_for(lock, limit, [&] { return count_ >= n; });
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // Waits until no sample has come for `quiet`: frames the game made meanwhile are all in.
  void wait_until_quiet(std::chrono::milliseconds quiet) {
    for (std::size_t seen = count(); wait_for(seen + 1, quiet);) seen = count();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable moved_;
  std::size_t count_ = 0;
};

// A receiver of the active adapter's frames of our own, beside the recorder's; none when no
// adapter is active or it streams no frames.
inline std::optional<sim_bridge::TelemetryReceiver> tap_stream(Runner& runner,
                                                               sim_bridge::SimBridgeState& bridge) {
  return runner.run<std::optional<sim_bridge::TelemetryReceiver>>(
      [&bridge]() -> asio::awaitable<std::optional<sim_bridge::TelemetryReceiver>> {
        auto provider = co_await bridge.provider.read();
        auto active = provider->active_adapter();
        if (!active) co_return std::nullopt;
        auto adapter = co_await active->write();
        auto rx = co_await adapter->subscribe_telemetry();
        if (!rx) co_return std::nullopt;
        co_return std::move(*rx);
      });
}

// One recording session on the runner's thread. A failed check that leaves the test's scope
// leaves no recording running on what the test owns: it is stopped and waited for first.
class RecordingRun {
 public:
  RecordingRun(Runner& runner, pacefold::RecorderContext ctx) : ctx_(std::move(ctx)) {
    if (!ctx_.stop) ctx_.stop = std::make_shared<pacefold::RecorderStop>();
    done_ = runner.spawn<std::expected<void, std::string>>(
        [this]() { return pacefold::record_session(ctx_, status_); });
  }
  RecordingRun(const RecordingRun&) = delete;
  RecordingRun& operator=(const RecordingRun&) = delete;
  ~RecordingRun() {
    ctx_.stop->request();
    if (done_.valid()) done_.wait_for(std::chrono::seconds(20));
  }

  // Whether the session has ended by itself, waiting at most `limit`.
  bool ended_within(std::chrono::milliseconds limit) const {
    return done_.wait_for(limit) == std::future_status::ready;
  }
  // Asks the session to stop: it ends without an error.
  void stop_and_expect_success() {
    ctx_.stop->request();
    ASSERT_EQ(done_.wait_for(test_kit::kPatience), std::future_status::ready);
    auto outcome = done_.get();
    ASSERT_TRUE(outcome) << outcome.error();
  }

 private:
  pacefold::RecorderContext ctx_;
  pacefold::RecorderState status_;
  std::future<std::expected<void, std::string>> done_;
};

}  // namespace rec_test
