/*
 * Goes through the descriptor numbers 3 to 4095 of its own process and shuts down both directions
 * of connected IPv4 sockets that match the given ports; the descriptors stay open for their owners
 * to close.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "fake_cloud/connections.hpp"

namespace test_kit::fake_cloud {

void shut_down_connections(int local_port, int remote_port) {
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    len = sizeof peer;
    // Only connected sockets have a peer: the listener is left alone.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != local_port) continue;
    if (remote_port != 0 && ntohs(peer.sin_port) != remote_port) continue;
    ::shutdown(fd, SHUT_RDWR);
    // A given remote port ends the scan at its first match; 0 takes every peer.
    if (remote_port != 0) return;
  }
}

}  // namespace test_kit::fake_cloud
