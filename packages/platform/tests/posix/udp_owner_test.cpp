// The owner of a local UDP socket, found from the sender's address and port as a datagram shows
// them, for sockets bound in the ways a sending program binds them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <platform/udp_owner.hpp>

namespace {

struct BoundSocket {
  int fd = -1;
  std::uint16_t port = 0;
  ~BoundSocket() {
    if (fd >= 0) ::close(fd);
  }
};

// A socket of `family` bound to its loopback or wildcard address at a free port.
void bind_socket(BoundSocket& s, int family, bool wildcard) {
  s.fd = ::socket(family, SOCK_DGRAM, 0);
  ASSERT_GE(s.fd, 0);
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(wildcard ? INADDR_ANY : INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
    s.port = ntohs(a.sin_port);
  } else {
    const int off = 0;
    ::setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);  // also IPv4
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
    s.port = ntohs(a.sin6_port);
  }
}

TEST(UdpSenderOwner, OwnSocketsAreTheUsersAndAPortWithoutOneIsUnknown) {
  const struct {
    const char* what;
    int family;
    bool wildcard;
  } cases[] = {
      {"IPv4 on 127.0.0.1", AF_INET, false},
      {"IPv4 on 0.0.0.0", AF_INET, true},
      {"dual-stack IPv6 on ::", AF_INET6, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BoundSocket s;
    ASSERT_NO_FATAL_FAILURE(bind_socket(s, c.family, c.wildcard));
    const auto check = platform::udp_sender_owner(INADDR_LOOPBACK, s.port);
    EXPECT_EQ(check.owner, platform::UdpOwner::same_user);
    EXPECT_EQ(check.who, "uid " + std::to_string(::geteuid()));
    // Another address at the same port is not that socket, unless it is bound to every one.
    const auto elsewhere = platform::udp_sender_owner(0x7F000002, s.port);
    EXPECT_EQ(elsewhere.owner,
              c.wildcard ? platform::UdpOwner::same_user : platform::UdpOwner::unknown);
  }
  std::uint16_t gone = 0;
  {
    BoundSocket s;
    ASSERT_NO_FATAL_FAILURE(bind_socket(s, AF_INET, false));
    gone = s.port;
  }
  const auto check = platform::udp_sender_owner(INADDR_LOOPBACK, gone);
  EXPECT_EQ(check.owner, platform::UdpOwner::unknown);
  EXPECT_EQ(check.who, "");
}

}  // namespace
