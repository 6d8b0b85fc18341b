// The recording task's waits: sleeps on one reused timer, and a wait for the frame broadcast that
// the broadcast's sender (or a shutdown) ends as soon as something happens, instead of polling.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>

namespace pacefold::detail {

class TaskWaits {
 public:
  explicit TaskWaits(const asio::any_io_executor& executor);
  TaskWaits(const TaskWaits&) = delete;
  TaskWaits& operator=(const TaskWaits&) = delete;

  // Safe to call from any thread, also after this object is gone: ends the current wait_signal
  // early, or the next one when none is waiting.
  std::function<void()> waker() const;
  // A waker for a producer that calls it far more often than the waiter needs to look (a frame
  // stream): it ends a wait at most once per `interval`, the first call after a quiet interval at
  // once. Calls in between only leave their items for the next look, which comes with the next
  // call at least `interval` after the last wake-up, or at the waiter's deadline.
  std::function<void()> paced_waker(std::chrono::nanoseconds interval) const;

  // Returns once the waker was called since the last return, or at the deadline (real steady
  // time). May return early for nothing; callers look again and wait again.
  asio::awaitable<void> wait_signal(std::chrono::steady_clock::time_point deadline);

  asio::awaitable<void> sleep(std::chrono::nanoseconds duration);

 private:
  struct Shared {
    explicit Shared(const asio::any_io_executor& ex) : signals(ex, 1) {}
    asio::experimental::concurrent_channel<void(std::error_code, bool)> signals;
    std::atomic<bool> deadline_pending{false};
    // Steady-clock time of the paced waker's last wake-up, in nanoseconds.
    std::atomic<std::int64_t> paced_at{std::numeric_limits<std::int64_t>::min() / 2};
  };
  std::shared_ptr<Shared> shared_;
  // The deadline timer stays armed across frames and is moved only when a wait needs an earlier
  // deadline than the one pending, so that flowing frames cost no timer work.
  asio::steady_timer deadline_;
  std::chrono::steady_clock::time_point armed_for_{};
  asio::steady_timer sleeper_;
};

}  // namespace pacefold::detail
