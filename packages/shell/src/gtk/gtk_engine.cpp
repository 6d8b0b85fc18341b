/*
 * Runs the application's windows, each a GTK window around a WebKit view, on the one thread that
 * created the engine. Calls from other threads are queued to the main loop, and those that need a
 * result wait for it with a time limit. Each window's state sits in a map keyed by label; GTK
 * signals carry a pointer to that state and report to the attached host. The entry leaves the map
 * only in the destroy handler, so every way of closing a window ends there. Create the engine,
 * attach a host, then run the loop on the same thread.
 */
#include "shell/gtk/gtk_engine.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <support/log.hpp>

#include "engine_impl.hpp"
#include "quit_signals.hpp"
#include "shell/gtk/opener.hpp"
#include "shell/page_bridge.hpp"

namespace shell::gtk {

namespace {

auto logger() { return support::log::get("shell::gtk"); }

// Before main(): WebKit's load-time threads exist already, the program's signal mask not yet.
[[maybe_unused]] const bool quit_signals_routed = [] {
  install_quit_signal_routing();
  return true;
}();

std::string not_found(std::string_view label) {
  return fmt::format("window `{}` not found", label);
}

struct Task {
  std::function<void()> fn;
};

// Exceptions stop here because they must not travel through GLib's C frames. Returning
// G_SOURCE_REMOVE makes the task run once.
gboolean run_task(gpointer data) {
  auto* task = static_cast<Task*>(data);
  try {
    task->fn();
  } catch (const std::exception& e) {
    logger()->error("loop task failed: {}", e.what());
  } catch (...) {
    logger()->error("loop task failed");
  }
  return G_SOURCE_REMOVE;
}

// GLib calls this when the source goes away, even if it was never dispatched, so a queued task is
// not leaked.
void free_task(gpointer data) { delete static_cast<Task*>(data); }

// A call from another thread waits for the loop at most this long, so that a loop that never
// runs cannot hang the caller.
constexpr auto kMarshalTimeout = std::chrono::seconds(10);

// The host pointer is read under the lock but called after its release, so a callback may use the
// engine again without deadlock. Without a host the event is dropped.
void notify(GtkEngine::Impl& engine, const std::string& label, WindowEventKind kind) {
  if (EngineHost* host = engine.current_host()) host->window_event(label, kind);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* parts = static_cast<WindowParts*>(data);
  // The core asks the window's handlers and destroys the window itself unless one cancels.
  if (EngineHost* host = parts->engine->current_host()) {
    // Copied because the host may destroy the window during the call, which frees parts.
    std::string label = parts->label;
    host->window_close_requested(label);
    // TRUE stops GTK from destroying the window itself. Without a host, FALSE below lets GTK do
    // so, and on_destroy cleans up.
    return TRUE;
  }
  return FALSE;
}

// The order matters: the engine and label are taken out first, then the channel and the signal
// handlers are detached so that nothing emitted later in the teardown reaches freed parts. The
// host is told last, when the label is already free for a new window.
void on_destroy(GtkWidget*, gpointer data) {
  auto* parts = static_cast<WindowParts*>(data);
  GtkEngine::Impl* engine = parts->engine;
  std::string label = parts->label;
  detach_page_channel(*parts);
  g_signal_handlers_disconnect_by_data(parts->view, parts);
  g_signal_handlers_disconnect_by_data(parts->window, parts);
  engine->windows.erase(label);  // parts is gone from here on
  notify(*engine, label, WindowEventKind::Destroyed);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* parts = static_cast<WindowParts*>(data);
  notify(*parts->engine, parts->label, WindowEventKind::Focused);
  // FALSE lets GTK go on with its own focus handling.
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* parts = static_cast<WindowParts*>(data);
  notify(*parts->engine, parts->label, WindowEventKind::Blurred);
  return FALSE;
}

void on_show(GtkWidget*, gpointer data) {
  auto* parts = static_cast<WindowParts*>(data);
  notify(*parts->engine, parts->label, WindowEventKind::Shown);
}

void on_hide(GtkWidget*, gpointer data) {
  auto* parts = static_cast<WindowParts*>(data);
  notify(*parts->engine, parts->label, WindowEventKind::Hidden);
}

// The GDK window does not exist before realization, so the hint cannot be set when the window is
// created.
void on_realize(GtkWidget* widget, gpointer data) {
  auto* parts = static_cast<WindowParts*>(data);
  if (parts->config.maximizable) return;
  // GDK_FUNC_ALL together with other bits means "all but these": the window manager offers no
  // maximize for this window.
  if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
    gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE));
  }
}

gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
  auto* parts = static_cast<WindowParts*>(data);
  // A window manager that ignores the hint above is overruled.
  if (!parts->config.maximizable && (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0) {
    gtk_window_unmaximize(GTK_WINDOW(widget));
  }
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* parts = static_cast<WindowParts*>(data);
  if (event == WEBKIT_LOAD_STARTED) ++parts->page_generation;
  // WebKit also reports a finished load after a failed one, so this callback does not prove that
  // the page loaded well.
  if (event == WEBKIT_LOAD_FINISHED && parts->engine->options.on_page_loaded) {
    parts->engine->options.on_page_loaded(parts->label);
  }
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* parts = static_cast<WindowParts*>(data);
  logger()->error("the page of window `{}` ended ({}); reloading it", parts->label,
                  reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
  // The reload starts a new load, which raises page_generation, so answers meant for the dead page
  // are dropped.
  webkit_web_view_reload(view);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* parts = static_cast<WindowParts*>(data);
  std::string_view address = uri == nullptr ? "" : uri;
  logger()->error("window `{}`: {} did not load: {}", parts->label,
                  address.substr(0, address.find_first_of("?#")),
                  error != nullptr && error->message != nullptr ? error->message : "unknown error");
  // FALSE leaves the showing of an error page to WebKit.
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  // New windows are refused; the navigation policy already sent external links to the browser.
  return nullptr;
}

// Automation is given the view of an existing window instead of a new one. The window is shown
// first because it may have been created hidden.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
  auto* engine = static_cast<GtkEngine::Impl*>(data);
  WindowParts* parts = engine->find(engine->options.automation_window);
  if (parts == nullptr) {
    logger()->warn("automation asked for a web view, but window `{}` does not exist",
                   engine->options.automation_window);
    return nullptr;
  }
  gtk_widget_show(parts->window);
  return parts->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* engine = static_cast<GtkEngine::Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, engine->options.automation_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Parts that cannot be read stay 0, so "1.2" becomes 1.2.0.
  std::sscanf(engine->options.automation_version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major),
                                      static_cast<guint64>(minor), static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), engine);
  logger()->info("automation session started");
}

GdkPixbuf* icon_pixbuf(const GtkEngineOptions& options) {
  const auto w = options.icon_width;
  const auto h = options.icon_height;
  // Expects four bytes per pixel without padding: a 2 by 2 icon needs exactly 16 bytes. The width
  // is widened first so that the product is computed in size_t. Any mismatch means no icon.
  if (w <= 0 || h <= 0 || options.icon_rgba.size() != static_cast<std::size_t>(w) * h * 4) {
    return nullptr;
  }
  // The pixels are copied here, and the pixbuf holds its own reference to the bytes, so the local
  // one can be released.
  GBytes* bytes = g_bytes_new(options.icon_rgba.data(), options.icon_rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, w, h, w * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// Runs fn on the loop's thread and returns its result. On that thread it is called directly, since
// waiting there for a queued task would block the loop that has to run it. A refused post and an
// expired wait both give on_timeout, but after an expired wait the task is still queued and may
// run later. The promise is therefore shared, and fn must own what it uses from the caller's
// stack. If a queued fn throws, run_task logs it, the promise stays unset and the caller waits out
// the full limit.
template <class R>
R marshal(GtkEngine::Impl& impl, std::function<R()> fn, R on_timeout) {
  if (std::this_thread::get_id() == impl.ui_thread) return fn();
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  if (!impl.post([promise, fn = std::move(fn)] { promise->set_value(fn()); })) return on_timeout;
  if (future.wait_for(kMarshalTimeout) != std::future_status::ready) return on_timeout;
  return future.get();
}

// Serves marshal as the answer both for a loop that has ended and for one that did not respond in
// time.
std::expected<void, std::string> loop_gone() {
  return std::unexpected(std::string("the window loop is not running"));
}

}  // namespace

// This also initialises GTK, so the first call belongs on the thread that will run the loop.
bool display_available() { return gtk_init_check(nullptr, nullptr) != FALSE; }

bool GtkEngine::Impl::post(std::function<void()> fn) {
  // State 0 is accepted: tasks posted before run() wait in the queue until the loop starts.
  if (state.load() == 2 || quit_requested.load()) return false;
  // Adding a source is thread-safe. Default priority puts tasks level with ordinary events instead
  // of letting a busy loop hold them back as idle work.
  g_idle_add_full(G_PRIORITY_DEFAULT, &run_task, new Task{std::move(fn)}, &free_task);
  return true;
}

bool GtkEngine::Impl::is_app_uri(std::string_view uri) const {
  const std::string prefix = options.scheme + "://localhost/";
  return uri.starts_with(prefix);
}

void GtkEngine::Impl::open_external(std::string_view uri) const {
  // A callback in the options replaces the system launcher entirely.
  if (options.open_external) {
    options.open_external(uri);
    return;
  }
  if (auto opened = launch_default_for_uri(uri); !opened) {
    logger()->warn("could not open {}: {}", uri, opened.error());
  }
}

void GtkEngine::Impl::evaluate(WindowParts& parts, const std::string& script) {
#if WEBKIT_CHECK_VERSION(2, 40, 0)
  // No callback is passed, so the script's result and its errors are discarded and the call
  // returns before the script has run.
  webkit_web_view_evaluate_javascript(parts.view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
#else
  webkit_web_view_run_javascript(parts.view, script.c_str(), nullptr, nullptr, nullptr);
#endif
}

// The calling thread becomes the only one allowed to run the loop and touch the windows.
std::expected<std::shared_ptr<GtkEngine>, std::string> GtkEngine::create(GtkEngineOptions options) {
  if (!display_available()) return std::unexpected(std::string("cannot open a display"));
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  // A weak reference, so the state does not keep itself alive.
  impl->self = impl;
  impl->ui_thread = std::this_thread::get_id();
  impl->loop = g_main_loop_new(nullptr, FALSE);
  impl->context = webkit_web_context_new();
  // Done before any view is made from this context, so the first page can already use the scheme.
  register_app_scheme(*impl);
  if (impl->options.automation) {
    webkit_web_context_set_automation_allowed(impl->context, TRUE);
    g_signal_connect(impl->context, "automation-started", G_CALLBACK(on_automation_started),
                     impl.get());
  }
  return std::shared_ptr<GtkEngine>(new GtkEngine(std::move(impl)));
}

GtkEngine::GtkEngine(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkEngine::~GtkEngine() {
  if (std::this_thread::get_id() == impl_->ui_thread) {
    // Ends because destroying a window runs on_destroy, which erases its entry; always taking the
    // first entry avoids iterators that the erase would invalidate.
    while (!impl_->windows.empty()) {
      GtkWidget* window = impl_->windows.begin()->second->window;
      {
        std::lock_guard lock(impl_->host_m);
        // Cleared before the destruction so that the host gets no Destroyed events from an engine
        // that is going away.
        impl_->host = nullptr;
      }
      gtk_widget_destroy(window);
    }
    if (impl_->context != nullptr) g_object_unref(impl_->context);
    if (impl_->loop != nullptr) g_main_loop_unref(impl_->loop);
  }
  // Elsewhere the GTK objects cannot be touched; the process is ending with them anyway.
}

// Passing null detaches the host. The lock allows this from any thread while the loop reads the
// pointer.
void GtkEngine::attach(EngineHost* host) {
  std::lock_guard lock(impl_->host_m);
  impl_->host = host;
}

void GtkEngine::run() {
  if (std::this_thread::get_id() != impl_->ui_thread) {
    logger()->error("the window loop must run on the thread that initialised GTK");
    return;
  }
  // The quit flag is never reset, so after quit() the loop cannot be started again.
  if (impl_->quit_requested.load()) return;
  impl_->state = 1;
  g_main_loop_run(impl_->loop);
  // From here on post() refuses tasks, and marshalled calls from other threads fail at once
  // instead of waiting.
  impl_->state = 2;
}

void GtkEngine::quit() {
  // Set before the loop is told to stop, so post() already refuses new work while the loop winds
  // down.
  impl_->quit_requested = true;
  // Thread-safe, and a quit before run() is remembered by quit_requested.
  g_main_loop_quit(impl_->loop);
}

bool GtkEngine::post(std::function<void()> fn) { return impl_->post(std::move(fn)); }

bool GtkEngine::on_loop_thread() const { return std::this_thread::get_id() == impl_->ui_thread; }

std::expected<std::string, std::string> GtkEngine::page_uri(std::string_view url) const {
  if (impl_->is_app_uri(url)) return std::string(url);
  // The last test finds a scheme without slashes: in "mailto:x" the colon is at 6 and there is no
  // slash, so npos is larger and it is refused. In "a/b:c" the colon at 3 comes after the slash at
  // 1, so it passes as a path.
  if (url.find("://") != std::string_view::npos || url.starts_with("//") ||
      url.find(':') < url.find('/')) {
    return std::unexpected(fmt::format("a window shows only the application's pages, not {}", url));
  }
  while (url.starts_with('/')) url.remove_prefix(1);
  return fmt::format("{}://localhost/{}", impl_->options.scheme, url);
}

bool GtkEngine::is_app_uri(std::string_view uri) const { return impl_->is_app_uri(uri); }

// The configuration is captured by value because the task may still run after a waiting caller has
// given up.
std::expected<void, std::string> GtkEngine::create_window(const WindowConfig& config) {
  std::function<std::expected<void, std::string>()> fn =
      [impl = impl_.get(), this, config]() -> std::expected<void, std::string> {
    if (impl->windows.contains(config.label)) {
      return std::unexpected(fmt::format("a window with label `{}` already exists", config.label));
    }
    // Checked before any widget exists, so a refused address leaves nothing to undo.
    auto uri = page_uri(config.url);
    if (!uri) return std::unexpected(uri.error());

    auto parts = std::make_unique<WindowParts>();
    parts->label = config.label;
    parts->config = config;
    parts->engine = impl;
    // Stays valid after the unique_ptr moves into the map, since the object itself does not move.
    // The signal handlers below depend on that until on_destroy.
    WindowParts* p = parts.get();

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    p->window = window;
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<gint>(config.width),
                                static_cast<gint>(config.height));
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable ? TRUE : FALSE);
    if (config.min_width || config.min_height) {
      GdkGeometry geometry{};
      // A bound that is not given becomes 0, which leaves that dimension without a minimum.
      geometry.min_width = static_cast<gint>(config.min_width.value_or(0));
      geometry.min_height = static_cast<gint>(config.min_height.value_or(0));
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (config.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (config.always_on_top) gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    if (GdkPixbuf* icon = icon_pixbuf(impl->options)) {
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      g_object_unref(icon);
    }

    p->content = webkit_user_content_manager_new();
    // These properties can be set only during construction, so the view cannot be made first and
    // configured afterwards.
    p->view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", impl->context, "user-content-manager", p->content,
        "is-controlled-by-automation", impl->options.automation ? TRUE : FALSE, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(p->view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Console lines of the pages go to standard output when asked for (diagnostics).
    if (g_getenv("PF_PAGE_CONSOLE") != nullptr) {
      webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    }
    // Both are attached before the first load, so that the first page already has its channel and
    // its navigation is checked.
    attach_page_channel(*p);
    attach_navigation_policy(*p);

    g_signal_connect(p->view, "load-changed", G_CALLBACK(on_load_changed), p);
    g_signal_connect(p->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), p);
    g_signal_connect(p->view, "load-failed", G_CALLBACK(on_load_failed), p);
    g_signal_connect(p->view, "create", G_CALLBACK(on_create), p);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), p);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), p);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), p);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), p);
    g_signal_connect(window, "show", G_CALLBACK(on_show), p);
    g_signal_connect(window, "hide", G_CALLBACK(on_hide), p);
    g_signal_connect(window, "realize", G_CALLBACK(on_realize), p);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), p);

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(p->view));
    // Entered before the load begins, so callbacks during loading can find the window by its
    // label.
    impl->windows.emplace(config.label, std::move(parts));
    webkit_web_view_load_uri(p->view, uri->c_str());
    gtk_widget_show(GTK_WIDGET(p->view));
    // Shown after the handlers are connected, so the host hears of it. A hidden window loads its
    // page all the same.
    if (config.visible) gtk_widget_show(window);
    return {};
  };
  return marshal(*impl_, std::move(fn), loop_gone());
}

// Destroys without asking: no "delete-event" is sent, so the host gets no close request, only the
// Destroyed event. The label is copied because the caller's view may be gone when the task runs.
std::expected<void, std::string> GtkEngine::destroy_window(std::string_view label) {
  std::function<std::expected<void, std::string>()> fn =
      [impl = impl_.get(), owned = std::string(label)]() -> std::expected<void, std::string> {
    WindowParts* parts = impl->find(owned);
    if (parts == nullptr) return std::unexpected(not_found(owned));
    gtk_widget_destroy(parts->window);  // "destroy" forgets it and tells the host
    return {};
  };
  return marshal(*impl_, std::move(fn), loop_gone());
}

namespace {
// Common path of the operations that only act on an existing window: it looks the label up on the
// loop's thread, where the map may be read, and fails if the window is unknown.
std::expected<void, std::string> with_window(GtkEngine::Impl& impl, std::string_view label,
                                             std::function<void(WindowParts&)> action) {
  std::function<std::expected<void, std::string>()> fn =
      [&impl, owned = std::string(label),
       action = std::move(action)]() -> std::expected<void, std::string> {
    WindowParts* parts = impl.find(owned);
    if (parts == nullptr) return std::unexpected(not_found(owned));
    action(*parts);
    return {};
  };
  return marshal(impl, std::move(fn), loop_gone());
}
}  // namespace

std::expected<void, std::string> GtkEngine::show_window(std::string_view label) {
  return with_window(*impl_, label, [](WindowParts& p) { gtk_widget_show(p.window); });
}

std::expected<void, std::string> GtkEngine::hide_window(std::string_view label) {
  return with_window(*impl_, label, [](WindowParts& p) { gtk_widget_hide(p.window); });
}

std::expected<void, std::string> GtkEngine::unminimize_window(std::string_view label) {
  return with_window(*impl_, label,
                     [](WindowParts& p) { gtk_window_deiconify(GTK_WINDOW(p.window)); });
}

std::expected<void, std::string> GtkEngine::focus_window(std::string_view label) {
  return with_window(*impl_, label, [](WindowParts& p) {
    gtk_window_present(GTK_WINDOW(p.window));
    // Presenting raises the window; this also moves the keyboard focus into the page.
    gtk_widget_grab_focus(GTK_WIDGET(p.view));
  });
}

std::expected<bool, std::string> GtkEngine::is_window_visible(std::string_view label) {
  std::function<std::expected<bool, std::string>()> fn =
      [impl = impl_.get(), owned = std::string(label)]() -> std::expected<bool, std::string> {
    WindowParts* parts = impl->find(owned);
    if (parts == nullptr) return std::unexpected(not_found(owned));
    // This is GTK's own show/hide flag, so a minimized window still counts as visible.
    return gtk_widget_get_visible(parts->window) != FALSE;
  };
  // The helper's result type holds no bool, so its error text is wrapped again in the type needed
  // here.
  return marshal(*impl_, std::move(fn),
                 std::expected<bool, std::string>(std::unexpected(loop_gone().error())));
}

// Sends without waiting and reports nothing: an unknown window, a foreign page or an ended loop
// silently drops the event.
void GtkEngine::deliver_event(std::string_view label, std::string_view event,
                              const std::string& payload_json) {
  // The guard makes the script do nothing in a page where the bridge object is absent.
  std::string script = "if (window.__PACEFOLD__) {" + event_script(event, payload_json) + "}";
  // The task may outlive the engine, so it holds a weak reference and an owned copy of the label.
  auto deliver = [weak = std::weak_ptr<Impl>(impl_), owned = std::string(label),
                  script = std::move(script)] {
    auto impl = weak.lock();
    if (!impl) return;
    WindowParts* parts = impl->find(owned);
    if (parts == nullptr) return;
    // Read at delivery, not when the event was queued, because the page may have changed in
    // between.
    const gchar* uri = webkit_web_view_get_uri(parts->view);
    // Events are the application's own business: never handed to a page of another origin.
    if (uri == nullptr || !impl->is_app_uri(uri)) return;
    impl->evaluate(*parts, script);
  };
  // On the loop's thread the event goes out at once and so overtakes events that other threads
  // have queued.
  if (on_loop_thread()) {
    deliver();
  } else {
    impl_->post(std::move(deliver));
  }
}

std::expected<std::string, std::string> GtkEngine::current_uri(std::string_view label) {
  std::function<std::expected<std::string, std::string>()> fn =
      [impl = impl_.get(),
       owned = std::string(label)]() -> std::expected<std::string, std::string> {
    WindowParts* parts = impl->find(owned);
    if (parts == nullptr) return std::unexpected(not_found(owned));
    const gchar* uri = webkit_web_view_get_uri(parts->view);
    // Copied because the string belongs to the view. It is empty while the view has no address.
    return std::string(uri == nullptr ? "" : uri);
  };
  return marshal(*impl_, std::move(fn),
                 std::expected<std::string, std::string>(std::unexpected(loop_gone().error())));
}

// Success means that the window exists and the script was handed to its view, not that the script
// ran without error.
std::expected<void, std::string> GtkEngine::run_script(std::string_view label, std::string script) {
  return with_window(*impl_, label,
                     [impl = impl_.get(), script = std::move(script)](WindowParts& p) {
                       impl->evaluate(p, script);
                     });
}

}  // namespace shell::gtk
