/*
 * Forwards what the daemon's pipe client receives to the application as named events. Starting
 * registers a relay object in the application's managed state and gives the client a callback that
 * leads into relay_daemon_event, where the message's type picks the event name and the payload.
 * Stopping finds the same object again, takes the client out of it and ends it.
 */
#include "daemon_relay.hpp"

#include <memory>
#include <mutex>
#include <support/json.hpp>
#include <utility>
#include <variant>

namespace activity_store::plugin_detail {
namespace {

using support::json::Value;

// Managed next to the plug-in's state so that shutdown can end the thread.
struct DaemonRelay {
  // Guards the client pointer, which start fills and stop empties.
  std::mutex mutex;
  std::unique_ptr<ipc::DaemonClient> client;
};

}  // namespace

void relay_daemon_event(const shell::AppHandle& app, const DaemonEvent& event) {
  std::visit(
      [&](const auto& message) {
        using M = std::decay_t<decltype(message)>;
        if constexpr (std::is_same_v<M, DaemonEvent::TelemetrySample>) {
          Value payload = Value::object();
          payload.set("sample", to_value(message.sample));
          payload.set("sessionId", Value(message.session_id));
          (void)app.emit(kTelemetryEventName, std::move(payload));
        } else if constexpr (std::is_same_v<M, DaemonEvent::LmuSessionResultParsed>) {
          Value payload = Value::object();
          payload.set("grid", message.grid_payload);
          payload.set("incidents", message.incidents_payload);
          // A result without a session id still carries the key, with null as its value.
          payload.set("sessionId", message.session_id ? Value(*message.session_id) : Value());
          (void)app.emit(kLmuResultEventName, std::move(payload));
        } else {
          // The event's own form, keys in the order its writer puts them.
          auto payload = support::json::parse(event.serialize());
          // An event whose text does not parse back is dropped without an answer or a log line.
          if (payload) (void)app.emit(kDaemonEventName, std::move(*payload));
        }
      },
      event.message);
}

void start_daemon_relay(const shell::AppHandle& app, ipc::DaemonClientOptions options) {
  auto relay = std::make_shared<DaemonRelay>();
  if (!app.manage_shared(relay)) return;  // one client per application
  auto client = std::make_unique<ipc::DaemonClient>(
      std::move(options), [app](const DaemonEvent& event) { relay_daemon_event(app, event); });
  client->start();
  client->detach();
  std::lock_guard lock(relay->mutex);
  relay->client = std::move(client);
}

void stop_daemon_relay(const shell::AppHandle& app) {
  auto relay = app.try_state<DaemonRelay>();
  if (!relay) return;
  // The client is moved out under the lock and stopped after the lock is released, so a stop that
  // takes time does not hold the mutex. A second call finds an empty pointer and does nothing.
  std::unique_ptr<ipc::DaemonClient> client;
  {
    std::lock_guard lock(relay->mutex);
    client = std::move(relay->client);
  }
  if (client) client->stop();
}

}  // namespace activity_store::plugin_detail
