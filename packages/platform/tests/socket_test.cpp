// The loopback socket layer on both systems: a waker wakes a poll once per drain, a listener's
// port is its own, and an accept with nobody waiting does not block.
#include "platform/socket.hpp"

#include <gtest/gtest.h>

namespace {

namespace net = platform::net;

TEST(LoopbackSockets, WakerWakesAPollUntilDrained) {
  auto waker = net::Waker::create();
  ASSERT_TRUE(waker) << net::error_text(waker.error());
  net::PollEntry entry{waker->handle(), net::kReadable, 0};
  EXPECT_EQ(net::poll({&entry, 1}, 0), 0);
  waker->wake();
  waker->wake();
  ASSERT_EQ(net::poll({&entry, 1}, 10'000), 1);
  EXPECT_NE(entry.ready & net::kReadable, 0);
  waker->drain();
  EXPECT_EQ(net::poll({&entry, 1}, 0), 0);
  // An entry without a socket is passed over.
  net::PollEntry none[2] = {{net::kNoSocket, net::kReadable, 0},
                            {waker->handle(), net::kReadable, 0}};
  waker->wake();
  ASSERT_EQ(net::poll(none, 10'000), 1);
  EXPECT_EQ(none[0].ready, 0);
  EXPECT_NE(none[1].ready, 0);
}

TEST(LoopbackSockets, ListenerOwnsItsPortAndAcceptsWithoutBlocking) {
  auto first = net::listen_loopback(0, 8);
  ASSERT_TRUE(first) << net::error_text(first.error());
  EXPECT_NE(first->port, 0);
  auto second = net::listen_loopback(first->port, 8);
  EXPECT_FALSE(second);
  if (second) net::close_socket(second->socket);
  EXPECT_EQ(net::accept_connection(first->socket), net::kNoSocket);
  EXPECT_TRUE(net::would_block(net::last_error()));
  net::close_socket(first->socket);
}

}  // namespace
