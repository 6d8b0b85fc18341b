/*
 * Stands in for a windowing engine without a display: windows are entries in a map, and delivered
 * events are recorded for later inspection. Tasks given to post() wait in a queue that run()
 * drains on its own thread until quit(). One mutex guards the queue, the windows, the host pointer
 * and the record. It is not recursive, so the host and the queued tasks are called only after it
 * is released. Page calls go to the attached host on the caller's thread, whereas user_close()
 * hands over to the loop thread.
 */
#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <support/log.hpp>
#include <thread>

#include "shell/headless.hpp"

namespace shell {

struct HeadlessEngine::Impl {
  mutable std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  EngineHost* host = nullptr;
  bool running = false;
  // Once set it stays set: later posts are refused, and a later run() returns without running a
  // task.
  bool quit = false;
  std::thread::id loop_thread;
  struct WindowState {
    WindowConfig config;
    bool visible = true;
    bool minimized = false;
    bool focused = false;
  };
  std::map<std::string, WindowState, std::less<>> windows;
  // The most recent deliveries only: a headless process may run for weeks, and every log line
  // is an "app-log" event.
  std::deque<DeliveredEvent> delivered;
  // Sum of event name and payload sizes over `delivered`, without the window labels. It has to
  // change together with the deque, or trimming would work from a wrong total.
  std::size_t delivered_bytes = 0;

  // The caller must hold `m`. The pointer stays valid while other windows are added or removed,
  // because map nodes do not move, but not after this window is erased.
  std::expected<WindowState*, std::string> find(std::string_view label) {
    auto found = windows.find(label);
    if (found == windows.end()) return std::unexpected(fmt::format("window `{}` not found", label));
    return &found->second;
  }
};

HeadlessEngine::HeadlessEngine() : impl_(std::make_unique<Impl>()) {}
HeadlessEngine::~HeadlessEngine() = default;

// The host is held as a plain pointer and not owned; passing null detaches it.
void HeadlessEngine::attach(EngineHost* host) {
  std::lock_guard lock(impl_->m);
  impl_->host = host;
}

void HeadlessEngine::run() {
  std::unique_lock lock(impl_->m);
  impl_->running = true;
  impl_->loop_thread = std::this_thread::get_id();
  while (!impl_->quit) {
    // The predicate also covers tasks posted before run() started, whose notification nobody was
    // waiting for.
    impl_->cv.wait(lock, [&] { return impl_->quit || !impl_->queue.empty(); });
    // Quitting wins over tasks still in the queue; those are dropped below, not run.
    if (impl_->quit) break;
    auto fn = std::move(impl_->queue.front());
    impl_->queue.pop_front();
    // The task runs unlocked, so it may call post(), quit() or the window methods without
    // deadlock.
    lock.unlock();
    try {
      fn();
    } catch (const std::exception& e) {
      support::log::get("shell::headless")->error("loop task failed: {}", e.what());
    } catch (...) {
      support::log::get("shell::headless")->error("loop task failed");
    }
    fn = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
  impl_->running = false;
  impl_->loop_thread = {};
  // Moved out so that the dropped tasks are destroyed after the unlock; destructors of their
  // captures may then call back into the engine.
  auto dropped = std::move(impl_->queue);
  impl_->queue.clear();
  lock.unlock();
}

void HeadlessEngine::quit() {
  std::lock_guard lock(impl_->m);
  impl_->quit = true;
  impl_->cv.notify_all();
}

// False means the task was refused and will not run. True means only that it was queued, since a
// quit() before its turn still drops it.
bool HeadlessEngine::post(std::function<void()> fn) {
  std::lock_guard lock(impl_->m);
  if (impl_->quit) return false;
  impl_->queue.push_back(std::move(fn));
  impl_->cv.notify_one();
  return true;
}

// Takes the mutex itself, so it must not be called with the mutex held.
bool HeadlessEngine::on_loop_thread() const {
  std::lock_guard lock(impl_->m);
  // Without a running loop the caller's thread stands in for it, so that tests can drive
  // windows without running the loop.
  return !impl_->running || impl_->loop_thread == std::this_thread::get_id();
}

std::expected<void, std::string> HeadlessEngine::create_window(const WindowConfig& config) {
  std::lock_guard lock(impl_->m);
  if (impl_->windows.contains(config.label)) {
    return std::unexpected(fmt::format("a window with label `{}` already exists", config.label));
  }
  // Visibility starts from the config; a new window is neither minimized nor focused.
  impl_->windows.emplace(config.label, Impl::WindowState{config, config.visible, false, false});
  return {};
}

std::expected<void, std::string> HeadlessEngine::destroy_window(std::string_view label) {
  EngineHost* host = nullptr;
  {
    std::lock_guard lock(impl_->m);
    auto found = impl_->windows.find(label);
    if (found == impl_->windows.end()) {
      return std::unexpected(fmt::format("window `{}` not found", label));
    }
    impl_->windows.erase(found);
    host = impl_->host;
  }
  // Sent after the erase and outside the lock, so a host that asks for the open windows no longer
  // sees this one.
  if (host != nullptr) host->window_event(label, WindowEventKind::Destroyed);
  return {};
}

std::expected<void, std::string> HeadlessEngine::show_window(std::string_view label) {
  std::lock_guard lock(impl_->m);
  auto w = impl_->find(label);
  if (!w) return std::unexpected(w.error());
  (*w)->visible = true;
  return {};
}

std::expected<void, std::string> HeadlessEngine::hide_window(std::string_view label) {
  std::lock_guard lock(impl_->m);
  auto w = impl_->find(label);
  if (!w) return std::unexpected(w.error());
  (*w)->visible = false;
  return {};
}

std::expected<void, std::string> HeadlessEngine::unminimize_window(std::string_view label) {
  std::lock_guard lock(impl_->m);
  auto w = impl_->find(label);
  if (!w) return std::unexpected(w.error());
  (*w)->minimized = false;
  return {};
}

std::expected<void, std::string> HeadlessEngine::focus_window(std::string_view label) {
  std::lock_guard lock(impl_->m);
  auto w = impl_->find(label);
  if (!w) return std::unexpected(w.error());
  // The lookup has already succeeded here, so an unknown label leaves the old focus alone.
  // Clearing all first keeps at most one window focused.
  for (auto& [name, state] : impl_->windows) state.focused = false;
  (*w)->focused = true;
  return {};
}

std::expected<bool, std::string> HeadlessEngine::is_window_visible(std::string_view label) {
  std::lock_guard lock(impl_->m);
  auto w = impl_->find(label);
  if (!w) return std::unexpected(w.error());
  return (*w)->visible;
}

void HeadlessEngine::deliver_event(std::string_view label, std::string_view event,
                                   const std::string& payload_json) {
  std::lock_guard lock(impl_->m);
  // Events for a label that is not open are discarded without an error.
  if (!impl_->windows.contains(label)) return;
  auto& kept = impl_->delivered;
  kept.push_back({std::string(label), std::string(event), payload_json});
  // An event "tick" with payload "{}" adds 4 + 2 = 6 bytes.
  impl_->delivered_bytes += kept.back().event.size() + kept.back().payload_json.size();
  // Drops the oldest first. The size test needs more than one entry, so a single event above the
  // byte limit is still kept until the next one arrives.
  while (kept.size() > kDeliveredKept ||
         (kept.size() > 1 && impl_->delivered_bytes > kDeliveredBytesKept)) {
    impl_->delivered_bytes -= kept.front().event.size() + kept.front().payload_json.size();
    kept.pop_front();
  }
}

std::vector<DeliveredEvent> HeadlessEngine::delivered() const {
  std::lock_guard lock(impl_->m);
  return {impl_->delivered.begin(), impl_->delivered.end()};
}

std::vector<DeliveredEvent> HeadlessEngine::delivered_to(std::string_view label) const {
  std::lock_guard lock(impl_->m);
  std::vector<DeliveredEvent> out;
  for (const auto& e : impl_->delivered) {
    if (e.window == label) out.push_back(e);
  }
  return out;
}

void HeadlessEngine::clear_delivered() {
  std::lock_guard lock(impl_->m);
  impl_->delivered.clear();
  impl_->delivered_bytes = 0;
}

std::vector<std::string> HeadlessEngine::open_windows() const {
  std::lock_guard lock(impl_->m);
  std::vector<std::string> out;
  for (const auto& [label, state] : impl_->windows) out.push_back(label);
  return out;
}

void HeadlessEngine::user_close(std::string_view label) {
  EngineHost* host = nullptr;
  {
    std::lock_guard lock(impl_->m);
    if (!impl_->windows.contains(label)) return;
    host = impl_->host;
  }
  if (host == nullptr) return;
  // The posted task may run after the caller's string is gone, so the label is copied.
  std::string owned(label);
  if (on_loop_thread()) {
    host->window_close_requested(owned);
  } else {
    post([this, owned] {
      // The host is read again when the task runs, as it may have been detached or replaced since
      // the post.
      EngineHost* h = nullptr;
      {
        std::lock_guard lock(impl_->m);
        h = impl_->host;
      }
      if (h != nullptr) h->window_close_requested(owned);
    });
  }
}

void HeadlessEngine::page_call(std::string_view label, std::string_view command, InvokeBody body,
                               InvokeCallback reply, bool local_page) {
  EngineHost* host = nullptr;
  {
    std::lock_guard lock(impl_->m);
    host = impl_->host;
  }
  if (host == nullptr) {
    // With no host the reply is made at once, on the calling thread.
    if (reply) reply(reject_text("no application is attached"));
    return;
  }
  host->page_invoke(label, command, std::move(body), local_page, std::move(reply));
}

InvokeResult invoke_and_wait(const AppHandle& app, std::string_view label, std::string_view command,
                             InvokeBody body, std::chrono::milliseconds timeout) {
  // Shared with the callback, so a reply that comes after the timeout still finds a live promise;
  // its result is then ignored.
  auto promise = std::make_shared<std::promise<InvokeResult>>();
  auto future = promise->get_future();
  app.invoke(label, command, std::move(body),
             [promise](InvokeResult result) { promise->set_value(std::move(result)); });
  if (future.wait_for(timeout) != std::future_status::ready) {
    return reject_text(fmt::format("timed out waiting for {}", command));
  }
  return future.get();
}

}  // namespace shell
