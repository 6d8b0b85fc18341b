// Loopback sockets through the POSIX calls; the waker is an eventfd.
#include <arpa/inet.h>
#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#endif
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

// Read it straight after the failing call, since a later call may overwrite errno.
int last_error() { return errno; }
std::string error_text(int code) { return std::strerror(code); }
bool would_block(int code) { return code == EAGAIN || code == EWOULDBLOCK; }
bool interrupted(int code) { return code == EINTR; }
// Both codes concern one accept attempt; the listener itself can still be used.
bool connection_aborted(int code) { return code == EINTR || code == ECONNABORTED; }

// Port 0 lets the kernel choose a free port, and the returned Listener carries the real number.
std::expected<Listener, int> listen_loopback(std::uint16_t port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  // errno is saved first because close() may change it.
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
  // Overwrites `addr` with the bound address, which is where a port chosen by the kernel becomes
  // known.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return failed();
  return Listener{fd, ntohs(addr.sin_port)};
}

// The flags are given again because on Linux an accepted socket does not inherit non-blocking
// mode. On failure errno is left for last_error().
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

// May send fewer bytes than asked, and the caller continues from the returned count. MSG_NOSIGNAL
// turns a closed peer into EPIPE instead of a SIGPIPE that would end the process.
std::ptrdiff_t send_some(Socket socket, const char* data, std::size_t size) {
  return ::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Gathers up to 8 non-empty pieces into one call. The count covers them all together: pieces of
// 100, 0 and 50 bytes use two slots and return at most 150. Pieces beyond the eighth need another
// call.
std::ptrdiff_t send_some(Socket socket, std::span<const std::string_view> pieces) {
  iovec iov[8];
  msghdr msg{};
  for (const auto piece : pieces) {
    if (msg.msg_iovlen == std::size(iov)) break;
    if (piece.empty()) continue;
    // The const is cast away only to fit iovec; sendmsg does not write to the data.
    iov[msg.msg_iovlen++] = {const_cast<char*>(piece.data()), piece.size()};
  }
  // Nothing to send gives 0 without a system call.
  if (msg.msg_iovlen == 0) return 0;
  msg.msg_iov = iov;
  return ::sendmsg(static_cast<int>(socket), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// For a non-zero size, 0 means the peer has finished sending; no data yet is -1 with a would_block
// code.
std::ptrdiff_t receive_some(Socket socket, char* data, std::size_t size) {
  return ::recv(static_cast<int>(socket), data, size, MSG_DONTWAIT);
}

// Finds the user id behind the other end of a local IPv4 TCP connection by asking the kernel's
// socket diagnostics over netlink. Any failure gives nullopt, which means unknown.
std::optional<std::uint32_t> peer_user(Socket socket) {
#if defined(__linux__)
  sockaddr_in local{};
  sockaddr_in peer{};
  socklen_t len = sizeof local;
  if (::getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
      local.sin_family != AF_INET) {
    return std::nullopt;
  }
  len = sizeof peer;
  if (::getpeername(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    return std::nullopt;
  }
  // The peer's own socket is the one whose source is our peer and whose destination is us.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  // Every TCP state is accepted, so a peer that has begun to close can still match.
  query.request.idiag_states = ~0u;
  // Ports and addresses are copied in network byte order, as the request expects. For a server on
  // 8080 and a client on 50000, the source is 50000 and the destination 8080.
  query.request.id.idiag_sport = peer.sin_port;
  query.request.id.idiag_dport = local.sin_port;
  query.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  query.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  // No cookie is known, so the kernel matches on addresses and ports alone.
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  alignas(nlmsghdr) char answer[512];
  // Stays -1 if the request cannot be sent, which the length check below rejects.
  ssize_t n = -1;
  if (::sendto(nl, &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof query)) {
    do {
      n = ::recv(nl, answer, sizeof answer, 0);
    } while (n < 0 && errno == EINTR);
  }
  ::close(nl);
  // The cast keeps the comparison signed; against an unsigned sizeof, -1 would look like a huge
  // length.
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
  const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
  // An error reply, as for a socket that is not found, has another message type and ends here.
  if (!NLMSG_OK(h, static_cast<unsigned>(n)) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;
  }
  const auto* found = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  return found->idiag_uid;
#else
  (void)socket;
  return std::nullopt;
#endif
}

// Ends both directions but keeps the descriptor, so its number cannot be reused before
// close_socket.
void shutdown_both(Socket socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }

void close_socket(Socket socket) {
  if (socket >= 0) ::close(static_cast<int>(socket));
}

// Returns what ::poll returns: the number of ready entries, 0 on timeout, negative on failure.
int poll(std::span<PollEntry> entries, int timeout_ms) {
  std::vector<pollfd> fds(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const short events = static_cast<short>(((entries[i].events & kReadable) ? POLLIN : 0) |
                                            ((entries[i].events & kWritable) ? POLLOUT : 0));
    fds[i] = {static_cast<int>(entries[i].socket), events, 0};
  }
  const int n = ::poll(fds.data(), fds.size(), timeout_ms);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // On timeout or failure `ready` is still written, as 0, so no result of an earlier call
    // remains.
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

// One eventfd serves as both ends, so read_ and write_ hold the same descriptor.
std::expected<Waker, int> Waker::create() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  Waker w;
  w.read_ = fd;
  w.write_ = fd;
  return w;
}

// Adds 1 to the counter; wakes that come before a drain merge into one.
void Waker::wake() const {
  const std::uint64_t one = 1;
  (void)!::write(static_cast<int>(write_), &one, sizeof one);
}

// One read clears the whole count. The descriptor is non-blocking, so draining without a wake
// returns at once.
void Waker::drain() const {
  std::uint64_t count = 0;
  (void)!::read(static_cast<int>(read_), &count, sizeof count);
}

}  // namespace platform::net
