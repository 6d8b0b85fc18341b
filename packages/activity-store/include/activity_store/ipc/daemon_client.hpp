// The daemon pipe client: a thread that connects to ledgerd's pipe "dunmar-ledgerd", subscribes,
// and hands every decoded event to a sink. It changes no state and logs nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "activity_store/store/daemon_messages.hpp"

namespace activity_store::ipc {

inline constexpr std::string_view kDaemonPipeName = "dunmar-ledgerd";
inline constexpr std::chrono::milliseconds kReconnectDelay{3000};

// "shell-" + the process id in decimal.
std::string daemon_client_id();

struct DaemonClientOptions {
  std::string pipe_name{kDaemonPipeName};
  // Folder of the pipe's socket; default: the platform's ($XDG_RUNTIME_DIR, else
  // /tmp/dunmar-<uid>).
  std::optional<std::filesystem::path> folder{};
  // The wait before every connection attempt; returns false when the client is to stop. Default:
  // kReconnectDelay on the real clock, interrupted by stop().
  std::function<bool(std::chrono::milliseconds)> wait{};
};

using DaemonEventSink = std::function<void(const DaemonEvent&)>;

// Runs the client on its own thread until stop() (or, without a stop, until the process ends).
class DaemonClient {
 public:
  DaemonClient(DaemonClientOptions options, DaemonEventSink sink);
  // Stops and joins when not detached.
  ~DaemonClient();
  DaemonClient(const DaemonClient&) = delete;
  DaemonClient& operator=(const DaemonClient&) = delete;

  void start();
  // Ends the thread soon: wakes the wait and unblocks a read in progress.
  void stop();
  // Lets the thread run on without an owner (it still ends at stop()).
  void detach();

  // Connections that reached the subscription, for diagnostics and tests.
  std::uint64_t subscriptions() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace activity_store::ipc
