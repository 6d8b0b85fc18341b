#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.hpp"

namespace platform {

// Registered window messages posted to every top-level window (Win32 RegisterWindowMessageA and
// SendNotifyMessageA to HWND_BROADCAST), e.g. iRacing's camera and replay commands. An interface,
// so callers can be tested with a recording fake. The POSIX backend has no such messages and
// answers `unsupported`.
class WindowMessenger {
 public:
  virtual ~WindowMessenger() = default;
  virtual Result<std::uint32_t> register_message(std::string_view name) = 0;
  // Posts without waiting for any receiver; delivery is not confirmed.
  virtual Result<void> broadcast(std::uint32_t message, std::uint64_t wparam,
                                 std::int64_t lparam) = 0;
};

WindowMessenger& system_window_messenger();

}  // namespace platform
