// The desktop backend: GTK windows with WebKitGTK pages served from the embedded asset table.
// Compiled when the build links shell_gtk (PF_HAVE_SHELL_GTK); the desktop tray, launch at login,
// scheme registration and desktop plug-ins are added by equip_gtk_backend.
#if defined(PF_HAVE_SHELL_GTK)

#include <algorithm>
#include <cstdlib>
#include <shell/gtk/gtk_engine.hpp>
#include <shell/gtk/opener.hpp>
#include <support/json.hpp>

#include "pacefold/desktop/gtk_desktop.hpp"
#include "pacefold/lib/backend.hpp"

namespace pacefold {

BackendFactory gtk_backend_factory() {
  return [](const BackendRequest& request) -> std::expected<Backend, std::string> {
    if (!shell::gtk::display_available()) return std::unexpected(std::string("no display"));
    shell::gtk::GtkEngineOptions options;
    options.scheme = std::string(kAssetScheme);
    const assets::AssetTable* table = request.context->assets;
    options.lookup = [table](std::string_view path) { return table->get(path); };
    // Other origins never load inside a window; web, mail and telephone links go to the
    // desktop's own application, anything else is dropped.
    options.open_external = [](std::string_view uri) {
      if (shell::gtk::shell_open_allowed(uri)) (void)shell::gtk::launch_default_for_uri(uri);
    };
    options.icon_rgba = request.context->default_icon;
    options.icon_width = 32;
    options.icon_height = 32;
    // WebKitWebDriver starts the program with this flag for page tests; nothing else does.
    const auto& args = request.args;
    options.automation = std::find(args.begin(), args.end(), "--automation") != args.end();
    options.automation_name = request.context->product_name;
    options.automation_version = request.context->version;
    // Page tests point the page's cloud site at a loopback stand-in, so no request leaves the
    // machine; honoured under automation only.
    if (const char* origin = std::getenv("PF_TEST_CLOUD_ORIGIN");
        options.automation && origin != nullptr && *origin != '\0') {
      std::string quoted;
      support::json::append_string(quoted, origin);
      options.automation_script = "window.__PACEFOLD_TEST__ = { cloudOrigin: " + quoted + " };";
    }
    auto engine = shell::gtk::GtkEngine::create(std::move(options));
    if (!engine) return std::unexpected(engine.error());
    Backend backend = headless_backend();
    backend.name = "gtk";
    backend.engine = *engine;
    equip_gtk_backend(backend, request);
    return backend;
  };
}

}  // namespace pacefold

#endif
