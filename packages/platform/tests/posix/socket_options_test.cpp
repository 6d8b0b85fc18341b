// What an accepted loopback connection is set up with.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <vector>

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

// Connects to 127.0.0.1:port as `uid` (a child process when it differs from ours) and holds the
// connection until the parent has looked; the child's pid, or 0 when this process connected.
struct Dialer {
  int fd = -1;
  pid_t child = 0;
  int release[2] = {-1, -1};
};
Dialer dial_as(std::uint16_t port, uid_t uid) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Dialer d;
  if (uid == ::getuid()) {
    d.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    (void)::connect(d.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    return d;
  }
  if (::pipe(d.release) != 0) return d;
  d.child = ::fork();
  if (d.child == 0) {
    ::close(d.release[1]);
    if (::setuid(uid) != 0) ::_exit(1);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
    char byte;
    (void)!::read(d.release[0], &byte, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(d.release[0]);
  return d;
}

// The owner of the other end of a loopback connection: this process's user, and another user's
// (when this test may become one).
TEST(AcceptedSockets, TellThePeersUser) {
  std::vector<uid_t> users = {::getuid()};
  if (::getuid() == 0) users.push_back(65534);
  for (const uid_t uid : users) {
    auto listener = net::listen_loopback(0, 8);
    ASSERT_TRUE(listener) << net::error_text(listener.error());
    Dialer d = dial_as(listener->port, uid);
    net::Socket accepted = net::kNoSocket;
    for (int i = 0; i < 100 && accepted == net::kNoSocket; ++i) {
      net::PollEntry p{listener->socket, net::kReadable, 0};
      (void)net::poll({&p, 1}, 10'000);
      accepted = net::accept_connection(listener->socket);
    }
    ASSERT_NE(accepted, net::kNoSocket) << uid;
    EXPECT_EQ(net::peer_user(accepted), std::optional<std::uint32_t>(uid));
    net::close_socket(accepted);
    if (d.fd >= 0) ::close(d.fd);
    if (d.child > 0) {
      ::close(d.release[1]);
      int status = 0;
      ::waitpid(d.child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    net::close_socket(listener->socket);
  }
}

}  // namespace
