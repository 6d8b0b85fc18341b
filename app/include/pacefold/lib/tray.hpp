// The tray icon: its menu model, the texts that mirror the recorder's state, the menu actions and
// the 2-second status task. A display backend provides the icon itself through TrayProvider (the
// desktop binds it to AppIndicator); HeadlessTray keeps everything in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <pacefold/recorder/recorder_status.hpp>
#include <shell/app.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pacefold/lib/windows.hpp"

namespace pacefold {

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kRecorderStatusChangedEvent = "recorder-status-changed";

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool operator==(const TrayMenuItem&) const = default;
};

// show_window, open_viewer, sep1, status, sep2, quit: plain text items (the separator lines are
// disabled items of twelve U+2500), no accelerators.
std::vector<TrayMenuItem> tray_menu_items();

struct TrayTexts {
  std::string tooltip;
  std::string status_line;
  bool operator==(const TrayTexts&) const = default;
};
TrayTexts tray_texts(const RecorderStatus& status);

// May be called from any thread: a desktop icon carries each change over to its UI thread, in
// the order made.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual std::expected<void, std::string> set_tooltip(std::string_view text) = 0;
  virtual std::expected<void, std::string> set_item_text(std::string_view item_id,
                                                         std::string_view text) = 0;
};

struct TrayIconSpec {
  std::string id;
  // 32 x 32 RGBA.
  std::vector<std::uint8_t> icon_rgba;
  int icon_width = 32;
  int icon_height = 32;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  // Both called on the run loop's thread.
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void(TrayIconEventKind)> on_icon;
};

class TrayProvider {
 public:
  virtual ~TrayProvider() = default;
  virtual std::expected<std::shared_ptr<TrayIcon>, std::string> create(TrayIconSpec spec) = 0;
};

// No display: icons live in memory; tests read them and click their items.
class HeadlessTray final : public TrayProvider {
 public:
  struct Icon;
  std::expected<std::shared_ptr<TrayIcon>, std::string> create(TrayIconSpec spec) override;

  bool has(std::string_view id) const;
  std::string tooltip(std::string_view id) const;
  std::string item_text(std::string_view id, std::string_view item_id) const;
  std::vector<TrayMenuItem> menu(std::string_view id) const;
  // As the user choosing a menu item / acting on the icon (called on the caller's thread).
  void click(std::string_view id, std::string_view item_id) const;
  void icon_event(std::string_view id, TrayIconEventKind kind) const;
  // The next create() fails with this text (empty: succeeds).
  void fail_next_create(std::string text);

 private:
  std::shared_ptr<Icon> find(std::string_view id) const;
  mutable std::mutex m_;
  std::map<std::string, std::shared_ptr<Icon>, std::less<>> icons_;
  std::string fail_text_;
};

// Managed state: the tray icons by id.
class TrayRegistry {
 public:
  void add(std::string id, std::shared_ptr<TrayIcon> icon);
  std::shared_ptr<TrayIcon> get(std::string_view id) const;

 private:
  mutable std::mutex m_;
  std::map<std::string, std::shared_ptr<TrayIcon>, std::less<>> icons_;
};

// Managed state: the menu's "status" item.
struct TrayStatusItem {
  std::shared_ptr<TrayIcon> icon;
  std::expected<void, std::string> set_text(std::string_view text) const {
    return icon->set_item_text("status", text);
  }
};

// Builds the menu and the icon "main" (tooltip "Pacefold — Idle"), registers TrayRegistry and
// TrayStatusItem, logs "System tray created". An error of the provider is returned.
std::expected<void, std::string> create_tray(const shell::AppHandle& app, TrayProvider& provider,
                                             std::vector<std::uint8_t> icon_rgba);

void on_tray_menu_event(const shell::AppHandle& app, std::string_view item_id);

// Every `period`: reads the recorder's status; when the status line changed, rewrites the tooltip
// and the status item and emits "recorder-status-changed". Runs until the runtime stops.
void spawn_tray_status_task(const shell::AppHandle& app,
                            std::chrono::steady_clock::duration period = std::chrono::seconds(2));

}  // namespace pacefold
