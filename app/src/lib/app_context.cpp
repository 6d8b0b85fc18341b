#include "pacefold/lib/app_context.hpp"

#include <exception>
#include <memory>
#include <platform/thread.hpp>

namespace pacefold {

namespace {

constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// A plain round badge in the product's accent colour: the icon of every window without its own.
std::vector<std::uint8_t> default_icon() {
  constexpr int kSize = 32;
  std::vector<std::uint8_t> rgba(kSize * kSize * 4, 0);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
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
  c.updater_endpoint =
      "https://updates.pacefold.io/api/desktop/updater/pacefold"
      "?version={{current_version}}&target={{target}}&arch={{arch}}";
  c.shell_open = true;
  c.shell_open_pattern = std::string(kShellOpenPattern);
  c.package_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                     "icons/icon.icns", "icons/icon.ico"};
  c.package = PackageInfo{.name = std::string(kProductName),
                          .version = {0, 2, 43},
                          .authors = {"Dunmar"},
                          .description = c.description,
                          .package_name = "pacefold"};
  c.http_scope = {{"https://pacefold.io/**"},
                  {"https://pacefold.app/**"},
                  {"http://localhost:3006/**"},
                  {"http://127.0.0.1:3006/**"}};
  // One capability for the application's windows, for the application's own pages only: a page
  // from any other origin gets no command at all.
  c.capabilities.push_back(shell::Capability{
      .identifier = "app-windows",
      .windows = {"main", "viewer", "viewer-*"},
      .permissions = {"app:default", "activity-store:default", "sim-bridge:default"},
      .local_only = true,
  });
  c.default_icon = default_icon();
  c.assets = &assets;
  return c;
}

std::expected<AppContext, std::string> build_app_context_on_thread(
    const assets::AssetTable& assets) {
  std::unique_ptr<AppContext> result;
  std::string error;
  auto ran = platform::run_with_stack(kContextStackSize, [&] {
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
