// The recording task's waits: sleeps on one reused timer, and a wait for the frame broadcast that
// the broadcast's sender (or a shutdown) ends as soon as something happens, instead of polling.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <functional>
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

  // Returns once the waker was called since the last return, or at the deadline (real steady
  // time). May return early for nothing; callers look again and wait again.
  asio::awaitable<void> wait_signal(std::chrono::steady_clock::time_point deadline);

  asio::awaitable<void> sleep(std::chrono::nanoseconds duration);

 private:
  struct Shared {
    explicit Shared(const asio::any_io_executor& ex) : signals(ex, 1) {}
    asio::experimental::concurrent_channel<void(std::error_code, bool)> signals;
    std::atomic<bool> deadline_pending{false};
  };
  std::shared_ptr<Shared> shared_;
  // The deadline timer stays armed across frames and is moved only when a wait needs an earlier
  // deadline than the one pending, so that flowing frames cost no timer work.
  asio::steady_timer deadline_;
  std::chrono::steady_clock::time_point armed_for_{};
  asio::steady_timer sleeper_;
};

}  // namespace pacefold::detail
