// Loopback sockets through Winsock. The waker is a UDP socket on 127.0.0.1 that sends to itself,
// since WSAPoll waits on sockets only.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <vector>

#include "platform/socket.hpp"
#include "win32/win32_util.hpp"

namespace platform::net {

namespace {

// Winsock is started once for the process and left running to its end.
bool winsock_ready() {
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

SOCKET raw(Socket s) { return static_cast<SOCKET>(s); }

bool set_nonblocking(SOCKET s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

// Sockets are not inherited by the children the program starts.
void keep_from_children(SOCKET s) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

std::expected<SOCKET, int> loopback_socket(int type, int protocol, std::uint16_t port) {
  if (!winsock_ready()) return std::unexpected(WSANOTINITIALISED);
  const SOCKET s = ::WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(::WSAGetLastError());
  keep_from_children(s);
  if (type == SOCK_STREAM) {
    // Without it another program could bind the same port over ours.
    BOOL yes = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                 sizeof yes);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      !set_nonblocking(s)) {
    const int code = ::WSAGetLastError();
    ::closesocket(s);
    return std::unexpected(code);
  }
  return s;
}

std::uint16_t bound_port(SOCKET s) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

}  // namespace

int last_error() { return ::WSAGetLastError(); }
std::string error_text(int code) {
  // "<message> (os error N)", without the caller's subject that os_error puts first.
  return win32::os_error("-", static_cast<DWORD>(code)).text.substr(3);
}
bool would_block(int code) { return code == WSAEWOULDBLOCK; }
bool interrupted(int code) { return code == WSAEINTR; }
bool connection_aborted(int code) { return code == WSAEINTR || code == WSAECONNRESET; }

std::expected<Listener, int> listen_loopback(std::uint16_t port, int backlog) {
  auto s = loopback_socket(SOCK_STREAM, IPPROTO_TCP, port);
  if (!s) return std::unexpected(s.error());
  if (::listen(*s, backlog) != 0) {
    const int code = ::WSAGetLastError();
    ::closesocket(*s);
    return std::unexpected(code);
  }
  const std::uint16_t actual = bound_port(*s);
  if (actual == 0) {
    const int code = ::WSAGetLastError();
    ::closesocket(*s);
    return std::unexpected(code);
  }
  return Listener{static_cast<Socket>(*s), actual};
}

Socket accept_connection(Socket listener) {
  const SOCKET s = ::accept(raw(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return kNoSocket;
  keep_from_children(s);
  if (!set_nonblocking(s)) {
    const int code = ::WSAGetLastError();
    ::closesocket(s);
    ::WSASetLastError(code);
    return kNoSocket;
  }
  // Replies go out whole as soon as they are written, not held back for the peer's delayed
  // acknowledgement.
  BOOL yes = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
  return static_cast<Socket>(s);
}

std::ptrdiff_t send_some(Socket socket, const char* data, std::size_t size) {
  const int n =
      ::send(raw(socket), data, static_cast<int>(std::min<std::size_t>(size, 1u << 30)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

std::ptrdiff_t send_some(Socket socket, std::span<const std::string_view> pieces) {
  WSABUF bufs[8];
  DWORD count = 0;
  for (const auto piece : pieces) {
    if (count == std::size(bufs)) break;
    if (piece.empty()) continue;
    bufs[count].buf = const_cast<char*>(piece.data());
    bufs[count].len = static_cast<ULONG>(std::min<std::size_t>(piece.size(), 1u << 30));
    ++count;
    if (piece.size() > (1u << 30)) break;  // the rest follows in the next call
  }
  if (count == 0) return 0;
  DWORD sent = 0;
  if (::WSASend(raw(socket), bufs, count, &sent, 0, nullptr, nullptr) == SOCKET_ERROR) return -1;
  return static_cast<std::ptrdiff_t>(sent);
}

std::ptrdiff_t receive_some(Socket socket, char* data, std::size_t size) {
  const int n =
      ::recv(raw(socket), data, static_cast<int>(std::min<std::size_t>(size, 1u << 30)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

// Windows names the owning process of a TCP endpoint, not its user, so every peer is told
// apart by nothing.
std::optional<std::uint32_t> peer_user(Socket) { return std::nullopt; }

void shutdown_both(Socket socket) { ::shutdown(raw(socket), SD_BOTH); }

void close_socket(Socket socket) {
  if (socket != kNoSocket) ::closesocket(raw(socket));
}

int poll(std::span<PollEntry> entries, int timeout_ms) {
  std::vector<WSAPOLLFD> fds;
  std::vector<std::size_t> index;
  fds.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].ready = 0;
    if (entries[i].socket == kNoSocket) continue;
    const short events = static_cast<short>(((entries[i].events & kReadable) ? POLLRDNORM : 0) |
                                            ((entries[i].events & kWritable) ? POLLWRNORM : 0));
    fds.push_back({raw(entries[i].socket), events, 0});
    index.push_back(i);
  }
  if (fds.empty()) {
    // WSAPoll refuses an empty set; nothing can become ready but the time passing.
    ::Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    return 0;
  }
  const int n = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms);
  if (n == SOCKET_ERROR) return -1;
  for (std::size_t k = 0; k < fds.size(); ++k) {
    const short r = fds[k].revents;
    short ready = 0;
    if ((r & POLLRDNORM) != 0) ready |= kReadable;
    if ((r & POLLWRNORM) != 0) ready |= kWritable;
    if (r != 0 && ready == 0) ready = kReadable;
    entries[index[k]].ready = ready;
  }
  return n;
}

std::expected<Waker, int> Waker::create() {
  auto s = loopback_socket(SOCK_DGRAM, IPPROTO_UDP, 0);
  if (!s) return std::unexpected(s.error());
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_port = htons(bound_port(*s));
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (self.sin_port == 0 ||
      ::connect(*s, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
    const int code = ::WSAGetLastError();
    ::closesocket(*s);
    return std::unexpected(code);
  }
  Waker w;
  w.read_ = static_cast<Socket>(*s);
  w.write_ = w.read_;
  return w;
}

void Waker::wake() const {
  const char one = 1;
  ::send(raw(write_), &one, 1, 0);
}

void Waker::drain() const {
  char buffer[64];
  while (::recv(raw(read_), buffer, sizeof buffer, 0) > 0) {
  }
}

}  // namespace platform::net
