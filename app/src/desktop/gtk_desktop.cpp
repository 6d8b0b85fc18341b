// The desktop services of Pacefold on GTK: the AppIndicator tray, launch at login and the
// "pacefold" scheme registration through XDG desktop entries, and the desktop plug-ins.
#if defined(PF_HAVE_SHELL_GTK)

#include <future>
#include <pacefold/desktop/gtk_desktop.hpp>
#include <pacefold/lib/single_instance.hpp>
#include <shell/gtk/deep_link.hpp>
#include <shell/gtk/plugins.hpp>
#include <shell/gtk/tray.hpp>
#include <support/log.hpp>

#include "lib/lib_log.hpp"

namespace pacefold {

namespace {

// Runs fn on the GTK thread and waits for it; on that thread it runs at once.
template <class R>
R on_ui(shell::Engine& engine, std::function<R()> fn, R if_gone) {
  // Posting and then waiting here would block the very thread that has to run the task.
  if (engine.on_loop_thread()) return fn();
  // The task shares ownership of the promise, so it can still set a value after the caller has
  // stopped waiting and left.
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  if (!engine.post([promise, fn = std::move(fn)] { promise->set_value(fn()); })) return if_gone;
  // Running out of time does not withdraw the task: it may still run later, and its result is then
  // dropped with the promise.
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return if_gone;
  return future.get();
}

// Calls from other threads are posted to the GTK thread with their own copy of the shared pointer,
// so the tray outlives this object while such a call is queued. The engine is held weakly: an icon
// that is still around does not keep the engine alive.
class GtkTrayIcon final : public TrayIcon {
 public:
  GtkTrayIcon(std::weak_ptr<shell::Engine> engine, std::shared_ptr<shell::gtk::Tray> tray)
      : engine_(std::move(engine)), tray_(std::move(tray)) {}
  ~GtkTrayIcon() override {
    // The indicator belongs to the GTK thread; elsewhere it goes with the process.
    auto engine = engine_.lock();
    if (engine && engine->on_loop_thread()) {
      tray_.reset();
    } else if (!engine || !engine->post([tray = std::move(tray_)]() mutable { tray.reset(); })) {
      new std::shared_ptr<shell::gtk::Tray>(std::move(tray_));  // deliberately kept
    }
  }
  std::expected<void, std::string> set_tooltip(std::string_view text) override {
    // The text is copied because a posted call may run after the caller's view has ended;
    // set_item_text() copies for the same reason.
    return apply([text = std::string(text)](shell::gtk::Tray& tray) {
      tray.set_tooltip(text);
      return std::expected<void, std::string>{};
    });
  }
  std::expected<void, std::string> set_item_text(std::string_view item_id,
                                                 std::string_view text) override {
    return apply([id = std::string(item_id), text = std::string(text)](shell::gtk::Tray& tray) {
      return tray.set_item_text(id, text);
    });
  }

 private:
  std::expected<void, std::string> apply(
      std::function<std::expected<void, std::string>(shell::gtk::Tray&)> fn) {
    auto engine = engine_.lock();
    if (!engine) return std::unexpected(std::string("the window loop is not running"));
    // Fire and forget from other threads: the status task must never wait on the UI.
    if (engine->on_loop_thread()) return fn(*tray_);
    // From another thread, success means only that the change was queued. An error from fn itself
    // comes too late for the caller and goes to the log.
    if (!engine->post([tray = tray_, fn = std::move(fn)] {
          if (auto done = fn(*tray); !done) logger()->warn("tray: {}", done.error());
        })) {
      return std::unexpected(std::string("the window loop is not running"));
    }
    return {};
  }
  std::weak_ptr<shell::Engine> engine_;
  std::shared_ptr<shell::gtk::Tray> tray_;
};

class GtkTrayProvider final : public TrayProvider {
 public:
  explicit GtkTrayProvider(std::weak_ptr<shell::Engine> engine) : engine_(std::move(engine)) {}
  std::expected<std::shared_ptr<TrayIcon>, std::string> create(TrayIconSpec spec) override {
    auto engine = engine_.lock();
    if (!engine) return std::unexpected(std::string("the window loop is not running"));
    shell::gtk::TraySpec tray;
    tray.id = spec.id;
    tray.icon_rgba = spec.icon_rgba;
    tray.icon_width = spec.icon_width;
    tray.icon_height = spec.icon_height;
    tray.tooltip = spec.tooltip;
    for (const auto& item : spec.menu) tray.menu.push_back({item.id, item.text, item.enabled});
    // An indicator reports no clicks on the icon itself; a middle click shows the window.
    tray.secondary_item = "show_window";
    // Without a menu handler the tray is still made, and its choices do nothing.
    tray.on_item = [on_menu = spec.on_menu](std::string_view id) {
      if (on_menu) on_menu(id);
    };
    using Made = std::expected<std::shared_ptr<shell::gtk::Tray>, std::string>;
    // The type is spelled out because on_ui() deduces R from a std::function, which a bare lambda
    // would not match. The tray is returned as a shared pointer so that GtkTrayIcon can hand
    // copies to posted calls.
    std::function<Made()> make = [tray = std::move(tray)]() -> Made {
      auto made = shell::gtk::Tray::create(tray);
      if (!made) return std::unexpected(made.error());
      return std::shared_ptr<shell::gtk::Tray>(std::move(*made));
    };
    // The same text answers a loop that refused the task and one that did not finish it within ten
    // seconds.
    auto made = on_ui(*engine, std::move(make),
                      Made(std::unexpected(std::string("the window loop is not running"))));
    if (!made) return std::unexpected(made.error());
    return std::make_shared<GtkTrayIcon>(engine_, std::move(*made));
  }

 private:
  std::weak_ptr<shell::Engine> engine_;
};

// The whole list of schemes goes into one handler entry and is registered in a single call.
class XdgDeepLinks final : public DeepLinkRegistrar {
 public:
  std::expected<void, std::string> register_all(const std::vector<std::string>& schemes) override {
    shell::gtk::SchemeHandlerEntry entry;
    entry.schemes = schemes;
    return shell::gtk::register_scheme_handler(entry);
  }
};

}  // namespace

// The backend's engine must be set before this call: the tray provider takes its weak reference
// here, and with an empty one create() reports that the window loop is not running.
void equip_gtk_backend(Backend& backend, const BackendRequest& request) {
  backend.tray = std::make_shared<GtkTrayProvider>(backend.engine);
  backend.launch_at_login = xdg_launch_at_login();
  backend.deep_links = std::make_shared<XdgDeepLinks>();
  shell::gtk::DesktopPluginOptions plugins;
  // Without a context the plug-in options keep their defaults.
  if (request.context != nullptr) {
    plugins.store_folder = shell::gtk::app_data_folder(request.context->identifier);
    plugins.updater_endpoint = request.context->updater_endpoint;
    plugins.updater_pubkey = request.context->updater_pubkey;
    plugins.product_name = request.context->product_name;
    plugins.version = request.context->version;
  }
  // The state is looked up at each call, not captured here, so a link that arrives later is seen
  // as well. An application without a DeepLinkState gets no link.
  plugins.current_deep_link = [](const shell::AppHandle& app) -> std::optional<std::string> {
    auto state = app.try_state<DeepLinkState>();
    return state ? state->current() : std::nullopt;
  };
  backend.plugins = shell::gtk::desktop_plugins(plugins);
}

}  // namespace pacefold

#endif  // PF_HAVE_SHELL_GTK
