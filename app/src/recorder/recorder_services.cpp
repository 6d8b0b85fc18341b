/*
 * Supplies what the recording loop leans on: a lock file that keeps two recorders out of one
 * folder, preferences held in memory, the stop handshake, a sync sink that discards its jobs, and
 * a timer sleep. In the handshake, request() sets a flag and wakes the recorder, begin_recording()
 * refuses once that flag is set, and wait_idle() blocks until end_recording() clears the recording
 * mark.
 */
#include "pacefold/recorder/recorder_services.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "recorder_log.hpp"

namespace pacefold {

// Tells whether recording may go on, and can be called again until it succeeds. A failure is
// logged once, and taking the lock rearms the log: three busy calls in a row log one error and
// return false each time.
bool RecorderInstanceLock::hold() {
  if (lock_) return true;
  auto taken = platform::FileLock::acquire(path_);
  if (taken) {
    lock_.emplace(std::move(*taken));
    reported_ = false;
    return true;
  }
  const bool busy = taken.error().kind == platform::ErrorKind::busy;
  if (!reported_) {
    reported_ = true;
    if (busy) {
      recorder_log::logger()->error(
          "Another Pacefold is recording into {}; this one does not record while it runs",
          path_.parent_path().string());
    } else {
      recorder_log::logger()->warn("Recorder lock unavailable, recording without it: {}",
                                   taken.error().text);
    }
  }
  // A lock file that cannot be made at all stops nothing: only another holder does.
  return !busy;
}

RecorderPreferences InMemoryPreferences::load() const {
  std::lock_guard lock(mutex_);
  return values_;
}

std::expected<void, std::string> InMemoryPreferences::disable_record_replays() {
  std::lock_guard lock(mutex_);
  // A configured failure returns before the change, so recordReplays keeps its old value, as with
  // a save that did not happen.
  if (!save_error_.empty()) return std::unexpected(save_error_);
  values_.recordReplays = false;
  return {};
}

void InMemoryPreferences::set(RecorderPreferences values) {
  std::lock_guard lock(mutex_);
  values_ = std::move(values);
}

void InMemoryPreferences::fail_saves(std::string text) {
  std::lock_guard lock(mutex_);
  save_error_ = std::move(text);
}

void RecorderStop::request() {
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    requested_ = true;
    waker = waker_;
  }
  // Called on a copy after the mutex is released, so a waker that calls requested() does not
  // deadlock.
  if (waker) waker();
}

bool RecorderStop::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

bool RecorderStop::wait_idle(std::chrono::nanoseconds limit) const {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return !recording_; });
}

bool RecorderStop::begin_recording() {
  std::lock_guard lock(mutex_);
  // The check and the mark share one lock: a stop request either is seen here or finds recording_
  // already set for wait_idle().
  if (requested_) return false;
  recording_ = true;
  return true;
}

void RecorderStop::end_recording() {
  {
    std::lock_guard lock(mutex_);
    recording_ = false;
  }
  idle_.notify_all();
}

void RecorderStop::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

asio::awaitable<void> DroppingSyncJobSink::enqueue(SyncJob) { co_return; }

asio::awaitable<void> real_sleep(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  std::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace pacefold
