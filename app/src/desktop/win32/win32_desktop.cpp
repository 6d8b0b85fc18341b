// Pacefold on Windows: the headless engine (the desktop window needs a web view this build does
// not have) with the notification-area tray, launch at login and the URL schemes in the
// registry. Where the system has no notification area the icon stays in memory, so the
// recorder and the local API still run.
#include <memory>
#include <shell/win32/tray.hpp>
#include <support/log.hpp>

#include "pacefold/lib/backend.hpp"

namespace pacefold {

namespace {

auto desktop_logger() { return support::log::get("pacefold_lib"); }

class Win32TrayIcon final : public TrayIcon {
 public:
  explicit Win32TrayIcon(std::unique_ptr<shell::win32::Tray> tray) : tray_(std::move(tray)) {}
  std::expected<void, std::string> set_tooltip(std::string_view text) override {
    tray_->set_tooltip(text);
    return {};
  }
  std::expected<void, std::string> set_item_text(std::string_view item_id,
                                                 std::string_view text) override {
    return tray_->set_item_text(item_id, text);
  }

 private:
  std::unique_ptr<shell::win32::Tray> tray_;
};

class Win32TrayProvider final : public TrayProvider {
 public:
  explicit Win32TrayProvider(std::weak_ptr<shell::Engine> engine) : engine_(std::move(engine)) {}

  std::expected<std::shared_ptr<TrayIcon>, std::string> create(TrayIconSpec spec) override {
    shell::win32::TraySpec tray;
    tray.id = spec.id;
    tray.icon_rgba = spec.icon_rgba;
    tray.icon_width = spec.icon_width;
    tray.icon_height = spec.icon_height;
    tray.tooltip = spec.tooltip;
    for (const auto& item : spec.menu) tray.menu.push_back({item.id, item.text, item.enabled});
    // The icon's thread hands every choice to the run loop, where the handlers expect to be.
    tray.on_item = [engine = engine_, on_menu = spec.on_menu](std::string_view id) {
      if (auto e = engine.lock(); e && on_menu) {
        e->post([on_menu, id = std::string(id)] { on_menu(id); });
      }
    };
    tray.on_icon = [engine = engine_, on_icon = spec.on_icon](shell::win32::TrayIconEvent event) {
      const TrayIconEventKind kind = event == shell::win32::TrayIconEvent::double_click
                                         ? TrayIconEventKind::DoubleClick
                                         : TrayIconEventKind::Click;
      if (auto e = engine.lock(); e && on_icon) e->post([on_icon, kind] { on_icon(kind); });
    };
    auto made = shell::win32::Tray::create(std::move(tray));
    if (!made) {
      desktop_logger()->warn("System tray unavailable, keeping the icon in memory: {}",
                             made.error());
      return fallback_.create(std::move(spec));
    }
    return std::make_shared<Win32TrayIcon>(std::move(*made));
  }

 private:
  std::weak_ptr<shell::Engine> engine_;
  HeadlessTray fallback_;
};

}  // namespace

BackendFactory win32_backend_factory() {
  return [](const BackendRequest&) -> std::expected<Backend, std::string> {
    Backend backend = headless_backend();
    backend.name = "win32";
    backend.tray = std::make_shared<Win32TrayProvider>(backend.engine);
    backend.launch_at_login = win32_launch_at_login();
    backend.deep_links = win32_deep_links();
    return backend;
  };
}

}  // namespace pacefold
