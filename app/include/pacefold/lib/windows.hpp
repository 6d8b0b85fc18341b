// The application's windows: "main", the local analysis viewer ("viewer", "viewer-<session>")
// and the live track-map debug window ("live-debug"); the close-to-tray rule of the main window
// and its re-creation on demand.
#pragma once

#include <expected>
#include <optional>
#include <shell/app.hpp>
#include <shell/window.hpp>
#include <string>

namespace pacefold {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kViewerWindow = "viewer";
inline constexpr std::string_view kLiveDebugWindow = "live-debug";

shell::WindowConfig viewer_window_config(std::string label);
shell::WindowConfig live_debug_window_config();

// Close request of the main window: with closeBehavior "tray" the close is cancelled and the
// window destroyed to the tray; otherwise it closes normally.
void on_main_window_event(const shell::AppHandle& app, shell::WindowEvent& event);
// Registers on_main_window_event on the window "main" when it exists.
void attach_main_window_handler(const shell::AppHandle& app);
void main_window_to_tray(const shell::AppHandle& app);
// Brings "main" to the front, or builds it anew from its definition.
void recreate_main_window(const shell::AppHandle& app);

enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };
void on_tray_icon_event(const shell::AppHandle& app, TrayIconEventKind kind);

// "viewer-<id>" with a session id (even an empty one), else "viewer"; an existing window comes
// to the front. Returns the label or the shell's error text.
std::expected<std::string, std::string> open_viewer_window(const shell::AppHandle& app,
                                                           const std::optional<std::string>& id);
std::expected<std::string, std::string> open_live_debug(const shell::AppHandle& app);

// Whether a page of this URL may be shown inside an application window: only the application's
// own pages (its asset scheme, or the relative page of a window definition). Every other origin
// opens in the system browser instead.
bool is_app_page_url(std::string_view url);

}  // namespace pacefold
