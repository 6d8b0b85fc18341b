// A tray icon through the Windows notification area (Shell_NotifyIconW): an icon, a tooltip and
// a menu of plain items shown on a right click. The icon lives on a thread of its own that owns
// a hidden window receiving the icon's messages; every method may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace shell::win32 {

struct TrayMenuEntry {
  std::string id;
  std::string text;
  bool enabled = true;
};

enum class TrayIconEvent { click, double_click };

struct TraySpec {
  std::string id;
  // RGBA rows without padding.
  std::vector<std::uint8_t> icon_rgba;
  int icon_width = 0;
  int icon_height = 0;
  std::string tooltip;
  std::vector<TrayMenuEntry> menu;
  // Called on the icon's thread: the chosen item's id, and left clicks on the icon.
  std::function<void(std::string_view id)> on_item;
  std::function<void(TrayIconEvent)> on_icon;
};

class Tray {
 public:
  // Fails when the notification area refuses the icon (no shell running, for one).
  static std::expected<std::unique_ptr<Tray>, std::string> create(TraySpec spec);
  ~Tray();  // removes the icon and ends its thread

  // The notification area keeps 127 characters of a tooltip; longer texts are cut there.
  void set_tooltip(std::string_view text);
  std::expected<void, std::string> set_item_text(std::string_view id, std::string_view text);

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell::win32
