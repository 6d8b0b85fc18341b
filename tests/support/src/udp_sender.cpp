#include "test_kit/udp_sender.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace test_kit {

namespace {
platform::Error socket_error(std::string what) {
  const int err = errno;
  return platform::Error{platform::ErrorKind::io, what + ": " + std::strerror(err), err};
}
}  // namespace

UdpSender::UdpSender(UdpSender&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UdpSender& UdpSender::operator=(UdpSender&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UdpSender::~UdpSender() {
  if (fd_ >= 0) ::close(fd_);
}

platform::Result<UdpSender> UdpSender::open(std::string_view host, std::uint16_t port) {
  const std::string text(host);
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    return std::unexpected(platform::Error{platform::ErrorKind::invalid_argument,
                                           "not a numeric address: \"" + text + "\"", 0});
  }
  UdpSender sender;
  sender.fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sender.fd_ < 0) return std::unexpected(socket_error("cannot create UDP socket"));
  // Connected, so `send` needs no address and ICMP errors surface on the next send.
  if (::connect(sender.fd_, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    return std::unexpected(socket_error("cannot address " + text + ":" + std::to_string(port)));
  }
  return sender;
}

platform::Result<void> UdpSender::send(std::span<const std::byte> datagram) {
  if (fd_ < 0) {
    return std::unexpected(platform::Error{platform::ErrorKind::closed, "UDP sender is closed", 0});
  }
  for (;;) {
    ssize_t n = ::send(fd_, datagram.data(), datagram.size(), 0);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    // Nobody listening yet is normal for a game's data-out: the datagram is simply lost.
    if (errno == ECONNREFUSED) break;
    return std::unexpected(socket_error("cannot send UDP datagram"));
  }
  return {};
}

}  // namespace test_kit
