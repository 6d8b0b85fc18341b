// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <memory>
#include <string>
#include <vector>

#include "platform/udp_owner.hpp"
#include "win32_util.hpp"

namespace platform {
namespace {

// The user of a token, as a copy of its TOKEN_USER block.
std::vector<std::byte> token_user(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  win32::UniqueHandle token(raw);
  // The first call only asks for the size: a TOKEN_USER block carries a SID of variable length
  // behind the struct, so sizeof(TOKEN_USER) would be too small.
  DWORD size = 0;
  (void)::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<std::byte> user(size);
  if (!::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) return {};
  return user;
}

// The SID pointer leads into the vector's own storage, so the vector must outlive it and must not
// be resized while the SID is in use.
PSID sid_of(std::vector<std::byte>& user) {
  return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}

}  // namespace

UdpSenderCheck udp_sender_owner(std::uint32_t ipv4, std::uint16_t port) {
  ULONG size = 0;
  (void)::GetExtendedUdpTable(nullptr, &size, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0);
  // Sockets can open between the two calls, so there is room for 16 more rows; if the table
  // outgrows even that, the second call fails and the default result is returned.
  std::vector<std::byte> buffer(size + 16 * sizeof(MIB_UDPROW_OWNER_PID));
  size = static_cast<ULONG>(buffer.size());
  if (::GetExtendedUdpTable(buffer.data(), &size, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0) !=
      NO_ERROR) {
    return {};
  }
  const auto* table = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(buffer.data());
  const DWORD wire_address = htonl(ipv4);
  // The table keeps addresses and ports in network order, so the host-order arguments are
  // converted once here: port 9000 (0x2328) is compared as 0x2823.
  const DWORD wire_port = htons(port);
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_UDPROW_OWNER_PID& row = table->table[i];
    // Only the low 16 bits hold the port; the upper bits may contain leftovers.
    if ((row.dwLocalPort & 0xFFFF) != wire_port) continue;
    if (row.dwLocalAddr != wire_address && row.dwLocalAddr != 0) continue;
    const DWORD pid = row.dwOwningPid;
    UdpSenderCheck check;
    check.who = "pid " + std::to_string(pid);
    win32::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    // A process this user cannot even query belongs to someone else.
    if (!process) {
      check.owner = UdpOwner::other_user;
      return check;
    }
    auto theirs = token_user(process.get());
    auto ours = token_user(::GetCurrentProcess());
    if (theirs.empty() || ours.empty()) {
      check.owner = UdpOwner::unknown;
      return check;
    }
    check.owner =
        ::EqualSid(sid_of(theirs), sid_of(ours)) ? UdpOwner::same_user : UdpOwner::other_user;
    return check;
  }
  return {};
}

}  // namespace platform
