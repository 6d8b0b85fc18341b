// Loopback sockets through the POSIX calls; the waker is an eventfd.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/socket.hpp"

namespace platform::net {

int last_error() { return errno; }
std::string error_text(int code) { return std::strerror(code); }
bool would_block(int code) { return code == EAGAIN || code == EWOULDBLOCK; }
bool interrupted(int code) { return code == EINTR; }
bool connection_aborted(int code) { return code == EINTR || code == ECONNABORTED; }

std::expected<Listener, int> listen_loopback(std::uint16_t port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  auto failed = [fd] {
    const int code = errno;
    ::close(fd);
    return std::unexpected(code);
  };
  // No SO_REUSEPORT: with it a second server (or any program of the user) could bind the same
  // port and take over part of the connections; a port in use must be an error.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0) {
    return failed();
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return failed();
  return Listener{fd, ntohs(addr.sin_port)};
}

Socket accept_connection(Socket listener) {
  const int fd =
      ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return kNoSocket;
  // Replies go out whole as soon as they are written: Nagle would hold the tail of each one back
  // until the client's delayed acknowledgement, some 40 ms on every kept-alive request.
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  return fd;
}

std::ptrdiff_t send_some(Socket socket, const char* data, std::size_t size) {
  return ::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::ptrdiff_t send_some(Socket socket, std::span<const std::string_view> pieces) {
  iovec iov[8];
  msghdr msg{};
  for (const auto piece : pieces) {
    if (msg.msg_iovlen == std::size(iov)) break;
    if (piece.empty()) continue;
    iov[msg.msg_iovlen++] = {const_cast<char*>(piece.data()), piece.size()};
  }
  if (msg.msg_iovlen == 0) return 0;
  msg.msg_iov = iov;
  return ::sendmsg(static_cast<int>(socket), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::ptrdiff_t receive_some(Socket socket, char* data, std::size_t size) {
  return ::recv(static_cast<int>(socket), data, size, MSG_DONTWAIT);
}

void shutdown_both(Socket socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }

void close_socket(Socket socket) {
  if (socket >= 0) ::close(static_cast<int>(socket));
}

int poll(std::span<PollEntry> entries, int timeout_ms) {
  std::vector<pollfd> fds(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const short events = static_cast<short>(((entries[i].events & kReadable) ? POLLIN : 0) |
                                            ((entries[i].events & kWritable) ? POLLOUT : 0));
    fds[i] = {static_cast<int>(entries[i].socket), events, 0};
  }
  const int n = ::poll(fds.data(), fds.size(), timeout_ms);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const short r = n > 0 ? fds[i].revents : 0;
    short ready = 0;
    if ((r & POLLIN) != 0) ready |= kReadable;
    if ((r & POLLOUT) != 0) ready |= kWritable;
    // An error or hang-up wakes too: the next call on the socket reports it.
    if (r != 0 && ready == 0) ready = kReadable;
    entries[i].ready = ready;
  }
  return n;
}

std::expected<Waker, int> Waker::create() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  Waker w;
  w.read_ = fd;
  w.write_ = fd;
  return w;
}

void Waker::wake() const {
  const std::uint64_t one = 1;
  (void)!::write(static_cast<int>(write_), &one, sizeof one);
}

void Waker::drain() const {
  std::uint64_t count = 0;
  (void)!::read(static_cast<int>(read_), &count, sizeof count);
}

}  // namespace platform::net
