// The local viewer API's HTTP server on 127.0.0.1, and the starter the application shell's
// LocalServerState runs when the preference localApiEnabled switches it on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <shell/app.hpp>
#include <stop_token>
#include <string>
#include <vector>

#include "pacefold/lib/services.hpp"
#include "pacefold/local_server/api_router.hpp"
#include "pacefold/local_server/api_state.hpp"

namespace pacefold {

inline constexpr std::uint16_t kDefaultViewerPort = 4061;

struct LocalApiOptions {
  // Origins whose pages may read the replies; requests without an Origin are always served.
  std::vector<std::string> allowed_origins{std::string(kDefaultViewerOrigin)};
  // Requests answered at the same time.
  std::size_t threads = 8;
  // From the first byte of a request (or the connection's opening) until all of it has come; a
  // slower client is dropped (408 when it had begun).
  std::chrono::milliseconds request_deadline{10'000};
  // How long an open connection may wait between requests.
  std::chrono::milliseconds keep_alive{5'000};
  // A reader that takes nothing for this long, or a reply still unsent at its deadline, loses
  // the connection.
  std::chrono::milliseconds write_timeout{5'000};
  std::chrono::milliseconds reply_deadline{120'000};
  // Request line and headers together; more is refused with 431.
  std::size_t max_header_bytes = 64 * 1024;
  // Connections open at once. At the bound a new connection replaces the one that has waited
  // longest without a complete request; while every one is being answered, new ones wait in the
  // listen queue.
  std::size_t max_connections = 256;
  // Connections of one peer (the user owning the client's socket, where the system tells it).
  std::size_t max_connections_per_peer = 64;
};

class LocalApiServer {
 public:
  // Binds 127.0.0.1:port (0: a free port). Error: "Failed to bind 127.0.0.1:<port>: " and the
  // system's text.
  static std::expected<std::unique_ptr<LocalApiServer>, std::string> bind(
      ApiState state, std::uint16_t port, LocalApiOptions options = {});
  // Stops and waits for serving to end.
  ~LocalApiServer();
  LocalApiServer(const LocalApiServer&) = delete;
  LocalApiServer& operator=(const LocalApiServer&) = delete;

  std::uint16_t port() const;
  // "127.0.0.1:<port>"
  std::string address() const;

  // Serves on the calling thread until stop(). Error: "Server error: " and the reason.
  std::expected<void, std::string> serve();
  // serve() on a thread of the server's own, joined by stop().
  void serve_in_background();
  // From any thread. The listener wakes at once and closes its socket and every connection;
  // a reply being sent is cut off.
  void stop();

  struct Impl;

 private:
  explicit LocalApiServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The server task's body: binds 127.0.0.1:port over the application's activity-store plug-in,
// logs "Local viewer started at http://127.0.0.1:<port>" and serves until `stop` is requested.
// Returns the bind or serving error text.
std::expected<void, std::string> serve_local_api(const shell::AppHandle& app, std::uint16_t port,
                                                 std::stop_token stop,
                                                 const LocalApiOptions& options = {});

// For LocalServerState: each start runs one server task on a thread of its own, which logs
// "Local telemetry API failed: <text>" when it ends with an error; the task is held (ended but
// held) until the API is switched off.
LocalApiStarter local_api_starter(LocalApiOptions options = {});

}  // namespace pacefold
