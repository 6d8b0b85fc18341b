// Registered window messages broadcast to every top-level window, as iRacing's remote control
// expects them.
#include <windows.h>

#include <string>

#include "platform/window_broadcast.hpp"
#include "win32/win32_util.hpp"

namespace platform {

namespace {

class SystemWindowMessages final : public WindowMessenger {
 public:
  Result<std::uint32_t> register_message(std::string_view name) override {
    if (name.empty() || name.find('\0') != std::string_view::npos) {
      return std::unexpected(Error{ErrorKind::invalid_argument,
                                   "invalid window message name " + win32::quoted(name), 0});
    }
    const UINT id = ::RegisterWindowMessageA(std::string(name).c_str());
    if (id == 0) {
      return std::unexpected(
          win32::last_error("cannot register window message " + win32::quoted(name)));
    }
    return static_cast<std::uint32_t>(id);
  }

  Result<void> broadcast(std::uint32_t message, std::uint64_t wparam,
                         std::int64_t lparam) override {
    // Posted, not sent: a hung window must not stall the caller.
    if (!::SendNotifyMessageA(HWND_BROADCAST, message, static_cast<WPARAM>(wparam),
                              static_cast<LPARAM>(lparam))) {
      return std::unexpected(win32::last_error("cannot broadcast window message"));
    }
    return {};
  }
};

}  // namespace

WindowMessenger& system_window_messenger() {
  static SystemWindowMessages messenger;
  return messenger;
}

}  // namespace platform
