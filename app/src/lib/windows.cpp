/*
 * Opens, focuses, hides and restores the application's windows, with the window label as the key
 * that decides between reusing a window and creating one. Sending the main window to the tray
 * destroys it, so coming back means building a new window and attaching the close handler again.
 * Closing the window and double-clicking the tray icon both lead to main_window_to_tray, and
 * recreate_main_window is the way back. Viewer and debug windows share one open-or-focus path.
 */
#include "pacefold/lib/windows.hpp"

#include <pacefold/preferences/preferences.hpp>
#include <support/log.hpp>

#include "lib_log.hpp"
#include "pacefold/lib/app_context.hpp"

namespace pacefold {

namespace {

// The results are dropped so that a step that fails does not keep the later ones from being tried.
void bring_to_front(const shell::Window& w) {
  (void)w.show();
  (void)w.unminimize();
  (void)w.set_focus();
}

std::expected<std::string, std::string> open_or_focus(const shell::AppHandle& app,
                                                      shell::WindowConfig config) {
  // A window that is already open is raised as it is, and the rest of config is ignored. The
  // caller gets the same label either way.
  if (auto existing = app.get_window(config.label)) {
    bring_to_front(*existing);
    return config.label;
  }
  // Kept aside because config is moved into create_window on the next line.
  std::string label = config.label;
  auto created = app.create_window(std::move(config));
  if (!created) return std::unexpected(created.error());
  return label;
}

}  // namespace

shell::WindowConfig viewer_window_config(std::string label) {
  return shell::WindowConfig{.label = std::move(label),
                             .url = "index.html",
                             .title = "Pacefold Local Analysis (*In Testing - UI might change)",
                             .width = 1280,
                             .height = 860,
                             .min_width = 900,
                             .min_height = 620,
                             .resizable = true,
                             .maximizable = true,
                             .centered = true,
                             .create_at_startup = false};
}

// The label is fixed, so open_live_debug raises the open window when called again instead of
// adding a second one.
shell::WindowConfig live_debug_window_config() {
  return shell::WindowConfig{.label = std::string(kLiveDebugWindow),
                             .url = "index.html",
                             .title = "Live Track Map Debug",
                             .width = 800,
                             .height = 800,
                             .min_width = 400,
                             .min_height = 400,
                             .resizable = true,
                             .maximizable = true,
                             .centered = true,
                             .always_on_top = true,
                             .create_at_startup = false};
}

void on_main_window_event(const shell::AppHandle& app, shell::WindowEvent& event) {
  if (event.kind() != shell::WindowEventKind::CloseRequested) return;
  // Preferences are loaded on every close request, so a changed setting applies to the next close
  // without a restart. With a value other than "tray" the close goes ahead untouched.
  if (load_preferences().closeBehavior != "tray") return;
  event.prevent_close();
  main_window_to_tray(app);
}

// The handler belongs to one window and is lost with it, so it has to be attached again to each
// new main window. Without it, closing would skip the tray setting.
void attach_main_window_handler(const shell::AppHandle& app) {
  auto window = app.get_window(kMainWindow);
  if (!window) return;
  (void)window->on_window_event(
      [app](shell::WindowEvent& event) { on_main_window_event(app, event); });
}

void main_window_to_tray(const shell::AppHandle& app) {
  auto window = app.get_window(kMainWindow);
  if (!window) return;
  (void)window->destroy();
  logger()->info("Main window destroyed (minimized to tray — saving memory)");
}

void recreate_main_window(const shell::AppHandle& app) {
  if (auto window = app.get_window(kMainWindow)) {
    bring_to_front(*window);
    return;
  }
  auto config = main_window_config();
  // The window is being created right here, on demand, so the startup flag is turned off.
  config.create_at_startup = false;
  auto created = app.create_window(std::move(config));
  if (!created) {
    logger()->error("Failed to recreate main window: {}", created.error());
    return;
  }
  attach_main_window_handler(app);
}

void on_tray_icon_event(const shell::AppHandle& app, TrayIconEventKind kind) {
  if (kind != TrayIconEventKind::DoubleClick) return;
  auto window = app.get_window(kMainWindow);
  if (!window) {
    recreate_main_window(app);
    return;
  }
  auto visible = window->is_visible();
  // A visible window goes to the tray. A failed visibility query is treated like a hidden window,
  // which is shown and focused.
  if (visible && *visible) {
    main_window_to_tray(app);
    return;
  }
  (void)window->show();
  (void)window->set_focus();
}

std::expected<std::string, std::string> open_viewer_window(const shell::AppHandle& app,
                                                           const std::optional<std::string>& id) {
  // Each id gets its own window: id "42" gives the label "viewer-42", and asking for it again
  // focuses that window. Without an id the shared kViewerWindow label is used.
  std::string label = id ? "viewer-" + *id : std::string(kViewerWindow);
  return open_or_focus(app, viewer_window_config(std::move(label)));
}

std::expected<std::string, std::string> open_live_debug(const shell::AppHandle& app) {
  return open_or_focus(app, live_debug_window_config());
}

bool is_app_page_url(std::string_view url) {
  const std::string scheme_prefix = std::string(kAssetScheme) + "://";
  if (url.starts_with(scheme_prefix)) return true;
  // A relative page of a window definition ("index.html", "/index.html"): no scheme, no
  // authority.
  if (url.starts_with("//")) return false;
  // A colon before the first '/', '?' or '#' marks a scheme, so "mailto:x" is refused.
  // "page?t=1:30" stops at '?' and "/a:b" at '/', so both count as relative pages, as does an
  // empty URL.
  for (char c : url) {
    if (c == ':') return false;
    if (c == '/' || c == '?' || c == '#') break;
  }
  return true;
}

}  // namespace pacefold
