// The relay of the daemon's events to the windows, on the daemon pipe client's thread.
#pragma once

#include <shell/app.hpp>

#include "activity_store/ipc/daemon_client.hpp"

namespace activity_store::plugin_detail {

inline constexpr std::string_view kDaemonEventName = "activity-store://daemon-event";
inline constexpr std::string_view kTelemetryEventName = "activity-store://telemetry";
inline constexpr std::string_view kLmuResultEventName = "lmu-session-result";

// Emits one decoded daemon event under its event name; a failed emit is ignored.
void relay_daemon_event(const shell::AppHandle& app, const DaemonEvent& event);

// Starts the client thread (detached) and keeps a way to stop it at shutdown.
void start_daemon_relay(const shell::AppHandle& app, ipc::DaemonClientOptions options);
void stop_daemon_relay(const shell::AppHandle& app);

}  // namespace activity_store::plugin_detail
