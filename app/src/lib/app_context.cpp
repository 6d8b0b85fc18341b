/*
 * Assembles what the application starts with: its identity, main window, icon, updater address and
 * the permissions of its pages. build_app_context() fills one AppContext, and apply_permissions()
 * passes its permission tables and capabilities on to the shell's builder.
 * build_app_context_on_thread() does the same building on a thread with a large stack and turns
 * failures into error texts.
 */
#include "pacefold/lib/app_context.hpp"

#include <activity_store/plugin/activity_store_plugin.hpp>
#include <exception>
#include <memory>
#include <platform/thread.hpp>
#include <shell/shell_permissions.hpp>
#include <shell/url_scope.hpp>
#include <sim_bridge/plugin/sim_bridge_plugin.hpp>

#include "pacefold/uploader/auth_state.hpp"

namespace pacefold {

namespace {

// The error text in build_app_context_on_thread() names this size in words, so change both
// together.
constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// A plain round badge in the product's accent colour: the icon of every window without its own.
std::vector<std::uint8_t> default_icon() {
  constexpr int kSize = 32;
  std::vector<std::uint8_t> rgba(kSize * kSize * 4, 0);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      // Pixels run from 0 to 31, so the centre lies between 15 and 16. The corner at 0, 0 has a
      // squared distance of 480.5 against the limit of 240.25 and keeps the zero alpha the buffer
      // began with.
      const double dx = x - 15.5, dy = y - 15.5;
      if (dx * dx + dy * dy > 15.5 * 15.5) continue;
      auto* p = &rgba[static_cast<std::size_t>((y * kSize + x) * 4)];
      p[0] = 0xff;
      p[1] = 0x6a;
      p[2] = 0x13;
      p[3] = 0xff;
    }
  }
  return rgba;
}

}  // namespace

// The label "main" is also listed in app_windows_capability(). Renamed only here, the window would
// no longer be covered by that capability.
shell::WindowConfig main_window_config() {
  return shell::WindowConfig{.label = "main",
                             .url = "index.html",
                             .title = "Pacefold",
                             .width = 760,
                             .height = 700,
                             .min_width = 620,
                             .min_height = 500,
                             .resizable = true,
                             .maximizable = false,
                             .centered = true,
                             .always_on_top = false,
                             .visible = true,
                             .create_at_startup = true};
}

AppContext build_app_context(const assets::AssetTable& assets) {
  AppContext c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kAppVersion);
  c.identifier = std::string(kAppIdentifier);
  c.description = "Pacefold - Lightweight Telemetry Recorder for Sim Racing";
  c.windows.push_back(main_window_config());
  c.deep_link_schemes = {std::string(kDeepLinkScheme)};
  // The double braces are placeholders and stay in the text unfilled here.
  c.updater_endpoint =
      "https://updates.pacefold.io/api/desktop/updater/pacefold"
      "?version={{current_version}}&target={{target}}&arch={{arch}}";
  c.shell_open = true;
  c.shell_open_pattern = std::string(kShellOpenPattern);
  c.package_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                     "icons/icon.icns", "icons/icon.ico"};
  // These version numbers are written out apart from kAppVersion and have to be kept in step with
  // it. The description is copied from the field set above, so it must be filled first.
  c.package = PackageInfo{.name = std::string(kProductName),
                          .version = {0, 2, 43},
                          .authors = {"Dunmar"},
                          .description = c.description,
                          .package_name = "pacefold"};
  c.permission_tables = shell::shell_permission_tables();
  // The key is the prefix that the capability's permission names use, as in
  // "activity-store:default".
  c.permission_tables.emplace("activity-store", activity_store::activity_store_permissions());
  c.permission_tables.emplace("sim-bridge", sim_bridge::sim_bridge_permissions());
  // The scope has to be set before the capability below, which takes a copy of it.
  c.http_scope = http_url_scope(kDefaultApiBase);
  c.capabilities.push_back(app_windows_capability(c.http_scope));
  c.default_icon = default_icon();
  // Only the address is kept, so the table must outlive the context.
  c.assets = &assets;
  return c;
}

std::vector<shell::Json> http_url_scope(std::string_view cloud_origin) {
  auto any_path = [](std::string_view origin) {
    // The canonical form the scope compares with: "https://host/" (default port left out).
    auto parsed = shell::parse_scope_url(origin);
    shell::Json entry = shell::Json::object();
    entry.set("url", shell::Json(parsed ? parsed->canonical + "**" : std::string(origin) + "/**"));
    return entry;
  };
  // The local server is listed under both names because a pattern for one host does not match the
  // other.
  return {any_path(cloud_origin), any_path(kSecondWebOrigin), any_path("http://localhost:3006"),
          any_path("http://127.0.0.1:3006")};
}

// The last window pattern covers viewers with a suffix, such as "viewer-2". Only the HTTP
// permission carries a scope, which limits the addresses it reaches.
shell::Capability app_windows_capability(std::vector<shell::Json> http_scope) {
  // For the application's own pages only: a page from any other origin gets no plug-in command.
  return shell::Capability{
      .identifier = "app-windows",
      .windows = {"main", "viewer", "viewer-*"},
      .permissions = {"core:default", "core:window:allow-create", "autostart:default",
                      "deep-link:default", "dialog:allow-open",
                      shell::CapabilityPermission("http:default", std::move(http_scope)),
                      "opener:default", "shell:default", "store:default", "activity-store:default",
                      "sim-bridge:default"},
      .local_only = true,
  };
}

void apply_permissions(shell::Builder& builder, const AppContext& context) {
  for (const auto& [entry, table] : context.permission_tables) builder.permissions(entry, table);
  for (const auto& capability : context.capabilities) builder.capability(capability);
}

std::expected<AppContext, std::string> build_app_context_on_thread(
    const assets::AssetTable& assets) {
  // A pointer lets the result start out empty: still null after the thread has run, it shows that
  // building threw.
  std::unique_ptr<AppContext> result;
  std::string error;
  auto ran = platform::run_with_stack(kContextStackSize, [&] {
    // Exceptions are caught inside the thread's function, since they cannot pass from there to the
    // caller. Their text is carried out in `error`.
    try {
      result = std::make_unique<AppContext>(build_app_context(assets));
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown failure";
    }
  });
  if (!ran) return std::unexpected("unable to create thread with 8MiB stack: " + ran.error().text);
  if (!result) {
    return std::unexpected("the generated application context failed during creation: " + error);
  }
  return std::move(*result);
}

}  // namespace pacefold
