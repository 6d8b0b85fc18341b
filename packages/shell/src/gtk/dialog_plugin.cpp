// "plugin:dialog|open": the GTK file chooser. The dialog runs on the GTK thread without blocking
// it; the call is answered when the user chooses: a path, a list of paths (multiple), or null.
#include <gtk/gtk.h>

#include <shell/commands.hpp>
#include <shell/gtk/plugins.hpp>
#include <shell/shell_permissions.hpp>

namespace shell::gtk {

namespace {

struct OpenOptions {
  std::string title;
  bool directory = false;
  bool multiple = false;
  std::string default_path;
  struct Filter {
    std::string name;
    std::vector<std::string> extensions;
  };
  std::vector<Filter> filters;
};

// Missing or null options give the defaults, and a field of the wrong type counts as absent. The
// one error is an `options` value that is neither null nor an object.
std::expected<OpenOptions, std::string> read_options(const Json* options) {
  OpenOptions out;
  if (options == nullptr || options->is_null()) return out;
  if (!options->is_object()) return std::unexpected(std::string("`options` must be an object"));
  auto text = [&](const char* key) -> std::string {
    const Json* v = options->find(key);
    return v != nullptr && v->as_string() != nullptr ? *v->as_string() : std::string();
  };
  auto flag = [&](const char* key) {
    const Json* v = options->find(key);
    return v != nullptr && v->as_bool().value_or(false);
  };
  out.title = text("title");
  out.default_path = text("defaultPath");
  out.directory = flag("directory");
  out.multiple = flag("multiple");
  // A filter without a name is kept with an empty one, and extensions that are not strings are
  // skipped.
  if (const Json* filters = options->find("filters"); filters != nullptr && filters->as_array()) {
    for (const Json& f : *filters->as_array()) {
      OpenOptions::Filter filter;
      if (const Json* name = f.find("name"); name != nullptr && name->as_string()) {
        filter.name = *name->as_string();
      }
      if (const Json* ext = f.find("extensions"); ext != nullptr && ext->as_array()) {
        for (const Json& e : *ext->as_array()) {
          if (e.as_string() != nullptr) filter.extensions.push_back(*e.as_string());
        }
      }
      out.filters.push_back(std::move(filter));
    }
  }
  return out;
}

// Lives on the heap from the moment the dialog is shown until its response, since show_open_dialog
// returns long before the user chooses.
struct Pending {
  Responder responder;
  bool multiple = false;
};

// Answers the call on every path and then frees both the pending state and the dialog, so it must
// run only once per dialog.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  if (response != GTK_RESPONSE_ACCEPT) {
    pending->responder.resolve(Json(nullptr));
  } else {
    Json::Array paths;
    // The caller owns the list and every name in it, so each string is freed after copying and the
    // list itself at the end.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f != nullptr; f = f->next) {
      paths.emplace_back(std::string(static_cast<char*>(f->data)));
      g_free(f->data);
    }
    g_slist_free(files);
    if (pending->multiple) {
      pending->responder.resolve(Json(std::move(paths)));
    } else {
      // An accepted dialog may still yield no file name, and taking the front of an empty array
      // would be undefined.
      pending->responder.resolve(paths.empty() ? Json(nullptr) : std::move(paths.front()));
    }
  }
  delete pending;
  // A native dialog is not a widget owned by GTK; this drops the reference received when it was
  // created.
  g_object_unref(dialog);
}

void show_open_dialog(const OpenOptions& options, Responder responder) {
  const GtkFileChooserAction action =
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      options.title.empty() ? nullptr : options.title.c_str(), nullptr, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple ? TRUE : FALSE);
  if (!options.default_path.empty()) {
    // An existing folder is opened as the starting place; any other path is treated as a file to
    // preselect.
    if (g_file_test(options.default_path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, options.default_path.c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, options.default_path.c_str());
    }
  }
  for (const auto& f : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      // "png" becomes "*.png", while "*" stays as it is and matches every file. The temporary
      // string lives until the call returns.
      gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  // Ownership passes to the signal handler, which deletes it.
  auto* pending = new Pending{std::move(responder), options.multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

Plugin dialog_plugin() {
  CommandTable table;
  table.task("open", [](Invoke& call) {
    auto raw = call.args().optional<Json>("options");
    if (!raw) return call.responder.reject_text(raw.error());
    // The pointer into raw is used only during this call; read_options copies what it keeps.
    auto options = read_options(raw->has_value() ? &**raw : nullptr);
    if (!options) return call.responder.reject_text(options.error());
    // Shared so that both the posted function and the failure path below can reach the one
    // responder. The posted function moves it out, so the failure path may use it only when
    // nothing was posted.
    auto responder = std::make_shared<Responder>(std::move(call.responder));
    const bool posted = call.app.run_on_main_thread(
        [options = *options, responder] { show_open_dialog(options, std::move(*responder)); });
    if (!posted) responder->reject_text("the window loop is not running");
  });
  Plugin plugin{.name = "dialog", .invoke = table.handler()};
  plugin.permissions = shell_plugin_permissions("dialog");
  return plugin;
}

}  // namespace shell::gtk
