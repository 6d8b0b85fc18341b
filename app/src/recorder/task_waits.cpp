#include "task_waits.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace pacefold::detail {

TaskWaits::TaskWaits(const asio::any_io_executor& executor)
    : shared_(std::make_shared<Shared>(executor)), deadline_(executor), sleeper_(executor) {}

std::function<void()> TaskWaits::waker() const {
  return [weak = std::weak_ptr<Shared>(shared_)] {
    // A full channel already holds a wake-up the waiter has not taken.
    if (auto s = weak.lock()) (void)s->signals.try_send(std::error_code{}, true);
  };
}

std::function<void()> TaskWaits::paced_waker(std::chrono::nanoseconds interval) const {
  return [weak = std::weak_ptr<Shared>(shared_), interval = interval.count()] {
    auto s = weak.lock();
    if (!s) return;
    // Called on the producer's thread (a closing channel may call it from another): a load and a
    // store keep the pace, and a race between two callers costs one wake-up more or one less,
    // which the waiter's deadline covers.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    if (now - s->paced_at.load(std::memory_order_relaxed) < interval) return;
    s->paced_at.store(now, std::memory_order_relaxed);
    (void)s->signals.try_send(std::error_code{}, true);
  };
}

asio::awaitable<void> TaskWaits::wait_signal(std::chrono::steady_clock::time_point deadline) {
  if (std::chrono::steady_clock::now() >= deadline) co_return;
  if (!shared_->deadline_pending.load() || armed_for_ > deadline) {
    deadline_.expires_at(deadline);
    armed_for_ = deadline;
    shared_->deadline_pending.store(true);
    deadline_.async_wait([weak = std::weak_ptr<Shared>(shared_)](std::error_code ec) {
      auto s = weak.lock();
      if (!s || ec == asio::error::operation_aborted) return;
      s->deadline_pending.store(false);
      (void)s->signals.try_send(std::error_code{}, true);
    });
  }
  std::error_code ignored;
  co_await shared_->signals.async_receive(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> TaskWaits::sleep(std::chrono::nanoseconds duration) {
  sleeper_.expires_after(duration);
  std::error_code ignored;
  co_await sleeper_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace pacefold::detail
