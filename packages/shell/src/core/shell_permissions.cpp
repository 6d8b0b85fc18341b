/*
 * Builds the permission tables for the shell's own commands from one static list. Each group names
 * its commands in two parts; every command yields an allow and a deny permission, and the allow
 * identifiers of the first part form the group's default set. Groups whose names start with
 * "core:" are also gathered under a "core" table, whose default set points to theirs. The tables
 * are built afresh on each request, so a caller owns its copy and can change it without affecting
 * others.
 */
#include "shell/shell_permissions.hpp"

#include <fmt/format.h>

#include <string>

namespace shell {

namespace {

// One group of commands. The views refer to string literals, which live as long as the program, so
// entries can be copied and kept freely.
struct EntrySpec {
  std::string_view name;
  // Commands whose allow permission is in the default set, then the others.
  std::vector<std::string_view> defaults;
  // These get allow and deny permissions too, but stay out of the default set, so an application
  // has to name them to be granted them.
  std::vector<std::string_view> others;
};

// Read-only questions, event subscriptions and resource handling are granted by default; what
// changes windows, webviews or the application, or reaches outside it, is not.
const std::vector<EntrySpec>& entry_specs() {
  // Built on the first call and shared afterwards; initialization of a local static is
  // thread-safe. Moving a name between the two lists changes what everyone relying on the default
  // set is granted. Command names are unique only within a group, and the same name may fall on
  // either side: set_icon is a default for core:menu and core:tray but not for core:window. The
  // updater group has no defaults at all, so its default set is empty.
  static const std::vector<EntrySpec> specs = {
      {"core:app",
       {"version", "name", "shell_version", "identifier", "app_show", "app_hide",
        "default_window_icon"},
       {"set_app_theme", "fetch_data_store_identifiers", "remove_data_store", "set_dock_visibility",
        "app_exit", "app_restart"}},
      {"core:event", {"listen", "unlisten", "emit", "emit_to"}, {}},
      {"core:image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
      {"core:menu",
       {"new",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "create_default",
        "set_as_app_menu",
        "set_as_window_menu",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "set_accelerator",
        "set_as_windows_menu_for_nsapp",
        "set_as_help_menu_for_nsapp",
        "is_checked",
        "set_checked",
        "set_icon"},
       {}},
      {"core:path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"},
       {}},
      {"core:resources", {"close"}, {}},
      {"core:tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
        "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"},
       {}},
      {"core:webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
       {"create_webview", "create_webview_window", "webview_close", "set_webview_size",
        "set_webview_position", "set_webview_focus", "set_webview_auto_resize", "set_webview_zoom",
        "webview_hide", "webview_show", "reparent", "clear_all_browsing_data",
        "set_webview_background_color"}},
      {"core:window",
       {"get_all_windows",    "scale_factor",
        "inner_position",     "outer_position",
        "inner_size",         "outer_size",
        "is_fullscreen",      "is_minimized",
        "is_maximized",       "is_focused",
        "is_decorated",       "is_resizable",
        "is_maximizable",     "is_minimizable",
        "is_closable",        "is_visible",
        "is_enabled",         "title",
        "current_monitor",    "primary_monitor",
        "monitor_from_point", "available_monitors",
        "cursor_position",    "theme",
        "is_always_on_top",   "internal_toggle_maximize"},
       {"create",
        "center",
        "request_user_attention",
        "set_enabled",
        "set_resizable",
        "set_maximizable",
        "set_minimizable",
        "set_closable",
        "set_title",
        "maximize",
        "unmaximize",
        "minimize",
        "unminimize",
        "show",
        "hide",
        "close",
        "destroy",
        "set_decorations",
        "set_shadow",
        "set_effects",
        "set_always_on_top",
        "set_always_on_bottom",
        "set_visible_on_all_workspaces",
        "set_content_protected",
        "set_size",
        "set_min_size",
        "set_max_size",
        "set_size_constraints",
        "set_position",
        "set_fullscreen",
        "set_simple_fullscreen",
        "set_focus",
        "set_focusable",
        "set_skip_taskbar",
        "set_cursor_grab",
        "set_cursor_visible",
        "set_cursor_icon",
        "set_cursor_position",
        "set_ignore_cursor_events",
        "start_dragging",
        "start_resize_dragging",
        "set_progress_bar",
        "set_badge_count",
        "set_overlay_icon",
        "set_badge_label",
        "set_icon",
        "set_title_bar_style",
        "set_theme",
        "toggle_maximize",
        "set_background_color",
        "set_prevent_overflow",
        "set_traffic_light_position"}},
      {"autostart", {"enable", "disable", "is_enabled"}, {}},
      {"deep-link", {"get_current"}, {"register", "unregister", "is_registered"}},
      {"dialog", {"open"}, {"save", "message", "ask", "confirm"}},
      {"http", {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"}, {}},
      {"opener", {"open_url", "reveal_item_in_dir"}, {"open_path"}},
      {"shell", {"open"}, {"execute", "spawn", "stdin_write", "kill"}},
      {"store",
       {"load", "get_store", "get", "has", "set", "delete", "clear", "reset", "keys", "values",
        "entries", "length", "reload", "save"},
       {}},
      {"updater", {}, {"check", "download", "install", "download_and_install"}},
  };
  return specs;
}

// Expands one group into its table, defaults first, with each allow directly followed by its deny.
// For deep-link, one default and three other commands give eight permissions and a default set of
// one identifier.
PluginPermissions table_of(const EntrySpec& spec) {
  PluginPermissions table;
  auto add = [&](std::string_view command) {
    table.permissions.push_back(allow_permission(command));
    table.permissions.push_back(deny_permission(command));
  };
  for (auto command : spec.defaults) add(command);
  for (auto command : spec.others) add(command);
  for (auto command : spec.defaults) {
    // The default set refers to permissions by identifier, so each name added here must belong to
    // a permission pushed above.
    table.default_set.push_back(allow_permission(command).identifier);
  }
  return table;
}

// Produces an object such as {"url": "tel:**"}, the shape that the URL scope check reads its
// patterns from.
Json url_entry(std::string_view pattern) {
  Json entry = Json::object();
  entry.set("url", Json(std::string(pattern)));
  return entry;
}

}  // namespace

// The double star also crosses slashes, so each pattern covers every address of its scheme.
// Matching runs on canonical text, where the scheme is lower case, so the patterns have to be
// lower case too. Other schemes, such as file, match none of the four.
std::vector<Json> opener_default_urls() {
  return {url_entry("mailto:**"), url_entry("tel:**"), url_entry("http://**"),
          url_entry("https://**")};
}

PermissionTables shell_permission_tables() {
  PermissionTables tables;
  PluginPermissions core;
  for (const auto& spec : entry_specs()) {
    PluginPermissions table = table_of(spec);
    // The opener also gets its URL list as a permission of its own. Being in the default set, it
    // is granted together with the default commands, and it can be named separately by an
    // application that picks commands one by one.
    if (spec.name == "opener") {
      table.permissions.push_back(
          Permission{"allow-default-urls", {}, {}, Scope{opener_default_urls(), {}}});
      table.default_set.push_back("allow-default-urls");
    }
    // For core:app this adds "core:app:default". The core table itself holds no permissions, only
    // these references, so a new core group joins it by its name alone.
    if (spec.name.starts_with("core:")) {
      core.default_set.push_back(fmt::format("{}:default", spec.name));
    }
    tables.emplace(std::string(spec.name), std::move(table));
  }
  // Added after the loop, once every core group has contributed its reference.
  tables.emplace("core", std::move(core));
  return tables;
}

// An unknown group gives an empty table, not an error, so a misspelt name looks like a group
// without permissions. Every call builds all the tables to return one; callers that need several
// should take the whole set once.
PluginPermissions shell_plugin_permissions(std::string_view entry) {
  auto tables = shell_permission_tables();
  auto found = tables.find(entry);
  // The map is local to this call, so its entry can be moved out instead of copied.
  return found == tables.end() ? PluginPermissions{} : std::move(found->second);
}

}  // namespace shell
