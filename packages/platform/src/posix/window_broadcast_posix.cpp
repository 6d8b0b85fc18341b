/*
 * Provides a window messenger whose calls all fail as unsupported, so callers can use the
 * interface without a platform check.
 */
#include "platform/window_broadcast.hpp"

namespace platform {

namespace {

Error unavailable() {
  return Error{ErrorKind::unsupported, "window messages are not available on this system", 0};
}

class NoWindowMessages final : public WindowMessenger {
 public:
  Result<std::uint32_t> register_message(std::string_view) override {
    return std::unexpected(unavailable());
  }
  Result<void> broadcast(std::uint32_t, std::uint64_t, std::int64_t) override {
    return std::unexpected(unavailable());
  }
};

}  // namespace

WindowMessenger& system_window_messenger() {
  // Created on first use and shared by all callers; it holds no state.
  static NoWindowMessages messenger;
  return messenger;
}

}  // namespace platform
