// What an accepted loopback connection is set up with.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/socket.hpp"

namespace {

namespace net = platform::net;

// A server's small final writes (a chunk terminator, a short reply) must not wait for the
// client's delayed acknowledgement.
TEST(AcceptedSockets, SendWithoutNagleDelay) {
  auto listener = net::listen_loopback(0, 8);
  ASSERT_TRUE(listener) << net::error_text(listener.error());
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(listener->port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  net::Socket accepted = net::kNoSocket;
  for (int i = 0; i < 1000 && accepted == net::kNoSocket; ++i) {
    net::PollEntry p{listener->socket, net::kReadable, 0};
    (void)net::poll({&p, 1}, 10'000);
    accepted = net::accept_connection(listener->socket);
  }
  ASSERT_NE(accepted, net::kNoSocket);
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(static_cast<int>(accepted), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_NE(on, 0);
  net::close_socket(accepted);
  ::close(client);
  net::close_socket(listener->socket);
}

}  // namespace
