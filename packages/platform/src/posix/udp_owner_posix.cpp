#include <arpa/inet.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "platform/udp_owner.hpp"

namespace platform {
namespace {

std::optional<std::uint64_t> hex(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Whether a table's local address ("0100007F:14B4"; 32 hex digits for udp6) is the sender's:
// the same port, and its address or a wildcard (an unbound sender's socket), in IPv4 or as an
// IPv4-mapped IPv6 address. The kernel prints each 32-bit word in host byte order.
bool same_endpoint(std::string_view local, std::uint32_t ipv4, std::uint16_t port) {
  const auto colon = local.find(':');
  if (colon == std::string_view::npos) return false;
  const auto p = hex(local.substr(colon + 1));
  if (!p || *p != port) return false;
  const std::string_view address = local.substr(0, colon);
  const std::uint32_t wire = htonl(ipv4);  // as the socket stores it
  std::uint32_t raw = 0;
  std::memcpy(&raw, &wire, 4);
  if (address.size() == 8) {
    const auto a = hex(address);
    return a && (*a == 0 || *a == raw);
  }
  if (address.size() != 32) return false;
  std::uint32_t words[4];
  for (int i = 0; i < 4; ++i) {
    const auto w = hex(address.substr(std::size_t(i) * 8, 8));
    if (!w) return false;
    words[i] = static_cast<std::uint32_t>(*w);
  }
  if (words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0) return true;  // ::
  std::uint32_t mapped_marker = 0;
  const std::uint32_t ffff = htonl(0x0000FFFFu);
  std::memcpy(&mapped_marker, &ffff, 4);
  return words[0] == 0 && words[1] == 0 && words[2] == mapped_marker && words[3] == raw;
}

// The uid of the first socket of a table bound at the sender's endpoint.
std::optional<std::uint32_t> owner_in(const char* table, std::uint32_t ipv4, std::uint16_t port) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::string_view rest = line;
    std::string_view columns[8];
    std::size_t n = 0;
    while (n < 8) {
      const auto start = rest.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const auto end = rest.find(' ');
      columns[n++] = rest.substr(0, end);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end);
    }
    if (n < 8 || !same_endpoint(columns[1], ipv4, port)) continue;
    std::uint32_t uid = 0;
    auto [end, ec] =
        std::from_chars(columns[7].data(), columns[7].data() + columns[7].size(), uid, 10);
    if (ec != std::errc() || end != columns[7].data() + columns[7].size()) continue;
    return uid;
  }
  return std::nullopt;
}

}  // namespace

UdpSenderCheck udp_sender_owner(std::uint32_t ipv4, std::uint16_t port) {
  std::optional<std::uint32_t> uid = owner_in("/proc/net/udp", ipv4, port);
  if (!uid) uid = owner_in("/proc/net/udp6", ipv4, port);
  if (!uid) return {};
  const UdpOwner owner = *uid == ::geteuid() ? UdpOwner::same_user : UdpOwner::other_user;
  return {owner, "uid " + std::to_string(*uid)};
}

}  // namespace platform
