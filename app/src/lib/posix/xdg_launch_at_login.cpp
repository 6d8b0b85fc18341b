/*
 * Provides launch at login on XDG desktops by handing one default-initialised entry to the shell
 * library's autostart functions, whose errors go back to the caller unchanged.
 */
#include <shell/xdg/autostart.hpp>

#include "pacefold/lib/backend.hpp"

namespace pacefold {

namespace {

class XdgLaunchAtLogin final : public LaunchAtLogin {
 public:
  std::expected<void, std::string> enable() override {
    return shell::xdg::enable_autostart(entry_);
  }
  std::expected<void, std::string> disable() override {
    return shell::xdg::disable_autostart(entry_);
  }

 private:
  shell::xdg::AutostartEntry entry_{};
};

}  // namespace

std::shared_ptr<LaunchAtLogin> xdg_launch_at_login() {
  return std::make_shared<XdgLaunchAtLogin>();
}

}  // namespace pacefold
