// Locks that remember a holder that failed while holding them, and a fixed-capacity broadcast
// channel whose slow receivers learn how much they missed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace support {

// A lock whose previous holder left by an exception. The data may be inconsistent.
struct PoisonError {
  std::string detail = "poisoned lock: another task failed inside";
  // "Lock poisoned: " + detail
  std::string text() const { return "Lock poisoned: " + detail; }
};

// Mutex<T>: the data is reachable only through a guard. A guard released while an exception
// unwinds the stack marks the mutex poisoned; later lock() calls report PoisonError until
// clear_poison().
template <class T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)),
          lock_(std::move(o.lock_)),
          unwinding_(o.unwinding_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > unwinding_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }
    T& operator*() const { return owner_->data_; }
    T* operator->() const { return &owner_->data_; }
    T& get() const { return owner_->data_; }

   private:
    friend class Mutex;
    explicit Guard(Mutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), unwinding_(std::uncaught_exceptions()) {}
    Mutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
  };

  Mutex() requires std::default_initializable<T>
  = default;
  template <class... A>
  explicit Mutex(std::in_place_t, A&&... a) : data_(std::forward<A>(a)...) {}
  explicit Mutex(T v) : data_(std::move(v)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  std::expected<Guard, PoisonError> lock() {
    Guard g(this, std::unique_lock<std::mutex>(m_));
    if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(PoisonError{});
    return g;
  }
  // Locks even when poisoned (to inspect or repair the data).
  Guard lock_ignoring_poison() { return Guard(this, std::unique_lock<std::mutex>(m_)); }
  // Empty when another holder has it; PoisonError when poisoned.
  std::optional<std::expected<Guard, PoisonError>> try_lock() {
    std::unique_lock<std::mutex> l(m_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    Guard g(this, std::move(l));
    if (poisoned_.load(std::memory_order_acquire)) {
      return std::expected<Guard, PoisonError>(std::unexpect, PoisonError{});
    }
    return std::expected<Guard, PoisonError>(std::move(g));
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void clear_poison() { poisoned_.store(false, std::memory_order_release); }

 private:
  std::mutex m_;
  std::atomic<bool> poisoned_{false};
  T data_{};
};

// RwLock<T>: many readers or one writer. Only a writer released during unwinding poisons it;
// both read() and write() report the poison afterwards.
template <class T>
class RwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&&) noexcept = default;
    const T& operator*() const { return *data_; }
    const T* operator->() const { return data_; }
    const T& get() const { return *data_; }

   private:
    friend class RwLock;
    ReadGuard(const T* data, std::shared_lock<std::shared_mutex> l)
        : data_(data), lock_(std::move(l)) {}
    const T* data_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)),
          lock_(std::move(o.lock_)),
          unwinding_(o.unwinding_) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    WriteGuard(const WriteGuard&) = delete;
    ~WriteGuard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > unwinding_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }
    T& operator*() const { return owner_->data_; }
    T* operator->() const { return &owner_->data_; }
    T& get() const { return owner_->data_; }

   private:
    friend class RwLock;
    WriteGuard(RwLock* owner, std::unique_lock<std::shared_mutex> l)
        : owner_(owner), lock_(std::move(l)), unwinding_(std::uncaught_exceptions()) {}
    RwLock* owner_;
    std::unique_lock<std::shared_mutex> lock_;
    int unwinding_;
  };

  RwLock() requires std::default_initializable<T>
  = default;
  template <class... A>
  explicit RwLock(std::in_place_t, A&&... a) : data_(std::forward<A>(a)...) {}
  explicit RwLock(T v) : data_(std::move(v)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  std::expected<ReadGuard, PoisonError> read() {
    ReadGuard g(&data_, std::shared_lock<std::shared_mutex>(m_));
    if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(PoisonError{});
    return g;
  }
  std::expected<WriteGuard, PoisonError> write() {
    WriteGuard g(this, std::unique_lock<std::shared_mutex>(m_));
    if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(PoisonError{});
    return g;
  }
  WriteGuard write_ignoring_poison() {
    return WriteGuard(this, std::unique_lock<std::shared_mutex>(m_));
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void clear_poison() { poisoned_.store(false, std::memory_order_release); }

 private:
  std::shared_mutex m_;
  std::atomic<bool> poisoned_{false};
  T data_{};
};

// ---------------------------------------------------------------------------------------------
// Broadcast channel
// ---------------------------------------------------------------------------------------------

// Why recv gave no item.
struct RecvError {
  enum class Kind : std::uint8_t {
    Lagged,  // the receiver fell behind; `missed` items are gone, the next recv gives the oldest
             // held
    Closed,  // every sender is gone (or close() was called) and nothing is left to read
    Empty,   // try_recv only: nothing new yet
    Timeout  // recv_for only: nothing arrived in time
  };
  Kind kind;
  std::uint64_t missed = 0;
  bool operator==(const RecvError&) const = default;
};

template <class T>
class BroadcastReceiver;

namespace detail {
template <class T>
struct BroadcastShared {
  explicit BroadcastShared(std::size_t cap) : capacity(cap == 0 ? 1 : cap), slots(capacity) {}
  std::mutex m;
  std::condition_variable cv;
  std::size_t capacity;
  std::vector<std::optional<T>> slots;  // slot of position p is p % capacity
  std::uint64_t tail = 0;               // position of the next item to be sent
  std::size_t senders = 0;
  std::size_t receivers = 0;
  bool closed = false;
  // Callbacks of receivers that wait without blocking a thread (event loops).
  std::vector<std::pair<const void*, std::shared_ptr<std::function<void()>>>> wakers;

  // Caller holds no lock.
  void wake() {
    std::vector<std::shared_ptr<std::function<void()>>> ws;
    {
      std::lock_guard l(m);
      if (wakers.empty()) return;
      for (const auto& w : wakers) ws.push_back(w.second);
    }
    for (const auto& w : ws) (*w)();
  }
};
}  // namespace detail

// The sending side of a broadcast channel of fixed capacity. Copies are further senders of the
// same channel; when the last one is destroyed (or close() is called) receivers see Closed once
// they have read what is still held. send() never blocks: the oldest item is overwritten.
template <class T>
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity)
      : s_(std::make_shared<detail::BroadcastShared<T>>(capacity)) {
    s_->senders = 1;
  }
  Broadcast(const Broadcast& o) : s_(o.s_) {
    std::lock_guard l(s_->m);
    ++s_->senders;
  }
  Broadcast(Broadcast&& o) noexcept = default;
  Broadcast& operator=(Broadcast o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Broadcast() { release(); }

  // The number of receivers that will see the item; 0 means nobody listens and the item is dropped.
  std::size_t send(T item) {
    std::size_t n;
    {
      std::lock_guard l(s_->m);
      if (s_->closed || s_->receivers == 0) return 0;
      s_->slots[s_->tail % s_->capacity] = std::move(item);
      ++s_->tail;
      n = s_->receivers;
    }
    s_->cv.notify_all();
    s_->wake();
    return n;
  }

  // A new receiver that sees items sent from now on.
  BroadcastReceiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard l(s_->m);
    return s_->receivers;
  }
  std::size_t capacity() const { return s_->capacity; }

  // Closes the channel for every sender; receivers drain what is held, then see Closed.
  void close() {
    {
      std::lock_guard l(s_->m);
      s_->closed = true;
    }
    s_->cv.notify_all();
    s_->wake();
  }

 private:
  void release() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard l(s_->m);
      last = --s_->senders == 0;
      if (last) s_->closed = true;
    }
    if (last) {
      s_->cv.notify_all();
      s_->wake();
    }
    s_.reset();
  }
  std::shared_ptr<detail::BroadcastShared<T>> s_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {
    rekey(&o);
  }
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
      next_ = o.next_;
      rekey(&o);
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // A further receiver of the same channel that starts with items sent from now on.
  BroadcastReceiver resubscribe() const {
    std::lock_guard l(s_->m);
    ++s_->receivers;
    return BroadcastReceiver(s_, s_->tail);
  }

  std::expected<T, RecvError> try_recv() {
    std::lock_guard l(s_->m);
    return take(RecvError::Kind::Empty);
  }

  std::expected<T, RecvError> recv() {
    std::unique_lock l(s_->m);
    s_->cv.wait(l, [&] { return next_ < s_->tail || s_->closed; });
    return take(RecvError::Kind::Closed);
  }

  template <class Rep, class Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock l(s_->m);
    s_->cv.wait_for(l, timeout, [&] { return next_ < s_->tail || s_->closed; });
    return take(RecvError::Kind::Timeout);
  }

  // Called (on the sending thread, with no lock held) after every send and when the channel
  // closes, so that an event loop can schedule a try_recv() instead of blocking a thread in
  // recv(). Replaces an earlier waker; an empty function removes it.
  void set_waker(std::function<void()> waker) {
    std::lock_guard l(s_->m);
    std::erase_if(s_->wakers, [&](const auto& w) { return w.first == this; });
    if (waker)
      s_->wakers.emplace_back(this, std::make_shared<std::function<void()>>(std::move(waker)));
  }

  // Items sent but not yet received by this receiver (at most the capacity).
  std::size_t len() const {
    std::lock_guard l(s_->m);
    auto pending = s_->tail - next_;
    return pending > s_->capacity ? s_->capacity : static_cast<std::size_t>(pending);
  }

 private:
  friend class Broadcast<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastShared<T>> s, std::uint64_t next)
      : s_(std::move(s)), next_(next) {}

  // A waker set on a receiver follows it when it is moved.
  void rekey(const BroadcastReceiver* from) {
    if (!s_) return;
    std::lock_guard l(s_->m);
    for (auto& w : s_->wakers) {
      if (w.first == from) w.first = this;
    }
  }

  // Caller holds the lock. `none` is the answer when nothing is available and the channel is open.
  std::expected<T, RecvError> take(RecvError::Kind none) {
    auto& s = *s_;
    if (next_ < s.tail) {
      std::uint64_t oldest = s.tail > s.capacity ? s.tail - s.capacity : 0;
      if (next_ < oldest) {
        std::uint64_t missed = oldest - next_;
        next_ = oldest;
        return std::unexpected(RecvError{RecvError::Kind::Lagged, missed});
      }
      T item = *s.slots[next_ % s.capacity];
      ++next_;
      return item;
    }
    if (s.closed) return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
    return std::unexpected(RecvError{none, 0});
  }
  void release() {
    if (!s_) return;
    std::lock_guard l(s_->m);
    --s_->receivers;
    std::erase_if(s_->wakers, [&](const auto& w) { return w.first == this; });
  }

  std::shared_ptr<detail::BroadcastShared<T>> s_;
  std::uint64_t next_ = 0;
};

template <class T>
BroadcastReceiver<T> Broadcast<T>::subscribe() const {
  std::lock_guard l(s_->m);
  ++s_->receivers;
  return BroadcastReceiver<T>(s_, s_->tail);
}

}  // namespace support
