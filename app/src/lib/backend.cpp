/*
 * Picks the set of services the program runs on. select_backend tries the desktop factory when one
 * was given and a display is present; without either, or when the factory fails, it falls back to
 * the headless set, whose launch-at-login and deep-link parts report success and do nothing. Off
 * Windows that fallback then gets the XDG launch at login in place of the empty one.
 */
#include "pacefold/lib/backend.hpp"

#include <cstdlib>
#include <shell/headless.hpp>
#include <support/log.hpp>

namespace pacefold {

namespace {

class NoLaunchAtLogin final : public LaunchAtLogin {
 public:
  std::expected<void, std::string> enable() override { return {}; }
  std::expected<void, std::string> disable() override { return {}; }
};

class NoDeepLinkRegistrar final : public DeepLinkRegistrar {
 public:
  std::expected<void, std::string> register_all(const std::vector<std::string>&) override {
    return {};
  }
};

// A variable that is set but empty counts as missing.
[[maybe_unused]] bool set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

Backend headless_backend() {
  Backend b;
  b.name = "headless";
  b.engine = std::make_shared<shell::HeadlessEngine>();
  b.tray = std::make_shared<HeadlessTray>();
  b.launch_at_login = std::make_shared<NoLaunchAtLogin>();
  b.deep_links = std::make_shared<NoDeepLinkRegistrar>();
  return b;
}

bool display_present() {
#if defined(_WIN32)
  return true;  // a Windows session always has its desktop
#else
  return set("WAYLAND_DISPLAY") || set("DISPLAY");
#endif
}

Backend select_backend(const BackendFactory& desktop, const BackendRequest& request) {
  if (desktop && display_present()) {
    auto made = desktop(request);
    if (made) return std::move(*made);
    support::log::get("pacefold_lib")
        ->warn("Desktop backend unavailable, running headless: {}", made.error());
  }
  Backend backend = headless_backend();
#if !defined(_WIN32)
  backend.launch_at_login = xdg_launch_at_login();
#endif
  return backend;
}

}  // namespace pacefold
