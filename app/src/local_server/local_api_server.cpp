// The HTTP transport of the local viewer API: cpp-httplib bound to 127.0.0.1 only, every request
// handed with its raw target to handle_api_request, and the server task the shell switches on
// and off.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <support/log.hpp>
#include <thread>

#include "pacefold/local_server/local_api.hpp"

namespace pacefold {

namespace {

constexpr std::string_view kLogTarget = "pacefold_lib::local_server";
constexpr auto kStopPoll = std::chrono::milliseconds(50);

auto logger() { return support::log::get(kLogTarget); }

std::string address_text(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Why binding the address fails, in the system's words (cpp-httplib reports only that it did).
std::string bind_failure_text(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::strerror(errno);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string text = "the address could not be bound";
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    text = std::strerror(errno);
  } else if (::listen(fd, 128) != 0) {
    text = std::strerror(errno);
  }
  ::close(fd);
  return text;
}

// A worker pool whose idle turn (between accepts) ends the listener once a stop was asked for:
// httplib's own stop() only acts on a running listener, and this turn always sees one.
class StoppableQueue final : public httplib::TaskQueue {
 public:
  StoppableQueue(std::size_t threads, std::function<void()> idle)
      : pool_(threads), idle_(std::move(idle)) {}
  void enqueue(std::function<void()> fn) override { pool_.enqueue(std::move(fn)); }
  void shutdown() override { pool_.shutdown(); }
  void on_idle() override { idle_(); }

 private:
  httplib::ThreadPool pool_;
  std::function<void()> idle_;
};

std::optional<std::string> header_value(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

bool carries_body(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  const std::string length = req.get_header_value("Content-Length");
  return !length.empty() && length != "0";
}

}  // namespace

struct LocalApiServer::Impl {
  ApiState state;
  AccessPolicy policy;
  std::size_t threads = 8;
  httplib::Server server;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> served{false};
  std::mutex thread_m;
  std::thread thread;

  void answer(const httplib::Request& req, httplib::Response& res) {
    ApiResponse reply;
    try {
      const auto host = header_value(req, "Host");
      const auto origin = header_value(req, "Origin");
      ApiRequest request{req.method, req.target, host, origin};
      reply = handle_api_request(state, policy, request);
    } catch (const std::exception& e) {
      reply = api_error_response(ApiError::internal(e.what()));
    } catch (...) {
      reply = api_error_response(ApiError::internal("Internal server error"));
    }
    res.status = reply.status;
    for (auto& [name, value] : reply.headers) res.set_header(name.c_str(), value);
    if (!reply.body.empty() || !reply.content_type.empty()) {
      res.set_content(std::move(reply.body), reply.content_type.c_str());
    }
  }
};

LocalApiServer::LocalApiServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalApiServer::~LocalApiServer() {
  stop();
  // A socket that was bound but never served is closed by a listener that stops at once.
  if (!impl_->served.exchange(true)) (void)impl_->server.listen_after_bind();
}

std::expected<std::unique_ptr<LocalApiServer>, std::string> LocalApiServer::bind(
    ApiState state, std::uint16_t port, LocalApiOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->state = std::move(state);
  impl->policy.allowed_origins = std::move(options.allowed_origins);
  impl->threads = options.threads == 0 ? 1 : options.threads;
  Impl* raw = impl.get();

  auto& server = impl->server;
  server.new_task_queue = [raw] {
    return new StoppableQueue(raw->threads, [raw] {
      if (raw->stop_requested.load()) raw->server.stop();
    });
  };
  // httplib's default is SO_REUSEPORT, with which a second server (or any program of the user)
  // binds the same port and takes over part of the connections; a port in use must be an error.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_idle_interval(kStopPoll);
  server.set_keep_alive_max_count(1000);
  server.set_keep_alive_timeout(1);
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  // Every route is a GET; nothing needs a request body.
  server.set_payload_max_length(64 * 1024);
  server.set_pre_routing_handler([raw](const httplib::Request& req, httplib::Response& res) {
    // Bodies of these methods are read (and bounded) by httplib before the catch-all routes
    // below answer; anything else is answered here, before httplib's own routing.
    if (carries_body(req) && (req.method == "POST" || req.method == "PUT" ||
                              req.method == "PATCH" || req.method == "DELETE")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    raw->answer(req, res);
    // An unread body would be taken for the next request on this connection.
    if (carries_body(req)) res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });
  auto catch_all = [raw](const httplib::Request& req, httplib::Response& res) {
    raw->answer(req, res);
  };
  server.Post(".*", catch_all);
  server.Put(".*", catch_all);
  server.Patch(".*", catch_all);
  server.Delete(".*", catch_all);

  int bound = -1;
  if (port == 0) {
    bound = server.bind_to_any_port("127.0.0.1");
  } else if (server.bind_to_port("127.0.0.1", port)) {
    bound = port;
  }
  if (bound <= 0) {
    return std::unexpected("Failed to bind " + address_text(port) + ": " + bind_failure_text(port));
  }
  impl->policy.port = static_cast<std::uint16_t>(bound);
  return std::unique_ptr<LocalApiServer>(new LocalApiServer(std::move(impl)));
}

std::uint16_t LocalApiServer::port() const { return impl_->policy.port; }

std::string LocalApiServer::address() const { return address_text(port()); }

std::expected<void, std::string> LocalApiServer::serve() {
  if (impl_->served.exchange(true)) return std::unexpected("Server error: already served");
  const bool ok = impl_->server.listen_after_bind();
  if (!ok && !impl_->stop_requested.load()) {
    return std::unexpected("Server error: the listener stopped accepting connections");
  }
  return {};
}

void LocalApiServer::serve_in_background() {
  std::lock_guard lock(impl_->thread_m);
  if (impl_->thread.joinable()) return;
  impl_->thread = std::thread([this] {
    if (auto served = serve(); !served) logger()->error("{}", served.error());
  });
}

void LocalApiServer::stop() {
  impl_->stop_requested.store(true);
  std::thread thread;
  {
    std::lock_guard lock(impl_->thread_m);
    thread = std::move(impl_->thread);
  }
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

std::expected<void, std::string> serve_local_api(const shell::AppHandle& app, std::uint16_t port,
                                                 std::stop_token stop,
                                                 const LocalApiOptions& options) {
  auto plugin = app.try_state<activity_store::ActivityStorePlugin>();
  ApiState state = api_state_from_slot(plugin ? plugin->store : nullptr);
  if (!plugin) {
    // Registered later than this task started: look again on every request.
    state.store = [app]() -> std::shared_ptr<activity_store::Database> {
      auto p = app.try_state<activity_store::ActivityStorePlugin>();
      return p && p->store ? p->store->get() : nullptr;
    };
  }
  auto server = LocalApiServer::bind(std::move(state), port, options);
  if (!server) return std::unexpected(server.error());
  logger()->info("Local viewer started at http://{}", (*server)->address());
  std::stop_callback on_stop(stop, [&] { (*server)->stop(); });
  return (*server)->serve();
}

namespace {

class ServerTask final : public LocalApiTask {
 public:
  ServerTask(const shell::AppHandle& app, std::uint16_t port, LocalApiOptions options)
      : thread_([app, port, options = std::move(options)](std::stop_token stop) {
          auto served = serve_local_api(app, port, stop, options);
          if (!served) logger()->error("Local telemetry API failed: {}", served.error());
        }) {}
  ~ServerTask() override { stop(); }
  // Asks the task to end; the listener closes within a poll interval and the thread is joined
  // when the handle goes.
  void stop() override { thread_.request_stop(); }

 private:
  std::jthread thread_;
};

}  // namespace

LocalApiStarter local_api_starter(LocalApiOptions options) {
  return [options = std::move(options)](const shell::AppHandle& app,
                                        std::uint16_t port) -> std::unique_ptr<LocalApiTask> {
    return std::make_unique<ServerTask>(app, port, options);
  };
}

}  // namespace pacefold
