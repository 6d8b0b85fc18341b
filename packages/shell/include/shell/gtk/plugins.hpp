// The desktop plug-ins the application's configuration names: launch at login ("autostart"),
// the current deep link ("deep-link"), the open dialog ("dialog"), the system opener ("opener"),
// the shell's checked open ("shell"), a key-value store ("store") and an inert updater
// ("updater"). Each brings its permission table; desktop_window_permissions() is what the
// application's windows are granted of them.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <shell/plugin.hpp>
#include <string>
#include <vector>

#include "shell/gtk/autostart.hpp"

namespace shell::gtk {

struct DesktopPluginOptions {
  AutostartEntry autostart{};
  // The link the application received last (empty function: none ever).
  std::function<std::optional<std::string>(const AppHandle&)> current_deep_link{};
  // Folder of the store's files.
  std::filesystem::path store_folder{};
  std::string updater_endpoint{};
  std::string updater_pubkey{};
  std::string product_name{};
  std::string version{};
};

// $XDG_DATA_HOME/<identifier> (else ~/.local/share/<identifier>).
std::filesystem::path app_data_folder(std::string_view identifier);

Plugin autostart_plugin(AutostartEntry entry);
Plugin deep_link_plugin(std::function<std::optional<std::string>(const AppHandle&)> current);
Plugin dialog_plugin();
Plugin opener_plugin();
Plugin shell_plugin();
Plugin store_plugin(std::filesystem::path folder);
// Carried but inert: without a signing key nothing is ever downloaded or installed.
Plugin updater_plugin(std::string endpoint, std::string pubkey);

// All of the above, in the order they are registered.
std::vector<Plugin> desktop_plugins(const DesktopPluginOptions& options);
// "autostart:default", "deep-link:default", "dialog:allow-open", "opener:default",
// "shell:default", "store:default"; nothing of the updater.
std::vector<CapabilityPermission> desktop_window_permissions();

// A permission table of one allow and one deny permission per command, with the commands listed
// in `defaults` in the default set.
PluginPermissions command_permissions(const std::vector<std::string>& commands,
                                      const std::vector<std::string>& defaults);

}  // namespace shell::gtk
