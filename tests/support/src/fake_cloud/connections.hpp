// Ending the server's side of the fake cloud's connections, which the HTTP server does not hand
// to its handlers: each is found among the process's open sockets by its loopback ports.
#pragma once

namespace test_kit::fake_cloud {

// Shuts down (both ways) every accepted IPv4 socket whose own port is `local_port` and, when
// `remote_port` is not 0, whose peer's port is `remote_port`: the peer then sees the connection
// end without a reply.
void shut_down_connections(int local_port, int remote_port = 0);

}  // namespace test_kit::fake_cloud
