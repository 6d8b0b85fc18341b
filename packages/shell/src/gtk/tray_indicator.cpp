// The tray icon on the desktop: an AppIndicator (StatusNotifierItem) whose icon is the
// application's picture written once as a PNG into a private folder, since the indicator takes
// icons by file name only.
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <support/log.hpp>

#include "shell/gtk/tray.hpp"

namespace shell::gtk {

// The menu callbacks keep a raw pointer to this object, so it must stay at one address; it lives
// on the heap and only its unique_ptr moves. The widgets in `items` belong to the menu and are not
// released separately.
struct Tray::Impl {
  TraySpec spec;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*, std::less<>> items;
  std::filesystem::path icon_dir;
};

namespace {

// One for each menu item, owned by its signal connection. `tray` is borrowed and must outlive the
// item.
struct ItemData {
  Tray::Impl* tray;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  if (item->tray->spec.on_item) item->tray->spec.on_item(item->id);
}

// The process id keeps running instances out of each other's folder, which matters because the
// destructor deletes the folder with everything in it.
std::filesystem::path private_icon_dir() {
  const char* runtime = g_get_user_runtime_dir();
  std::filesystem::path base = runtime != nullptr ? runtime : g_get_tmp_dir();
  return base / fmt::format("pacefold-tray-{}", ::getpid());
}

std::expected<std::string, std::string> write_icon(const TraySpec& spec,
                                                   const std::filesystem::path& dir) {
  const auto w = spec.icon_width;
  const auto h = spec.icon_height;
  // GdkPixbuf receives only a pointer, so a short buffer would be read past its end. A 16 by 16
  // icon needs 16 * 16 * 4 = 1024 bytes; the cast makes the product size_t, not int.
  if (w <= 0 || h <= 0 || spec.icon_rgba.size() != static_cast<std::size_t>(w) * h * 4) {
    return std::unexpected(std::string("the tray icon is not RGBA of its size"));
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  const std::string name = "pacefold-tray-" + spec.id;
  const auto file = dir / (name + ".png");
  // The pixbuf borrows the pixels without copying them, so spec.icon_rgba must stay unchanged
  // until the unref below. Rows are w * 4 bytes apart, without padding.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(spec.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               w, h, w * 4, nullptr, nullptr);
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr) != FALSE;
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected(fmt::format("cannot write the tray icon: {}", text));
  }
  // The name goes back without `.png`, because the indicator looks the icon up by name in the
  // folder it is given.
  return name;
}

// Without a tray host on the session bus the indicator falls back to a status icon, which looks
// for its icon folder in GTK's icon search path with a loop that reads past the end of that list
// when the folder is not in it (a crash under a checking allocator, garbage reads otherwise).
// With the folder listed already, the loop stops inside the list.
void keep_in_icon_search_path(const std::filesystem::path& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return;
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  bool listed = false;
  for (gint i = 0; i < count && !listed; ++i) listed = dir == paths[i];
  g_strfreev(paths);
  // Appended only when absent, so creating a tray again in the same process does not grow the
  // list.
  if (!listed) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

}  // namespace

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(TraySpec spec) {
  auto impl = std::make_unique<Impl>();
  impl->spec = std::move(spec);
  impl->icon_dir = private_icon_dir();
  // The picture must be on disk before the indicator is created with its name and folder.
  auto icon = write_icon(impl->spec, impl->icon_dir);
  if (!icon) return std::unexpected(icon.error());

  keep_in_icon_search_path(impl->icon_dir);
  const std::string indicator_id = "pacefold-" + impl->spec.id;
  impl->indicator = app_indicator_new_with_path(indicator_id.c_str(), icon->c_str(),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                impl->icon_dir.c_str());
  if (impl->indicator == nullptr) return std::unexpected(std::string("no tray indicator"));
  app_indicator_set_title(impl->indicator, impl->spec.tooltip.c_str());

  impl->menu = gtk_menu_new();
  // A new menu has a floating reference; sinking it makes this object an owner, and the destructor
  // gives that reference back.
  g_object_ref_sink(impl->menu);
  for (const auto& entry : impl->spec.menu) {
    GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
    gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
    auto* data = new ItemData{impl.get(), entry.id};
    // The destroy notification deletes the ItemData when the connection goes away, which happens
    // at the latest when the item is destroyed.
    g_signal_connect_data(
        item, "activate", G_CALLBACK(on_activate), data,
        [](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); }, GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), item);
    gtk_widget_show(item);
    // With a duplicate id the map keeps the first widget, so set_item_text() reaches only that
    // one, though each item still reports its id when activated.
    impl->items.emplace(entry.id, item);
    if (entry.id == impl->spec.secondary_item) {
      app_indicator_set_secondary_activate_target(impl->indicator, item);
    }
  }
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
  // An indicator starts out passive, that is hidden, so it appears only now that its menu is
  // complete.
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() {
  if (impl_->indicator != nullptr) {
    app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(impl_->indicator);
  }
  if (impl_->menu != nullptr) {
    // Destroying the menu destroys its items and their ItemData while impl_, which they point to,
    // still exists. The unref then drops the reference taken in create().
    gtk_widget_destroy(impl_->menu);
    g_object_unref(impl_->menu);
  }
  std::error_code ec;
  // The error_code overload is used so that a folder that cannot be removed does not throw out of
  // the destructor.
  std::filesystem::remove_all(impl_->icon_dir, ec);
}

void Tray::set_tooltip(std::string_view text) {
  impl_->spec.tooltip = std::string(text);
  // The tooltip text is carried as the indicator's title, here as in create().
  app_indicator_set_title(impl_->indicator, impl_->spec.tooltip.c_str());
}

// Changes only the label; the item keeps its id, so on_item still receives the same one. An
// unknown id is an error.
std::expected<void, std::string> Tray::set_item_text(std::string_view id, std::string_view text) {
  auto found = impl_->items.find(id);
  if (found == impl_->items.end()) return std::unexpected(fmt::format("no menu item `{}`", id));
  const std::string owned(text);
  gtk_menu_item_set_label(GTK_MENU_ITEM(found->second), owned.c_str());
  return {};
}

}  // namespace shell::gtk
