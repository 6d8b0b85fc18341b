// The display backend the application runs on, chosen once at start-up: the desktop backend when
// a display is present and one is linked in, the headless engine otherwise. A backend brings the
// engine, the tray, launch at login, the deep-link scheme registration and its own plug-ins
// (dialog, opener, store, ...).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <shell/engine.hpp>
#include <shell/plugin.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pacefold/lib/app_context.hpp"
#include "pacefold/lib/tray.hpp"

namespace pacefold {

// Launch at login (the desktop: an XDG autostart entry that starts "pacefold --minimized").
class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
};

// Registers the context's URL schemes for the current user (the desktop: an
// x-scheme-handler/pacefold desktop entry).
class DeepLinkRegistrar {
 public:
  virtual ~DeepLinkRegistrar() = default;
  virtual std::expected<void, std::string> register_all(
      const std::vector<std::string>& schemes) = 0;
};

struct Backend {
  std::string name;  // "headless", "gtk"
  std::shared_ptr<shell::Engine> engine;
  std::shared_ptr<TrayProvider> tray;
  std::shared_ptr<LaunchAtLogin> launch_at_login;
  std::shared_ptr<DeepLinkRegistrar> deep_links;
  // Registered after "single-instance" and before "sim-bridge", in this order. Their permissions
  // are the application context's.
  std::vector<shell::Plugin> plugins;
};

// What a desktop backend factory receives.
struct BackendRequest {
  const AppContext* context = nullptr;
  std::vector<std::string> args;
};

using BackendFactory = std::function<std::expected<Backend, std::string>(const BackendRequest&)>;

// No display: windows are labels, the tray lives in memory, launch at login and scheme
// registration are left alone (nothing on the system is changed). Tools and tests run on it.
Backend headless_backend();

// True when $WAYLAND_DISPLAY or $DISPLAY names a display; always on Windows.
bool display_present();

// The desktop factory when given and a display is present (a failing factory falls back to the
// headless backend with a warning); the headless backend otherwise. The program runs on what
// this answers, so its launch at login is the system's whatever the window backend: on Linux the
// headless fallback registers it as the desktop does.
Backend select_backend(const BackendFactory& desktop, const BackendRequest& request);

#if !defined(_WIN32)
// Linux: the current user's XDG autostart entry "pacefold.desktop", which starts this program
// with "--minimized"; disable removes it.
std::shared_ptr<LaunchAtLogin> xdg_launch_at_login();
#endif

#if defined(_WIN32)
// Windows: the headless engine with a notification-area tray (no web view is available there),
// launch at login and the URL schemes in the current user's registry.
BackendFactory win32_backend_factory();

// Where Windows looks for the current user's programs to start at login and for the program of
// each URL scheme (keys below HKEY_CURRENT_USER). Tests point them at keys of their own.
struct Win32Registration {
  std::string run_key = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  std::string run_value = "Pacefold";
  std::string classes_key = "Software\\Classes";
  std::string display_name = "Pacefold";
  std::filesystem::path program{};  // default: this program
  std::vector<std::string> launch_args{"--minimized"};
};
// The Run value: the program's quoted path and the launch arguments; disable removes it.
std::shared_ptr<LaunchAtLogin> win32_launch_at_login(Win32Registration where = {});
// Per scheme, <classes>\<scheme> with "URL Protocol" and shell\open\command running the
// program with the link.
std::shared_ptr<DeepLinkRegistrar> win32_deep_links(Win32Registration where = {});
// A Windows command line's argument: quoted when it holds a space, tab or quote, with
// backslashes before quotes doubled, as the C runtime reads it back.
std::string win32_command_arg(std::string_view arg);
#endif

#if defined(PF_HAVE_SHELL_GTK)
// The GTK/WebKitGTK backend, defined by the desktop glue when shell_gtk is linked in.
BackendFactory gtk_backend_factory();
#endif

}  // namespace pacefold

namespace pacefold {

// Managed state: the backend's system services, found by the setup hook and the preference
// commands.
struct DesktopServices {
  std::shared_ptr<LaunchAtLogin> launch_at_login;
  std::shared_ptr<DeepLinkRegistrar> deep_links;
  std::vector<std::string> schemes;
};

}  // namespace pacefold
