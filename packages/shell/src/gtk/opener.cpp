// Opening addresses and files with the desktop's default applications through GIO: the target is
// handed over as one argument, never parsed by a shell.
#include "shell/gtk/opener.hpp"

#include <gio/gio.h>

#include <regex>

namespace shell::gtk {

namespace {

// Takes ownership of the error: the message is copied out before the free, so the caller must not
// use the pointer afterwards. A null error is accepted.
std::string take_error(GError* error) {
  std::string text =
      error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

bool shell_open_allowed(std::string_view target) {
  static const std::regex pattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return std::regex_search(target.begin(), target.end(), pattern);
}

std::expected<void, std::string> launch_default_for_uri(std::string_view uri) {
  const std::string owned(uri);
  // c_str() ends at the first NUL, so with one inside, GIO would check and launch only the front
  // part of the text.
  if (owned.find('\0') != std::string::npos ||
      !g_uri_is_valid(owned.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    return std::unexpected("not a valid address: " + owned);
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(owned.c_str(), nullptr, &error)) {
    return std::unexpected(take_error(error));
  }
  return {};
}

std::expected<void, std::string> reveal_in_file_manager(std::string_view path) {
  const std::string owned(path);
  if (owned.empty() || owned.front() != '/' || owned.find('\0') != std::string::npos) {
    return std::unexpected("not an absolute path: " + owned);
  }
  GFile* file = g_file_new_for_path(owned.c_str());
  if (!g_file_query_exists(file, nullptr)) {
    g_object_unref(file);
    return std::unexpected("no such file: " + owned);
  }
  gchar* uri = g_file_get_uri(file);
  // The file manager's D-Bus interface selects the item; without one the folder is opened.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  bool shown = false;
  if (bus != nullptr) {
    const gchar* items[] = {uri, nullptr};
    // Waits at most 3000 ms. A call that fails or times out gives no reply, which leaves `shown`
    // false and leads to the folder below.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    if (reply != nullptr) {
      shown = true;
      g_variant_unref(reply);
    }
    g_object_unref(bus);
  } else {
    // A missing session bus is not reported to the caller; opening the folder decides the result
    // instead.
    g_clear_error(&error);
  }
  g_free(uri);
  std::expected<void, std::string> result;
  if (!shown) {
    // The root has no parent, so for `/` the address of the item itself is opened.
    GFile* parent = g_file_get_parent(file);
    gchar* folder = g_file_get_uri(parent != nullptr ? parent : file);
    result = launch_default_for_uri(folder);
    g_free(folder);
    if (parent != nullptr) g_object_unref(parent);
  }
  g_object_unref(file);
  return result;
}

}  // namespace shell::gtk
