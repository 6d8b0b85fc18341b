// The asynchronous runtime shared by the shell and every plug-in: one event queue served by a
// pool of threads, with timers that follow an injectable clock so that tests of multi-second
// rules run in milliseconds. Coroutine helpers (Asio awaitables) are in shell/coro.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <support/time.hpp>

namespace shell {

namespace detail {
struct RuntimeAccess;
}

// Monotonic time as the runtime's timers see it.
class Clock : public support::time::SteadyClock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  time_point now() const override = 0;
  // True when timers must be driven by advance() rather than by real time.
  virtual bool is_manual() const = 0;
};

// The real monotonic clock.
class RealClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  bool is_manual() const override { return false; }
};

// A clock that moves only when told to. Every timer of the runtime whose deadline the clock
// reaches fires (on the runtime's threads) when advance() or set() is called.
class ManualClock final : public Clock {
 public:
  ManualClock();
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  time_point now() const override;
  bool is_manual() const override { return true; }
  void advance(duration by);
  void set(time_point to);
  // Number of timers currently waiting on this clock (lets tests wait until a task sleeps).
  std::size_t waiting() const;

  // Used by the runtime: calls wake() once the clock reaches deadline. wake must be cheap and
  // must not call back into the clock.
  using WaiterId = std::uint64_t;
  WaiterId wait_until(time_point deadline, std::function<void()> wake, const void* owner = nullptr);
  void cancel(WaiterId id);
  // Drops every waiter registered with `owner` (a runtime that stops).
  void cancel_owner(const void* owner);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct RuntimeOptions {
  // Worker threads; 0 picks the hardware concurrency (at least 2).
  std::size_t threads = 0;
  // Null means the real monotonic clock.
  std::shared_ptr<Clock> clock{};
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Stops the runtime if it still runs.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the worker threads; a second call does nothing.
  void start();
  // Stops: no new work is accepted, pending timers are cancelled, the workers are joined and
  // every queued or suspended task is destroyed without running further. Safe to call from a
  // worker thread (the calling worker is detached from the join and ends on its own).
  void stop();
  bool running() const;

  // Queues fn on the workers. Returns false (and drops fn) once the runtime has stopped.
  // An exception thrown by fn is caught and logged.
  bool spawn(std::function<void()> fn);
  // Runs fn on the workers once the clock has advanced by delay. Returns false once stopped.
  bool spawn_after(Clock::duration delay, std::function<void()> fn);

  Clock& clock() const;
  std::shared_ptr<Clock> clock_ptr() const;
  std::size_t thread_count() const;
  // True on one of this runtime's worker threads.
  bool on_worker_thread() const;

 private:
  friend struct detail::RuntimeAccess;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
