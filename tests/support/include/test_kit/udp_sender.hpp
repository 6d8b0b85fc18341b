#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/error.hpp"

namespace test_kit {

// Sends datagrams to one address, as a game's "data out" feature does.
class UdpSender {
 public:
  UdpSender();
  UdpSender(UdpSender&& other) noexcept;
  UdpSender& operator=(UdpSender&& other) noexcept;
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;
  ~UdpSender();

  // `host` is a numeric IPv4 or IPv6 address (e.g. "127.0.0.1").
  static platform::Result<UdpSender> open(std::string_view host, std::uint16_t port);

  platform::Result<void> send(std::span<const std::byte> datagram);

 private:
  struct Socket;
  std::unique_ptr<Socket> socket_;
};

}  // namespace test_kit
