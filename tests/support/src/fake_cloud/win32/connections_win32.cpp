#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>

#include "fake_cloud/connections.hpp"

namespace test_kit::fake_cloud {

void shut_down_connections(int local_port, int remote_port) {
  // A socket is a kernel handle: handle values are multiples of 4, handed out from the lowest
  // free one, so a test process's sockets lie well below this bound. A handle that is not a
  // socket fails getsockname with WSAENOTSOCK.
  constexpr std::uintptr_t kHandleBound = 0x10000;
  for (std::uintptr_t h = 4; h < kHandleBound; h += 4) {
    const auto s = static_cast<SOCKET>(h);
    sockaddr_in local{}, peer{};
    int len = sizeof local;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    len = sizeof peer;
    // Only connected sockets have a peer: the listener is left alone.
    if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != local_port) continue;
    if (remote_port != 0 && ntohs(peer.sin_port) != remote_port) continue;
    ::shutdown(s, SD_BOTH);
    if (remote_port != 0) return;
  }
}

}  // namespace test_kit::fake_cloud
