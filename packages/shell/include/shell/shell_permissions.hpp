// The permission tables of the shell's own plug-ins: the "core" entry (a default set naming the
// nine core default sets), the nine core plug-ins ("core:app" ... "core:window") and the further
// plug-ins autostart, deep-link, dialog, http, opener, shell, store and updater. Every command
// has an allow and a deny permission; the opener also has "allow-default-urls", a URL scope
// without commands (mail, telephone and web links).
#pragma once

#include <string_view>
#include <vector>

#include "shell/permissions.hpp"

namespace shell {

// The "core" entry and the 17 plug-in entries.
PermissionTables shell_permission_tables();

// One entry's table; empty for a name that is not one of the 17.
PluginPermissions shell_plugin_permissions(std::string_view entry);

// The opener's default URLs, entries {"url": pattern}.
std::vector<Json> opener_default_urls();

}  // namespace shell
