// The application context the shell is built from: identity, the start-up window, plug-in
// settings, the permission tables and capability of every window, and the embedded front-end.
// Every value is a constant of the program.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <pacefold/assets/asset_table.hpp>
#include <shell/builder.hpp>
#include <shell/permissions.hpp>
#include <shell/window.hpp>
#include <string>
#include <vector>

namespace pacefold {

inline constexpr std::string_view kAppIdentifier = "io.pacefold";
inline constexpr std::string_view kProductName = "Pacefold";
// The build's own version, so that the window, the cloud and `--version` all name one.
inline constexpr std::string_view kAppVersion = PF_VERSION;
inline constexpr std::string_view kDeepLinkScheme = "pacefold";
// The scheme the desktop backend serves the asset table under; the only origin whose pages may
// call commands or be shown in an application window.
inline constexpr std::string_view kAssetScheme = "pacefold-app";

// The shell plug-in's default check of what its open operation may hand to the desktop.
inline constexpr std::string_view kShellOpenPattern =
    R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

struct SemanticVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
  bool operator==(const SemanticVersion&) const = default;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::vector<std::string> authors;
  std::string description;
  std::string package_name;
};

// The product's second web domain, beside the cloud site.
inline constexpr std::string_view kSecondWebOrigin = "https://pacefold.app";

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  // Windows created at start-up ("main").
  std::vector<shell::WindowConfig> windows;
  // Plug-in settings.
  std::vector<std::string> deep_link_schemes;
  std::string updater_endpoint;
  std::string updater_pubkey;  // empty: nothing is ever installed
  // The shell plug-in's open operation, enabled with its default check.
  bool shell_open = true;
  std::string shell_open_pattern;
  // Installer icons, in order.
  std::vector<std::string> package_icons;
  PackageInfo package;
  // Every plug-in entry's permissions (the shell's 17 with sim-bridge and activity-store), and
  // the one capability of the application's windows, "app-windows".
  shell::PermissionTables permission_tables;
  std::vector<shell::Capability> capabilities;
  // What the HTTP plug-in may fetch for a page: entries {"url": pattern}.
  std::vector<shell::Json> http_scope;
  // 32 x 32 RGBA, 4096 bytes.
  std::vector<std::uint8_t> default_icon;
  const assets::AssetTable* assets = nullptr;
};

// The "main" window of the configuration: 760 x 700, minimum 620 x 500, not maximizable.
shell::WindowConfig main_window_config();

AppContext build_app_context(const assets::AssetTable& assets);

// Any path of the cloud site and of the second web domain over HTTPS, and port 3006 of the
// loopback host over HTTP: "<origin>/**" entries.
std::vector<shell::Json> http_url_scope(std::string_view cloud_origin);

// "app-windows": the local pages of the windows "main", "viewer" and "viewer-*", granted the
// default sets of the core plug-ins, window creation, and the plug-ins' defaults (the dialog only
// its open dialog, the HTTP plug-in with `http_scope`, nothing of the updater).
shell::Capability app_windows_capability(std::vector<shell::Json> http_scope);

// Gives the builder the context's permission tables and capabilities.
void apply_permissions(shell::Builder& builder, const AppContext& context);

// Runs build_app_context on a thread with an 8 MiB stack and waits for it. Errors:
// "unable to create thread with 8MiB stack: <system error>" or the context's own failure.
std::expected<AppContext, std::string> build_app_context_on_thread(
    const assets::AssetTable& assets);

}  // namespace pacefold
