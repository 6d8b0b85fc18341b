// A tray icon through Ayatana AppIndicator: an icon, a title and a menu of plain items. Every
// method must be called on the GTK loop's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace shell::gtk {

struct TrayMenuEntry {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TraySpec {
  std::string id;
  // RGBA rows without padding.
  std::vector<std::uint8_t> icon_rgba;
  int icon_width = 0;
  int icon_height = 0;
  std::string tooltip;
  std::vector<TrayMenuEntry> menu;
  // The item of the menu that a middle click on the icon activates (empty: none).
  std::string secondary_item;
  // Called on the loop's thread with the chosen item's id.
  std::function<void(std::string_view id)> on_item;
};

class Tray {
 public:
  static std::expected<std::unique_ptr<Tray>, std::string> create(TraySpec spec);
  ~Tray();

  // AppIndicator has no tooltip: the title stands in for it where the panel shows one.
  void set_tooltip(std::string_view text);
  std::expected<void, std::string> set_item_text(std::string_view id, std::string_view text);

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell::gtk
