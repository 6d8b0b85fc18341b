// The local viewer API's HTTP server on 127.0.0.1, and the starter the application shell's
// LocalServerState runs when the preference localApiEnabled switches it on.
#pragma once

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
  // Connections served at the same time.
  std::size_t threads = 8;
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
  // From any thread. The listener notices within a twentieth of a second and closes its socket;
  // connections already open finish their current request.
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
