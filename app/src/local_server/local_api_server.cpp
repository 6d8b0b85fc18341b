// The HTTP transport of the local viewer API on 127.0.0.1. One listener thread sleeps in a poll
// over the listening socket, a waker and the connections still sending a request;
// only a complete request reaches one of the workers, so a client that sends slowly holds a
// descriptor until its deadline, never a worker. Every request goes with its raw target to
// handle_api_request.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <platform/memory.hpp>
#include <platform/socket.hpp>
#include <span>
#include <support/log.hpp>
#include <thread>
#include <unordered_map>

#include "http_message.hpp"
#include "pacefold/local_server/local_api.hpp"

namespace pacefold {

namespace {

using Clock = std::chrono::steady_clock;
using namespace local_api;
namespace net = platform::net;
using net::Socket;

constexpr std::string_view kLogTarget = "pacefold_lib::local_server";
constexpr std::size_t kReadPiece = 16 * 1024;

auto server_logger() { return support::log::get(kLogTarget); }

std::string address_text(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Open connections per peer (the user owning the client's socket; kUnknownPeer where the system
// cannot tell), counted wherever the connection is: reading, waiting or being answered.
constexpr std::int64_t kUnknownPeer = -1;
class PeerCounts {
 public:
  void add(std::int64_t peer) {
    std::lock_guard lock(m_);
    ++counts_[peer];
  }
  void remove(std::int64_t peer) {
    std::lock_guard lock(m_);
    if (auto it = counts_.find(peer); it != counts_.end() && --it->second == 0) counts_.erase(it);
  }
  std::size_t of(std::int64_t peer) const {
    std::lock_guard lock(m_);
    auto it = counts_.find(peer);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex m_;
  std::unordered_map<std::int64_t, std::size_t> counts_;
};

struct Connection {
  Socket fd = net::kNoSocket;
  std::int64_t peer = kUnknownPeer;
  PeerCounts* counts = nullptr;  // counts this connection while it is open
  std::string received;
  Clock::time_point deadline;
  // Since when it has waited for its next complete request (its opening or its last reply).
  Clock::time_point waiting_since;
  std::uint64_t accepted_round = 0;  // the listener's turn that accepted it
  bool request_started = false;      // bytes of the current request have arrived

  // A reply the socket could not take at once, which the listener finishes sending: what is
  // left of its head, and its body (owned, or shared with a cache) from `body_sent` on.
  bool sending = false;
  bool close_after_send = false;
  std::string out_head;
  std::string out_body;
  std::shared_ptr<const std::string> out_shared;
  std::size_t body_sent = 0;
  Clock::time_point send_deadline;   // the whole reply's
  Clock::time_point stall_deadline;  // the next byte's

  std::string_view out_body_left() const {
    const std::string_view all = out_shared ? std::string_view(*out_shared) : out_body;
    return all.substr(body_sent);
  }

  explicit Connection(Socket socket) : fd(socket) {}
  ~Connection() {
    net::close_socket(fd);
    if (counts != nullptr) counts->remove(peer);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
};
using ConnectionPtr = std::unique_ptr<Connection>;

// Writes everything or gives up: a reader that takes nothing for the write time-out, or a reply
// still unsent at its deadline, loses the connection. The pieces go out in order, as few sends as
// the system takes.
bool send_all(Socket fd, std::span<std::string_view> pieces, std::chrono::milliseconds timeout,
              Clock::time_point deadline) {
  while (!pieces.empty()) {
    if (pieces.front().empty()) {
      pieces = pieces.subspan(1);
      continue;
    }
    const std::ptrdiff_t n = pieces.size() == 1
                                 ? net::send_some(fd, pieces.front().data(), pieces.front().size())
                                 : net::send_some(fd, pieces);
    if (n > 0) {
      auto sent = static_cast<std::size_t>(n);
      while (sent > 0) {
        const std::size_t k = std::min(sent, pieces.front().size());
        pieces.front().remove_prefix(k);
        sent -= k;
        if (pieces.front().empty()) pieces = pieces.subspan(1);
      }
      continue;
    }
    const int code = n < 0 ? net::last_error() : 0;
    if (n < 0 && net::interrupted(code)) continue;
    if (n < 0 && !net::would_block(code)) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const auto wait = std::min(timeout, left);
    if (wait.count() <= 0) return false;
    net::PollEntry p{fd, net::kWritable, 0};
    const int r = net::poll({&p, 1}, static_cast<int>(wait.count()));
    if (r == 0) return false;
    if (r < 0 && !net::interrupted(net::last_error())) return false;
  }
  return true;
}

bool send_all(Socket fd, std::string_view bytes, std::chrono::milliseconds timeout,
              Clock::time_point deadline) {
  return send_all(fd, std::span<std::string_view>(&bytes, 1), timeout, deadline);
}

// Sends what the socket takes now, without waiting; the pieces keep what is left. False when the
// connection failed.
bool send_now(Socket fd, std::span<std::string_view> pieces) {
  while (!pieces.empty()) {
    if (pieces.front().empty()) {
      pieces = pieces.subspan(1);
      continue;
    }
    const std::ptrdiff_t n = net::send_some(fd, pieces);
    if (n > 0) {
      auto sent = static_cast<std::size_t>(n);
      for (auto& piece : pieces) {
        const std::size_t k = std::min(sent, piece.size());
        piece.remove_prefix(k);
        sent -= k;
      }
      continue;
    }
    const int code = n < 0 ? net::last_error() : 0;
    if (n < 0 && net::interrupted(code)) continue;
    return n < 0 && net::would_block(code);
  }
  return true;
}

// Appends one chunk of a chunked body to `out`.
void append_chunk(std::string& out, std::string_view piece) {
  char size[20];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  out.append(size, static_cast<std::size_t>(n)).append(piece).append("\r\n");
}

// A streamed reply leaves in sends of about this size: each holds whole chunks, the first one the
// head too and the last one the terminator, so no small piece trails a reply on its own.
constexpr std::size_t kSendBytes = 64 * 1024;

constexpr std::chrono::seconds kQuietBeforeTrim{1};

}  // namespace

struct LocalApiServer::Impl {
  ApiState state;
  AccessPolicy policy;
  LocalApiOptions options;
  http::Limits limits;
  Socket listen_fd = net::kNoSocket;
  net::Waker waker;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> served{false};
  std::mutex thread_m;
  std::thread thread;

  PeerCounts peers;  // before the connections, which count themselves out of it

  // Requests waiting for a worker, and connections that workers hand back after a reply.
  std::mutex m;
  std::condition_variable work_cv;
  std::deque<ConnectionPtr> ready;
  std::deque<ConnectionPtr> returned;
  std::vector<Socket> answering;  // connections a worker is answering on
  // Connections the workers hold (waiting, answering or handed back); the listener holds the rest.
  std::size_t with_workers = 0;
  bool answered_since_trim = false;  // the listener's own
  std::size_t listener_sending = 0;  // replies the listener is finishing, for the bound
  bool closing = false;

  ~Impl() { net::close_socket(listen_fd); }

  void wake() const { waker.wake(); }
  void drain_wake() const { waker.drain(); }

  ApiResponse answer(const http::Request& req) {
    try {
      // The request holds views: the header values live here until it is answered.
      const auto host = req.header("Host");
      const auto origin = req.header("Origin");
      ApiRequest request{req.method, req.target, host, origin};
      return handle_api_request(state, policy, request);
    } catch (const std::exception& e) {
      return api_error_response(ApiError::internal(e.what()));
    } catch (...) {
      return api_error_response(ApiError::internal("Internal server error"));
    }
  }

  // A reply to a request the framing refused; the connection closes after it. The listener
  // sends without waiting, so a client that reads nothing cannot hold it up.
  void refuse(Connection& c, int status, std::string_view reason,
              std::chrono::milliseconds timeout) const {
    const std::string text =
        http::reply_head(status, "text/plain; charset=utf-8", {}, reason.size(), false, false) +
        std::string(reason);
    (void)send_all(c.fd, text, timeout, Clock::now() + timeout);
  }

  enum class Sent { Close, KeepOpen, Pending };

  // Sends one reply. A whole reply the socket cannot take at once is left on the connection for
  // the listener to finish (Pending), so a client that reads slowly never holds a worker; a
  // streamed one is written here.
  Sent send_reply(Connection& c, const http::Request& req, ApiResponse reply) const {
    const Clock::time_point deadline = Clock::now() + options.reply_deadline;
    const bool head_only = req.method == "HEAD";
    const bool keep_alive = req.keep_alive && !stop_requested.load();
    if (!reply.stream) {
      const std::string_view body = head_only ? std::string_view() : reply.body_text();
      std::string head = http::reply_head(reply.status, reply.content_type, reply.headers,
                                          reply.body_text().size(), false, keep_alive);
      // A small body is joined to its head; a large one goes with it in one gathering send.
      const bool joined = body.size() <= kSendBytes;
      if (joined) head.append(body);
      std::string_view pieces[] = {head, joined ? std::string_view() : body};
      if (!send_now(c.fd, pieces)) return Sent::Close;
      if (pieces[0].empty() && pieces[1].empty()) return keep_alive ? Sent::KeepOpen : Sent::Close;
      c.out_head.assign(pieces[0]);
      const std::size_t body_sent = body.size() - pieces[1].size();
      if (!joined && reply.shared_body) {
        c.out_shared = std::move(reply.shared_body);
      } else if (!joined) {
        c.out_body = std::move(reply.body);
      }
      c.body_sent = joined ? 0 : body_sent;
      c.sending = true;
      c.close_after_send = !keep_alive;
      c.send_deadline = deadline;
      c.stall_deadline = std::min(deadline, Clock::now() + options.write_timeout);
      return Sent::Pending;
    }
    // HTTP/1.0 has no chunks: the end of the connection ends the body.
    const bool chunked = !req.http10;
    const bool stays = keep_alive && chunked;
    std::string out = http::reply_head(reply.status, reply.content_type, reply.headers,
                                       std::nullopt, chunked, stays);
    if (head_only) {
      return send_all(c.fd, out, options.write_timeout, deadline) && stays ? Sent::KeepOpen
                                                                           : Sent::Close;
    }
    std::string piece;
    for (bool more = true; more;) {
      piece.clear();
      more = reply.stream(piece);
      if (!piece.empty()) {
        if (chunked) {
          append_chunk(out, piece);
        } else {
          out.append(piece);
        }
      }
      if (!more && reply.stream_cut && *reply.stream_cut) {
        (void)send_all(c.fd, out, options.write_timeout, deadline);
        return Sent::Close;
      }
      if (!more && chunked) out.append("0\r\n\r\n");
      if (out.size() >= kSendBytes || !more) {
        if (!send_all(c.fd, out, options.write_timeout, deadline)) return Sent::Close;
        out.clear();
      }
    }
    return stays ? Sent::KeepOpen : Sent::Close;
  }

  void work() {
    for (;;) {
      ConnectionPtr c;
      {
        std::unique_lock lock(m);
        work_cv.wait(lock, [&] { return closing || !ready.empty(); });
        if (ready.empty()) return;
        c = std::move(ready.front());
        ready.pop_front();
        answering.push_back(c->fd);
      }
      const Socket fd = c->fd;
      serve_one(c);
      std::lock_guard lock(m);
      std::erase(answering, fd);
      if (!c || closing) {
        // The last connection gone: the listener looks again whether the server is quiet.
        if (--with_workers == 0) wake();
        continue;
      }
      returned.push_back(std::move(c));
      wake();
    }
  }

  // Answers the request at the front of the connection; resets `c` when it must close.
  void serve_one(ConnectionPtr& c) {
    auto parsed = http::parse_request(c->received, limits);
    if (parsed.state == http::Parse::Refused) {
      refuse(*c, parsed.status, parsed.reason, options.write_timeout);
      c.reset();
      return;
    }
    c->received.erase(0, parsed.consumed);
    switch (send_reply(*c, parsed.request, answer(parsed.request))) {
      case Sent::Close:
        c.reset();
        return;
      case Sent::Pending:
        return;  // the listener sends the rest
      case Sent::KeepOpen:
        break;
    }
    await_next_request(*c);
  }

  void await_next_request(Connection& c) const {
    c.request_started = !c.received.empty();
    c.waiting_since = Clock::now();
    c.deadline =
        c.waiting_since + (c.request_started ? options.request_deadline : options.keep_alive);
  }

  // Sends more of a pending reply; false when the connection is finished with (closed, or
  // handed to a worker for the next request), true while it stays with the listener.
  bool continue_sending(ConnectionPtr& c, std::vector<ConnectionPtr>& reading) {
    std::string_view pieces[] = {c->out_head, c->out_body_left()};
    const std::size_t body_left = pieces[1].size();
    const std::size_t head_left = pieces[0].size();
    if (!send_now(c->fd, pieces)) {
      c.reset();
      return false;
    }
    if (pieces[0].size() < head_left || pieces[1].size() < body_left) {
      c->out_head.erase(0, head_left - pieces[0].size());
      c->body_sent += body_left - pieces[1].size();
      c->stall_deadline = std::min(c->send_deadline, Clock::now() + options.write_timeout);
    }
    if (!pieces[0].empty() || !pieces[1].empty()) return true;
    c->sending = false;
    c->out_head.clear();
    c->out_body = std::string();
    c->out_shared.reset();
    c->body_sent = 0;
    if (c->close_after_send || stop_requested.load()) {
      c.reset();
      return false;
    }
    await_next_request(*c);
    if (dispatch_if_complete(c)) reading.push_back(std::move(c));
    return false;
  }

  void hand_to_worker(ConnectionPtr c) {
    answered_since_trim = true;
    {
      std::lock_guard lock(m);
      ready.push_back(std::move(c));
      ++with_workers;
    }
    work_cv.notify_one();
  }

  // Reads what the client sent; false when the connection is finished with (closed, handed on).
  bool take_input(ConnectionPtr& c) {
    for (;;) {
      const std::size_t old = c->received.size();
      c->received.resize(old + kReadPiece);
      const std::ptrdiff_t n = net::receive_some(c->fd, c->received.data() + old, kReadPiece);
      c->received.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
      if (n > 0) {
        if (!c->request_started) {
          c->request_started = true;
          c->deadline = Clock::now() + options.request_deadline;
        }
        if (static_cast<std::size_t>(n) == kReadPiece &&
            c->received.size() <= limits.max_head + limits.max_body) {
          continue;
        }
        break;
      }
      const int code = n < 0 ? net::last_error() : 0;
      if (n < 0 && net::interrupted(code)) continue;
      if (n < 0 && net::would_block(code)) break;
      c.reset();  // closed by the client, or failed
      return false;
    }
    return dispatch_if_complete(c);
  }

  // Hands a complete or refused request to a worker; false when it was handed on.
  bool dispatch_if_complete(ConnectionPtr& c) {
    if (c->received.empty()) return true;
    if (http::parse_request(c->received, limits).state == http::Parse::NeedMore) return true;
    hand_to_worker(std::move(c));
    return false;
  }

  std::size_t held_by_workers() {
    std::lock_guard lock(m);
    return with_workers;
  }

  // The connection that has waited longest for a complete request, among those the listener has
  // already read from at least once: a client that connects and sends at once is never dropped
  // for those that connect and send nothing.
  // With `idle_of`, only the connections that peer (or, given kOverShare, any peer beyond its
  // share) holds between requests: a request in progress is never cut short for the share.
  static constexpr std::int64_t kOverShare = -2;
  std::vector<ConnectionPtr>::iterator oldest_waiting(
      std::vector<ConnectionPtr>& reading, std::uint64_t round,
      std::optional<std::int64_t> idle_of = std::nullopt) const {
    auto oldest = reading.end();
    for (auto it = reading.begin(); it != reading.end(); ++it) {
      if (!*it || (*it)->accepted_round == round) continue;
      if (idle_of) {
        if ((*it)->request_started) continue;
        if (*idle_of == kOverShare ? peers.of((*it)->peer) <= options.max_connections_per_peer
                                   : (*it)->peer != *idle_of) {
          continue;
        }
      }
      if (oldest == reading.end() || (*it)->waiting_since < (*oldest)->waiting_since) oldest = it;
    }
    return oldest;
  }

  // Takes every waiting connection. At the bound, each new one replaces the connection that has
  // waited longest without a complete request, so that clients which connect and send nothing,
  // or send slowly, cannot keep a new client from being heard; when the workers hold them all,
  // new ones wait in the listen queue. At the bound one peer (one user of the machine) keeps at
  // most its own share: its new connection replaces its own longest-idle one, or is closed; and
  // another peer's newcomer replaces first an idle connection of a peer beyond its share. Below
  // the bound nobody's connections are closed, however many one user holds.
  void accept_all(std::vector<ConnectionPtr>& reading, std::uint64_t round) {
    for (;;) {
      std::erase_if(reading, [](const ConnectionPtr& c) { return c == nullptr; });
      const bool full =
          reading.size() + listener_sending + held_by_workers() >= options.max_connections;
      auto victim = reading.end();
      if (full) {
        victim = oldest_waiting(reading, round, kOverShare);
        if (victim == reading.end()) victim = oldest_waiting(reading, round);
      }
      if (full && victim == reading.end()) return;
      const Socket fd = net::accept_connection(listen_fd);
      if (fd == net::kNoSocket) {
        if (net::connection_aborted(net::last_error())) continue;
        return;  // none waiting, or out of descriptors: poll again later
      }
      auto c = std::make_unique<Connection>(fd);
      const auto user = net::peer_user(fd);
      c->peer = user ? static_cast<std::int64_t>(*user) : kUnknownPeer;
      // Over its share with nothing of its own to give way, a peer's connection is still kept
      // for one turn (it may be the viewer, its request already sent), but no more are taken.
      bool stop_here = false;
      if (full && peers.of(c->peer) >= options.max_connections_per_peer) {
        auto own = oldest_waiting(reading, round, c->peer);
        if (own != reading.end()) {
          own->reset();
        } else {
          stop_here = true;
        }
      } else if (full) {
        victim->reset();
      }
      c->counts = &peers;
      peers.add(c->peer);
      c->waiting_since = Clock::now();
      c->deadline = c->waiting_since + options.request_deadline;
      c->accepted_round = round;
      reading.push_back(std::move(c));
      if (stop_here) return;
    }
  }

  void close_expired(std::vector<ConnectionPtr>& reading) const {
    const auto now = Clock::now();
    for (auto& c : reading) {
      if (c && c->deadline <= now) {
        if (c->request_started) refuse(*c, 408, "Request Timeout", std::chrono::milliseconds(0));
        c.reset();
      }
    }
  }

  std::expected<void, std::string> run() {
    std::vector<std::thread> workers;
    const std::size_t count = options.threads == 0 ? 1 : options.threads;
    for (std::size_t i = 0; i < count; ++i) workers.emplace_back([this] { work(); });

    std::vector<ConnectionPtr> reading;
    std::vector<ConnectionPtr> writing;  // replies the listener finishes sending
    std::vector<net::PollEntry> fds;
    std::string failure;
    std::uint64_t round = 0;
    std::optional<Clock::time_point> trim_at;
    while (!stop_requested.load()) {
      ++round;
      fds.clear();
      fds.push_back({waker.handle(), net::kReadable, 0});
      listener_sending = writing.size();
      const bool accepting =
          reading.size() + writing.size() + held_by_workers() < options.max_connections ||
          oldest_waiting(reading, round) != reading.end();
      fds.push_back({accepting ? listen_fd : net::kNoSocket, net::kReadable, 0});
      std::optional<Clock::time_point> next_deadline;
      for (const auto& c : reading) {
        fds.push_back({c->fd, net::kReadable, 0});
        next_deadline = next_deadline ? std::min(*next_deadline, c->deadline) : c->deadline;
      }
      const std::size_t first_writing = fds.size();
      for (const auto& c : writing) {
        fds.push_back({c->fd, net::kWritable, 0});
        next_deadline =
            next_deadline ? std::min(*next_deadline, c->stall_deadline) : c->stall_deadline;
      }
      if (trim_at) next_deadline = next_deadline ? std::min(*next_deadline, *trim_at) : *trim_at;
      int timeout = -1;  // nothing pending: sleep until a client or stop() comes
      if (next_deadline) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*next_deadline - Clock::now());
        timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
      }
      const int n = net::poll(fds, timeout);
      if (n < 0 && !net::interrupted(net::last_error())) {
        failure = net::error_text(net::last_error());
        break;
      }
      if (fds[0].ready != 0) {
        drain_wake();
        std::deque<ConnectionPtr> back;
        {
          std::lock_guard lock(m);
          back.swap(returned);
        }
        {
          std::lock_guard lock(m);
          with_workers -= back.size();
        }
        for (auto& c : back) {
          if (c->sending) {
            writing.push_back(std::move(c));
          } else if (dispatch_if_complete(c)) {
            reading.push_back(std::move(c));
          }
        }
      }
      for (std::size_t i = 2; i < first_writing; ++i) {
        if (fds[i].ready == 0) continue;
        auto& c = reading[i - 2];
        (void)take_input(c);
      }
      for (std::size_t i = first_writing; i < fds.size(); ++i) {
        if (fds[i].ready == 0) continue;
        auto& c = writing[i - first_writing];
        if (c && !continue_sending(c, reading)) c.reset();
      }
      {
        // A reader that takes nothing for the write time-out, or a reply still unsent at its
        // deadline, loses the connection.
        const auto now = Clock::now();
        for (auto& c : writing) {
          if (c && c->stall_deadline <= now) c.reset();
        }
        std::erase_if(writing, [](const ConnectionPtr& c) { return c == nullptr; });
        listener_sending = writing.size();
      }
      if (accepting && (fds[1].ready & net::kReadable) != 0) accept_all(reading, round);
      close_expired(reading);
      std::erase_if(reading, [](const ConnectionPtr& c) { return c == nullptr; });
      // A second after the last connection has gone, what the requests freed goes back to the
      // system: the workers' allocator arenas would otherwise keep a burst's peak resident.
      const bool idle = reading.empty() && writing.empty() && held_by_workers() == 0;
      if (!idle) {
        trim_at.reset();
      } else if (answered_since_trim && !trim_at) {
        trim_at = Clock::now() + kQuietBeforeTrim;
      } else if (trim_at && *trim_at <= Clock::now()) {
        platform::memory::release_free_memory();
        trim_at.reset();
        answered_since_trim = false;
      }
    }

    reading.clear();
    writing.clear();
    {
      std::lock_guard lock(m);
      closing = true;
      // A reply still going to a slow reader ends now instead of holding up the stop.
      for (Socket fd : answering) net::shutdown_both(fd);
    }
    work_cv.notify_all();
    for (auto& w : workers) w.join();
    {
      std::lock_guard lock(m);
      ready.clear();
      returned.clear();
    }
    net::close_socket(listen_fd);
    listen_fd = net::kNoSocket;
    if (!failure.empty()) return std::unexpected("Server error: " + failure);
    return {};
  }
};

LocalApiServer::LocalApiServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalApiServer::~LocalApiServer() { stop(); }

std::expected<std::unique_ptr<LocalApiServer>, std::string> LocalApiServer::bind(
    ApiState state, std::uint16_t port, LocalApiOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->state = std::move(state);
  impl->policy.allowed_origins = options.allowed_origins;
  impl->limits.max_head = options.max_header_bytes;
  impl->options = std::move(options);
  if (impl->options.max_connections == 0) impl->options.max_connections = 1;
  if (impl->options.max_connections_per_peer == 0) impl->options.max_connections_per_peer = 1;

  auto failed = [port](int error) {
    return std::unexpected("Failed to bind " + address_text(port) + ": " + net::error_text(error));
  };
  auto waker = net::Waker::create();
  if (!waker) return failed(waker.error());
  impl->waker = std::move(*waker);
  auto listener = net::listen_loopback(port, 128);
  if (!listener) return failed(listener.error());
  impl->listen_fd = listener->socket;
  impl->policy.port = listener->port;
  return std::unique_ptr<LocalApiServer>(new LocalApiServer(std::move(impl)));
}

std::uint16_t LocalApiServer::port() const { return impl_->policy.port; }

std::string LocalApiServer::address() const { return address_text(port()); }

std::expected<void, std::string> LocalApiServer::serve() {
  if (impl_->served.exchange(true)) return std::unexpected("Server error: already served");
  return impl_->run();
}

void LocalApiServer::serve_in_background() {
  std::lock_guard lock(impl_->thread_m);
  if (impl_->thread.joinable()) return;
  impl_->thread = std::thread([this] {
    if (auto served = serve(); !served) server_logger()->error("{}", served.error());
  });
}

void LocalApiServer::stop() {
  impl_->stop_requested.store(true);
  impl_->wake();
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
  server_logger()->info("Local viewer started at http://{}", (*server)->address());
  std::stop_callback on_stop(stop, [&] { (*server)->stop(); });
  return (*server)->serve();
}

namespace {

class ServerTask final : public LocalApiTask {
 public:
  ServerTask(const shell::AppHandle& app, std::uint16_t port, LocalApiOptions options)
      : thread_([app, port, options = std::move(options)](std::stop_token stop) {
          auto served = serve_local_api(app, port, stop, options);
          if (!served) server_logger()->error("Local telemetry API failed: {}", served.error());
        }) {}
  ~ServerTask() override { stop(); }
  // Asks the task to end; the listener wakes at once and the thread is joined when the handle
  // goes.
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
