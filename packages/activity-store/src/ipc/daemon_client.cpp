/*
 * Keeps a background thread subscribed to a daemon over a local pipe and hands each decoded event
 * to a sink. The thread waits, connects, subscribes and reads until the stream fails, then starts
 * again with the wait. The client and its thread share one state object, whose mutex guards the
 * stop flag and the current connection. Since the thread holds its own reference, detaching it
 * leaves that state alive after the client is gone.
 */
#include "activity_store/ipc/daemon_client.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <platform/local_pipe.hpp>
#include <platform/process.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace activity_store::ipc {

struct DaemonClient::Shared {
  DaemonClientOptions options;
  DaemonEventSink sink;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  bool detached = false;
  platform::PipeConnection* current = nullptr;  // the connection being read, for stop()
  std::atomic<std::uint64_t> subscriptions{0};
  std::thread thread;

  // Takes the mutex, which is not recursive, so callers must not already hold it.
  bool stopped() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  // The default wait: the delay, cut short by stop().
  bool wait_default(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    // True means the full delay passed, false that stop() was called. The predicate also covers a
    // stop made before the wait began.
    return !wake.wait_for(lock, delay, [this] { return stopping; });
  }

  bool wait(std::chrono::milliseconds delay) {
    // A caller's wait is not woken by stop(), so the flag is checked once it returns.
    if (options.wait) return options.wait(delay) && !stopped();
    return wait_default(delay);
  }
};

namespace {

std::string_view as_text(const std::vector<std::byte>& body) {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

// One connection: connect, subscribe, relay frames until the stream fails.
void run_round(DaemonClient::Shared& shared) {
  platform::PipeOptions pipe_options;
  pipe_options.folder = shared.options.folder;
  auto path = platform::pipe_path(shared.options.pipe_name, pipe_options);
  if (!path || !platform::pipe_location_private(*path)) return;

  auto connection = platform::connect_pipe(shared.options.pipe_name, pipe_options);
  if (!connection) return;
  // The platform checked the peer at connect time; the check is repeated here so that no other
  // user's server is ever read from.
  if (connection->peer_uid() != platform::current_user_id()) return;
  {
    std::lock_guard lock(shared.mutex);
    // Checking the flag and publishing the connection under one lock leaves no gap: stop() either
    // is seen here or finds the connection to shut down.
    if (shared.stopping) return;
    shared.current = &*connection;
  }
  // Declared after the connection, this is destroyed first, so stop() cannot reach a connection
  // that no longer exists.
  struct Clear {
    DaemonClient::Shared& shared;
    ~Clear() {
      std::lock_guard lock(shared.mutex);
      shared.current = nullptr;
    }
  } clear{shared};

  DaemonRequest subscribe{DaemonRequest::Subscribe{daemon_client_id()}};
  if (!connection->write_frame(subscribe.serialize())) return;
  shared.subscriptions.fetch_add(1, std::memory_order_relaxed);

  for (;;) {
    auto body = connection->read_frame(platform::kMaxFrameSize);
    if (!body) return;  // closed, failed, or announced more than the limit
    auto event = DaemonEvent::deserialize(as_text(*body));
    if (!event) continue;  // an undecodable frame costs only itself
    // A frame may arrive just as stop() is called; it is dropped.
    if (shared.stopped()) return;
    shared.sink(*event);
  }
}

void run(const std::shared_ptr<DaemonClient::Shared>& shared) {
  while (shared->wait(kReconnectDelay)) {
    run_round(*shared);
  }
}

}  // namespace

std::string daemon_client_id() { return "shell-" + std::to_string(platform::current_pid()); }

DaemonClient::DaemonClient(DaemonClientOptions options, DaemonEventSink sink)
    : shared_(std::make_shared<Shared>()) {
  shared_->options = std::move(options);
  shared_->sink = std::move(sink);
}

// Joins an attached thread. A detached one is told to stop but not awaited, so its sink may still
// be running afterwards.
DaemonClient::~DaemonClient() {
  stop();
  if (shared_->thread.joinable()) shared_->thread.join();
}

void DaemonClient::start() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->thread.joinable() || shared_->detached) return;
  shared_->thread = std::thread([shared = shared_] { run(shared); });
}

void DaemonClient::stop() {
  std::lock_guard lock(shared_->mutex);
  shared_->stopping = true;
  // Shutting the connection down ends a blocked read, which waking the condition variable would
  // not do.
  if (shared_->current != nullptr) shared_->current->shutdown();
  shared_->wake.notify_all();
}

void DaemonClient::detach() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->thread.joinable()) {
    shared_->thread.detach();
    shared_->detached = true;
  }
}

std::uint64_t DaemonClient::subscriptions() const {
  return shared_->subscriptions.load(std::memory_order_relaxed);
}

}  // namespace activity_store::ipc
