// An asynchronous reader-writer lock and the reference-counted handle that pairs it with one
// object. Coroutines waiting for the lock are suspended, never a thread, so a holder may keep it
// across a long co_await (an adapter's connect) without stalling the runtime.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace sim_bridge {

class AsyncRwLock;

// Proof of holding an AsyncRwLock in one mode; releases it on destruction. Move-only.
class LockLease {
 public:
  LockLease() = default;
  LockLease(LockLease&& other) noexcept
      : lock_(std::exchange(other.lock_, nullptr)), writer_(other.writer_) {}
  LockLease& operator=(LockLease&& other) noexcept;
  LockLease(const LockLease&) = delete;
  LockLease& operator=(const LockLease&) = delete;
  ~LockLease() { release(); }

  bool held() const { return lock_ != nullptr; }
  bool is_writer() const { return writer_; }
  void release() noexcept;

 private:
  friend class AsyncRwLock;
  LockLease(std::shared_ptr<AsyncRwLock> lock, bool writer)
      : lock_(std::move(lock)), writer_(writer) {}

  std::shared_ptr<AsyncRwLock> lock_;
  bool writer_ = false;
};

// Many readers or one writer. Waiters are served first come, first served: once a writer waits,
// later readers queue behind it, so a stream of readers cannot starve a writer. Always owned by a
// shared_ptr (leases keep it alive).
class AsyncRwLock : public std::enable_shared_from_this<AsyncRwLock> {
 public:
  static std::shared_ptr<AsyncRwLock> create() {
    return std::shared_ptr<AsyncRwLock>(new AsyncRwLock);
  }

  asio::awaitable<LockLease> read() { return acquire(false); }
  asio::awaitable<LockLease> write() { return acquire(true); }

  // Without waiting; empty when the lock is not free for that mode right now (or others queue).
  std::optional<LockLease> try_read();
  std::optional<LockLease> try_write();

  // Diagnostics for tests: current holders and queued waiters.
  std::size_t readers() const;
  bool has_writer() const;
  std::size_t waiting() const;

 private:
  friend class LockLease;
  using Grant = std::move_only_function<void(LockLease)>;
  struct Waiter {
    bool writer;
    Grant grant;
  };

  AsyncRwLock() = default;
  asio::awaitable<LockLease> acquire(bool writer);
  bool try_take(bool writer);  // with mutex_ held
  void enqueue(bool writer, Grant grant);
  void release(bool writer) noexcept;

  mutable std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> queue_;
};

template <class T>
class Locked;

// Shared access to the object of a Locked<T> for as long as the guard lives.
template <class T>
class ReadGuard {
 public:
  ReadGuard() = default;  // empty; only for containers that need a default value
  const T& operator*() const { return *object_; }
  const T* operator->() const { return object_.get(); }
  const T* get() const { return object_.get(); }

 private:
  template <class U>
  friend class Locked;
  ReadGuard(LockLease lease, std::shared_ptr<T> object)
      : lease_(std::move(lease)), object_(std::move(object)) {}
  LockLease lease_;
  std::shared_ptr<T> object_;
};

// Exclusive access to the object of a Locked<T> for as long as the guard lives.
template <class T>
class WriteGuard {
 public:
  WriteGuard() = default;  // empty; only for containers that need a default value
  T& operator*() const { return *object_; }
  T* operator->() const { return object_.get(); }
  T* get() const { return object_.get(); }

 private:
  template <class U>
  friend class Locked;
  WriteGuard(LockLease lease, std::shared_ptr<T> object)
      : lease_(std::move(lease)), object_(std::move(object)) {}
  LockLease lease_;
  std::shared_ptr<T> object_;
};

// A reference-counted handle to one object behind one AsyncRwLock. Copies share the lock and the
// object; a Locked<Derived> converts to Locked<Base> that still shares the same lock, so a typed
// handle and a contract handle of one adapter serialise against each other.
template <class T>
class Locked {
 public:
  Locked() = default;

  template <class... Args>
  static Locked make(Args&&... args) {
    return Locked(AsyncRwLock::create(), std::make_shared<T>(std::forward<Args>(args)...));
  }
  static Locked adopt(std::unique_ptr<T> object) {
    return Locked(AsyncRwLock::create(), std::shared_ptr<T>(std::move(object)));
  }

  template <class U>
  requires std::is_convertible_v<U*, T*> Locked(
      const Locked<U>& other)  // NOLINT: implicit upcast is the point
      : lock_(other.lock_), object_(other.object_) {}

  explicit operator bool() const { return object_ != nullptr; }

  // The handle must be non-empty. The coroutines copy what they need before suspending, so the
  // handle itself may be a temporary of the co_await expression.
  asio::awaitable<ReadGuard<T>> read() const {
    auto lock = lock_;
    auto object = object_;
    LockLease lease = co_await lock->read();
    co_return ReadGuard<T>(std::move(lease), std::move(object));
  }
  asio::awaitable<WriteGuard<T>> write() const {
    auto lock = lock_;
    auto object = object_;
    LockLease lease = co_await lock->write();
    co_return WriteGuard<T>(std::move(lease), std::move(object));
  }
  std::optional<ReadGuard<T>> try_read() const {
    auto lease = lock_->try_read();
    if (!lease) return std::nullopt;
    return ReadGuard<T>(std::move(*lease), object_);
  }
  std::optional<WriteGuard<T>> try_write() const {
    auto lease = lock_->try_write();
    if (!lease) return std::nullopt;
    return WriteGuard<T>(std::move(*lease), object_);
  }

  // True when both handles share one lock (and so one object).
  template <class U>
  bool same_as(const Locked<U>& other) const {
    return lock_ != nullptr && lock_ == other.lock_;
  }

  const AsyncRwLock& lock() const { return *lock_; }

 private:
  template <class U>
  friend class Locked;
  Locked(std::shared_ptr<AsyncRwLock> lock, std::shared_ptr<T> object)
      : lock_(std::move(lock)), object_(std::move(object)) {}

  std::shared_ptr<AsyncRwLock> lock_;
  std::shared_ptr<T> object_;
};

}  // namespace sim_bridge
