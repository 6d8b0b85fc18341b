#include "sim_bridge/provider/locked.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <vector>

namespace sim_bridge {

LockLease& LockLease::operator=(LockLease&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::exchange(other.lock_, nullptr);
    writer_ = other.writer_;
  }
  return *this;
}

void LockLease::release() noexcept {
  if (auto lock = std::exchange(lock_, nullptr)) lock->release(writer_);
}

bool AsyncRwLock::try_take(bool writer) {
  if (writer_ || !queue_.empty()) return false;
  if (writer) {
    if (readers_ != 0) return false;
    writer_ = true;
  } else {
    ++readers_;
  }
  return true;
}

std::optional<LockLease> AsyncRwLock::try_read() {
  std::lock_guard guard(mutex_);
  if (!try_take(false)) return std::nullopt;
  return LockLease(shared_from_this(), false);
}

std::optional<LockLease> AsyncRwLock::try_write() {
  std::lock_guard guard(mutex_);
  if (!try_take(true)) return std::nullopt;
  return LockLease(shared_from_this(), true);
}

std::size_t AsyncRwLock::readers() const {
  std::lock_guard guard(mutex_);
  return readers_;
}

bool AsyncRwLock::has_writer() const {
  std::lock_guard guard(mutex_);
  return writer_;
}

std::size_t AsyncRwLock::waiting() const {
  std::lock_guard guard(mutex_);
  return queue_.size();
}

asio::awaitable<LockLease> AsyncRwLock::acquire(bool writer) {
  bool taken = false;
  {
    std::lock_guard guard(mutex_);
    taken = try_take(writer);
  }
  if (taken) co_return LockLease(shared_from_this(), writer);

  // `self` keeps the lock alive while this frame waits. The initiation is a named local that
  // holds only trivially destructible captures: g++ 12 can destroy non-trivial temporaries of a
  // co_await expression twice when the frame is destroyed while suspended there.
  auto self = shared_from_this();
  AsyncRwLock* lock = self.get();
  auto initiation = [lock, writer](auto handler) {
    // Resume the waiter on its own executor, never inline inside release(): the releasing
    // coroutine must not run the next holder's code on its stack.
    lock->enqueue(writer, [handler = std::move(handler)](LockLease lease) mutable {
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [handler = std::move(handler), lease = std::move(lease)]() mutable {
        std::move(handler)(std::move(lease));
      });
    });
  };
  LockLease lease = co_await asio::async_initiate<decltype(asio::use_awaitable), void(LockLease)>(
      initiation, asio::use_awaitable);
  co_return lease;
}

void AsyncRwLock::enqueue(bool writer, Grant grant) {
  std::unique_lock guard(mutex_);
  // The lock may have been released between the first try and this point.
  if (try_take(writer)) {
    guard.unlock();
    grant(LockLease(shared_from_this(), writer));
    return;
  }
  queue_.push_back(Waiter{writer, std::move(grant)});
}

void AsyncRwLock::release(bool writer) noexcept {
  std::vector<Waiter> granted;
  {
    std::lock_guard guard(mutex_);
    if (writer) {
      writer_ = false;
    } else if (readers_ > 0) {
      --readers_;
    }
    while (!queue_.empty()) {
      Waiter& next = queue_.front();
      if (next.writer) {
        if (writer_ || readers_ != 0) break;
        writer_ = true;
        granted.push_back(std::move(next));
        queue_.pop_front();
        break;
      }
      if (writer_) break;
      ++readers_;
      granted.push_back(std::move(next));
      queue_.pop_front();
    }
  }
  // A lease handed to a waiter that never resumes (its executor stopped) releases on destruction,
  // so the lock cannot be lost at shutdown.
  for (Waiter& waiter : granted) {
    waiter.grant(LockLease(shared_from_this(), waiter.writer));
  }
}

}  // namespace sim_bridge
