/*
 * Runs tasks on a pool of worker threads around one io_context, at once or after a delay, and
 * provides a clock that moves only when told to. Work enters through a shared gate, which
 * callbacks may hold longer than the runtime lives, so posting after stop() returns false instead
 * of touching a destroyed io_context. start() takes effect once, and stop() is final: a later
 * start() does nothing. With the manual clock, delayed tasks wait as clock entries and are posted
 * to the workers when time reaches them.
 */
#include "shell/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <support/log.hpp>
#include <thread>
#include <vector>

#include "runtime_gate.hpp"

namespace shell {

// ---------------------------------------------------------------------------------------------
// ManualClock

struct ManualClock::State {
  mutable std::mutex m;
  time_point now{};
  // Ids start at 1 because 0 means "nothing registered": wait_until() returns it after waking at
  // once, and cancel() ignores it.
  WaiterId next_id = 1;
  struct Waiter {
    WaiterId id;
    const void* owner;
    std::function<void()> wake;
  };
  // Sorted by deadline, so the due waiters are always a prefix; equal deadlines keep their order
  // of registration.
  std::multimap<time_point, Waiter> waiters;
};

ManualClock::ManualClock() : state_(std::make_unique<State>()) {}
ManualClock::~ManualClock() = default;

ManualClock::time_point ManualClock::now() const {
  std::lock_guard lock(state_->m);
  return state_->now;
}

void ManualClock::advance(duration by) { set(now() + by); }

// Time does not run backwards: an earlier value leaves the clock as it is. With waiters at 5, 5
// and 8, set(7) wakes the first two in order and keeps the third.
void ManualClock::set(time_point to) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(state_->m);
    if (to > state_->now) state_->now = to;
    auto end = state_->waiters.upper_bound(state_->now);
    for (auto it = state_->waiters.begin(); it != end; ++it) {
      due.push_back(std::move(it->second.wake));
    }
    state_->waiters.erase(state_->waiters.begin(), end);
  }
  // Outside the lock: a woken task may register its next wait at once.
  for (auto& wake : due) wake();
}

std::size_t ManualClock::waiting() const {
  std::lock_guard lock(state_->m);
  return state_->waiters.size();
}

ManualClock::WaiterId ManualClock::wait_until(time_point deadline, std::function<void()> wake,
                                              const void* owner) {
  std::unique_lock lock(state_->m);
  if (deadline <= state_->now) {
    // The callback runs on the calling thread and may use the clock again, which would deadlock
    // with the mutex held.
    lock.unlock();
    wake();
    return 0;
  }
  WaiterId id = state_->next_id++;
  state_->waiters.emplace(deadline, State::Waiter{id, owner, std::move(wake)});
  return id;
}

void ManualClock::cancel(WaiterId id) {
  if (id == 0) return;
  std::function<void()> dropped;  // destroyed after the lock is released
  std::lock_guard lock(state_->m);
  for (auto it = state_->waiters.begin(); it != state_->waiters.end(); ++it) {
    if (it->second.id == id) {
      dropped = std::move(it->second.wake);
      state_->waiters.erase(it);
      break;
    }
  }
}

void ManualClock::cancel_owner(const void* owner) {
  // Declared before the lock so that it is destroyed after it: whatever the callbacks captured may
  // call into the clock while being destroyed.
  std::vector<std::function<void()>> dropped;
  std::lock_guard lock(state_->m);
  for (auto it = state_->waiters.begin(); it != state_->waiters.end();) {
    if (it->second.owner == owner) {
      dropped.push_back(std::move(it->second.wake));
      it = state_->waiters.erase(it);
    } else {
      ++it;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Runtime

namespace {
// Set by each worker for as long as it serves, which is how on_worker_thread() tells one runtime's
// threads from another's.
thread_local const void* current_runtime = nullptr;

void log_failure(std::exception_ptr error) {
  auto log = support::log::get("shell::runtime");
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log->error("task failed: {}", e.what());
  } catch (...) {
    log->error("task failed with an unknown exception");
  }
}
}  // namespace

struct Runtime::Impl {
  std::shared_ptr<Clock> clock;
  std::size_t thread_count = 2;
  // Shared, not owned outright: delayed wake-ups keep the gate alive after the runtime is gone.
  std::shared_ptr<detail::RuntimeGate> gate = std::make_shared<detail::RuntimeGate>();
  std::unique_ptr<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  std::mutex lifecycle;  // start/stop
  bool started = false;
  bool stopped = false;
  int joining = 0;  // stop() calls still joining workers
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->clock = options.clock ? options.clock : std::make_shared<RealClock>();
  std::size_t n = options.threads;
  // Zero threads means "choose": the hardware count, but at least two, also when that count is
  // unknown and reported as 0.
  if (n == 0) n = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  impl_->thread_count = n;
  impl_->io = std::make_unique<asio::io_context>(static_cast<int>(n));
}

Runtime::~Runtime() {
  stop();
  // Threads remain after stop() only if it ran on one of them. They are detached because
  // destroying a joinable std::thread ends the process.
  if (!impl_->threads.empty()) {
    // Destroyed by one of its own tasks: that thread must keep the io_context it runs in.
    for (auto& t : impl_->threads) t.detach();
    (void)impl_->io.release();
    support::log::get("shell::runtime")->error("runtime destroyed from one of its own tasks");
  }
}

void Runtime::start() {
  std::lock_guard lock(impl_->lifecycle);
  if (impl_->started || impl_->stopped) return;
  impl_->started = true;
  // Without this guard run() would return as soon as the queue is empty and the workers would
  // exit.
  impl_->guard.emplace(impl_->io->get_executor());
  {
    std::unique_lock gate(impl_->gate->m);
    impl_->gate->io = impl_->io.get();
    impl_->gate->accepting = true;
  }
  for (std::size_t i = 0; i < impl_->thread_count; ++i) {
    impl_->threads.emplace_back([this, io = impl_->io.get()] {
      current_runtime = this;
      // After an exception run() may simply be called again; a normal return means the io_context
      // was stopped, and the loop ends.
      for (;;) {
        try {
          io->run();
          break;
        } catch (...) {
          // A handler that threw past its own guard: log and keep serving.
          log_failure(std::current_exception());
        }
      }
      current_runtime = nullptr;
    });
  }
}

void Runtime::stop() {
  std::vector<std::thread> to_join;
  {
    std::lock_guard lock(impl_->lifecycle);
    if (!impl_->stopped) {
      // Set even if start() was never called, which keeps a later start() from bringing the
      // runtime up.
      impl_->stopped = true;
      {
        // Posts hold this mutex shared, so taking it exclusively waits for those in progress. From
        // here on none can reach the io_context.
        std::unique_lock gate(impl_->gate->m);
        impl_->gate->accepting = false;
        impl_->gate->io = nullptr;
      }
      if (auto* manual = dynamic_cast<ManualClock*>(impl_->clock.get())) {
        manual->cancel_owner(this);
      }
      impl_->guard.reset();
      impl_->io->stop();
    }
    // A worker cannot join itself: stopping from inside a task leaves that worker to a later
    // stop() (the destructor at the latest), and the io_context with it.
    auto me = std::this_thread::get_id();
    std::vector<std::thread> keep;
    for (auto& t : impl_->threads) {
      (t.get_id() == me ? keep : to_join).push_back(std::move(t));
    }
    impl_->threads = std::move(keep);
    // Suppose two threads call stop(): the first takes the workers and the second finds the list
    // empty. This count tells the second that joins are still under way, so whichever finishes
    // last destroys the io_context.
    ++impl_->joining;
  }
  // Joined without the lifecycle lock, since a task still finishing may call stop() itself and
  // needs that lock.
  for (auto& t : to_join) t.join();
  std::unique_ptr<asio::io_context> io;
  {
    std::lock_guard lock(impl_->lifecycle);
    --impl_->joining;
    // Destroying the io_context destroys every queued handler and suspended coroutine; only
    // once no worker can still be inside it.
    if (impl_->threads.empty() && impl_->joining == 0) io = std::move(impl_->io);
  }
  // Done outside the lock as well, because destroying queued handlers runs the destructors of
  // whatever they captured.
  io.reset();
}

bool Runtime::running() const { return impl_->gate->open(); }

// False means the task was not taken and will not run. An exception from an accepted task is
// logged, so it does not reach the worker loop.
bool Runtime::spawn(std::function<void()> fn) {
  return impl_->gate->post([fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      log_failure(std::current_exception());
    }
  });
}

bool Runtime::spawn_after(Clock::duration delay, std::function<void()> fn) {
  auto gate = impl_->gate;
  if (!gate->open()) return false;
  auto task = [fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      log_failure(std::current_exception());
    }
  };
  if (auto* manual = dynamic_cast<ManualClock*>(impl_->clock.get())) {
    // The wake-up only posts, so the task runs on a worker and not on the thread that advances the
    // clock. `this` serves purely as the key by which stop() cancels these entries.
    manual->wait_until(
        manual->now() + delay, [gate, task] { gate->post(task); }, this);
    return true;
  }
  // Held until the timer is set up, so stop() cannot take the io_context away in between.
  std::shared_lock lock(gate->m);
  if (!gate->accepting || gate->io == nullptr) return false;
  auto timer = std::make_shared<asio::steady_timer>(*gate->io, delay);
  // The handler's own copy of the pointer keeps the timer alive until it fires. A cancelled wait
  // reports an error, and the task is then skipped.
  timer->async_wait([timer, task](const std::error_code& ec) {
    if (!ec) task();
  });
  return true;
}

Clock& Runtime::clock() const { return *impl_->clock; }
std::shared_ptr<Clock> Runtime::clock_ptr() const { return impl_->clock; }
std::size_t Runtime::thread_count() const { return impl_->thread_count; }
bool Runtime::on_worker_thread() const { return current_runtime == this; }

std::shared_ptr<detail::RuntimeGate> detail::RuntimeAccess::gate(Runtime& runtime) {
  return runtime.impl_->gate;
}

}  // namespace shell
