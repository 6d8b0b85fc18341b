// Who owns the local UDP socket a datagram came from: any program on the machine can send to a
// loopback port, and only the user's own programs should be heard. Linux reads the socket tables
// in /proc/net/udp and /proc/net/udp6; Windows asks the UDP table for the owning process.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

enum class UdpOwner {
  same_user,   // the sending socket belongs to the user this process runs as
  other_user,  // it belongs to someone else
  unknown,     // no socket at that address and port (closed since), or the table is unreadable
};

struct UdpSenderCheck {
  UdpOwner owner = UdpOwner::unknown;
  std::string who;  // "uid 65534" / "pid 4242 (user S-1-…)"; empty when unknown
};

// The owner of the local socket bound at `ipv4` (host byte order) and `port`, the sender address
// of a datagram received on a loopback socket.
UdpSenderCheck udp_sender_owner(std::uint32_t ipv4, std::uint16_t port);

}  // namespace platform
