// Shared pieces of the Forza Horizon 6 tests: awaiting the adapter's coroutines, free loopback
// ports, and waiting for datagrams to land.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <string>
#include <test_kit/await.hpp>
#include <test_kit/wait.hpp>

namespace fh6_test {

using test_kit::await;

inline asio::ip::udp::endpoint loopback(std::uint16_t port) {
  return {asio::ip::address_v4::loopback(), port};
}

// A UDP port on 127.0.0.1 that was free a moment ago.
inline std::uint16_t free_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket socket(io, loopback(0));
  return socket.local_endpoint().port();
}

// A socket holding 127.0.0.1:port, so that nobody else can bind it.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port) : socket_(io_) {
    std::error_code ec;
    socket_.open(asio::ip::udp::v4(), ec);
    if (!ec) socket_.bind(loopback(port), ec);
    bound_ = !ec;
  }
  bool bound() const { return bound_; }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  bool bound_ = false;
};

// The system's text for a port someone else holds, as the listener reports it.
inline std::string address_in_use_text() {
#ifdef _WIN32
  return std::error_code(asio::error::address_in_use).message();
#else
  return "Address already in use";
#endif
}

using test_kit::eventually;

}  // namespace fh6_test
