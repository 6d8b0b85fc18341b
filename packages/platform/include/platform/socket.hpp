// Loopback TCP sockets without blocking, and a wait over several of them: what a small local
// server needs, the same on both systems (POSIX sockets; Winsock on Windows). A socket is a plain
// handle the caller owns and closes with close_socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::net {

using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// The code of the last failed socket call on this thread (errno; WSAGetLastError) and its text.
int last_error();
std::string error_text(int code);
bool would_block(int code);  // nothing to take or no room to give now
bool interrupted(int code);  // a signal cut the call short: try again

// A listening socket on 127.0.0.1:port (0: a free port) that a second listener cannot share;
// the error is the code of the call that failed.
struct Listener {
  Socket socket = kNoSocket;
  std::uint16_t port = 0;
};
std::expected<Listener, int> listen_loopback(std::uint16_t port, int backlog);

// The next waiting connection, itself non-blocking, not inherited by children and sending each
// write at once (no Nagle delay, so a reply is never held back for the peer's acknowledgement);
// kNoSocket with last_error() when none (would_block) or on failure.
Socket accept_connection(Socket listener);
// Whether an accept failure concerns only the one connection (try the next at once).
bool connection_aborted(int code);

// What one call moved, or -1 with last_error(); 0 from receive: the peer closed. Sending never
// raises a signal on a closed connection.
std::ptrdiff_t send_some(Socket socket, const char* data, std::size_t size);
std::ptrdiff_t receive_some(Socket socket, char* data, std::size_t size);
// Sends from several buffers in one call, in order (a reply's head and body without joining
// them); the same result as send_some.
std::ptrdiff_t send_some(Socket socket, std::span<const std::string_view> pieces);

// The user (uid) owning the other end of an accepted loopback connection, where the system tells
// it (Linux: the kernel's socket table); nullopt when it cannot be told.
std::optional<std::uint32_t> peer_user(Socket socket);

void shutdown_both(Socket socket);
void close_socket(Socket socket);

// Waits up to `timeout_ms` (-1: no limit) until one of the entries is ready; entries with
// kNoSocket are skipped. Returns how many are ready, or -1 with last_error().
inline constexpr short kReadable = 1;
inline constexpr short kWritable = 2;
struct PollEntry {
  Socket socket = kNoSocket;
  short events = 0;
  short ready = 0;  // events that happened; any nonzero value (also an error or hang-up) wakes
};
int poll(std::span<PollEntry> entries, int timeout_ms);

// Wakes a poll from another thread: poll its handle() for kReadable.
class Waker {
 public:
  static std::expected<Waker, int> create();
  Waker() = default;
  Waker(Waker&& other) noexcept;
  Waker& operator=(Waker&& other) noexcept;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  ~Waker();

  Socket handle() const { return read_; }
  void wake() const;
  void drain() const;  // takes every wake-up so far

 private:
  Socket read_ = kNoSocket;
  Socket write_ = kNoSocket;  // the same as read_ where one object serves both ends
};

}  // namespace platform::net
