#include "test_kit/udp_sender.hpp"

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <string>
#include <utility>

namespace test_kit {

struct UdpSender::Socket {
  asio::io_context io;
  asio::ip::udp::socket socket{io};
};

namespace {
platform::Error socket_error(const std::string& what, const std::error_code& ec) {
  return platform::Error{platform::ErrorKind::io, what + ": " + ec.message(), ec.value()};
}
}  // namespace

UdpSender::UdpSender() = default;
UdpSender::UdpSender(UdpSender&& other) noexcept = default;
UdpSender& UdpSender::operator=(UdpSender&& other) noexcept = default;
UdpSender::~UdpSender() = default;

platform::Result<UdpSender> UdpSender::open(std::string_view host, std::uint16_t port) {
  const std::string text(host);
  std::error_code ec;
  const auto address = asio::ip::make_address(text, ec);
  if (ec) {
    return std::unexpected(platform::Error{platform::ErrorKind::invalid_argument,
                                           "not a numeric address: \"" + text + "\"", 0});
  }
  const asio::ip::udp::endpoint to(address, port);
  UdpSender sender;
  sender.socket_ = std::make_unique<Socket>();
  sender.socket_->socket.open(to.protocol(), ec);
  if (ec) return std::unexpected(socket_error("cannot create UDP socket", ec));
  // Connected, so `send` needs no address and ICMP errors surface on the next send.
  sender.socket_->socket.connect(to, ec);
  if (ec) {
    return std::unexpected(socket_error("cannot address " + text + ":" + std::to_string(port), ec));
  }
  return sender;
}

platform::Result<void> UdpSender::send(std::span<const std::byte> datagram) {
  if (!socket_ || !socket_->socket.is_open()) {
    return std::unexpected(platform::Error{platform::ErrorKind::closed, "UDP sender is closed", 0});
  }
  for (;;) {
    std::error_code ec;
    socket_->socket.send(asio::buffer(datagram.data(), datagram.size()), 0, ec);
    if (!ec) break;
    if (ec == asio::error::interrupted) continue;
    // Nobody listening yet is normal for a game's data-out: the datagram is simply lost. Linux
    // reports the earlier ICMP answer as refused, Windows as a reset connection.
    if (ec == asio::error::connection_refused || ec == asio::error::connection_reset) break;
    return std::unexpected(socket_error("cannot send UDP datagram", ec));
  }
  return {};
}

}  // namespace test_kit
