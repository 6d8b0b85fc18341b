// The application's page protocol: "<scheme>://localhost/<path>" answered from the embedded
// files, so no page ever comes from a server or from the disk.
#include <fmt/format.h>

#include <array>
#include <optional>
#include <support/log.hpp>

#include "engine_impl.hpp"

namespace shell::gtk {

namespace {

// An extension, with its dot, and the content type sent for it.
struct MimeEntry {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array kMimeTypes{
    MimeEntry{".html", "text/html"},        MimeEntry{".js", "text/javascript"},
    MimeEntry{".mjs", "text/javascript"},   MimeEntry{".css", "text/css"},
    MimeEntry{".json", "application/json"}, MimeEntry{".png", "image/png"},
    MimeEntry{".svg", "image/svg+xml"},     MimeEntry{".jpg", "image/jpeg"},
    MimeEntry{".jpeg", "image/jpeg"},       MimeEntry{".gif", "image/gif"},
    MimeEntry{".webp", "image/webp"},       MimeEntry{".ico", "image/x-icon"},
    MimeEntry{".woff", "font/woff"},        MimeEntry{".woff2", "font/woff2"},
    MimeEntry{".ttf", "font/ttf"},          MimeEntry{".wasm", "application/wasm"},
    MimeEntry{".txt", "text/plain"},        MimeEntry{".map", "application/json"},
};

// Ends the request with an error. The GError still belongs to this function afterwards and is
// freed here.
void fail(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& text) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// The path the page protocol serves for `path`, and its bytes: the path, else the path +
// ".html", else the page "/index.html".
std::optional<std::pair<std::string, std::string>> resolve(const GtkEngineOptions& options,
                                                           const std::string& path) {
  if (!options.lookup) return std::nullopt;
  // For /about this tries /about, then /about.html, then /index.html. The last step lets the start
  // page answer for paths that exist only in its own routing, but it also means that a missing
  // image is answered with that page.
  for (const std::string& candidate : {path, path + ".html", std::string("/index.html")}) {
    // The candidate is returned with the bytes because the content type must follow the file
    // served: /about has no extension, /about.html does.
    if (auto bytes = options.lookup(candidate)) return std::pair{candidate, std::move(*bytes)};
  }
  return std::nullopt;
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* engine = static_cast<GtkEngine::Impl*>(data);
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  // The flag keeps the path's percent escapes in place, so the call below decodes them exactly
  // once. %2541 has to become %41; a second pass would turn it into A.
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, nullptr);
  if (parsed == nullptr) return fail(request, G_IO_ERROR_INVALID_ARGUMENT, "invalid address");
  const gchar* host = g_uri_get_host(parsed);
  // The host string belongs to the parsed URI, so it is compared before that is released.
  const bool local = host != nullptr && std::string_view(host) == "localhost";
  // Returns a new string, or null for a malformed escape or an encoded zero byte.
  gchar* decoded = g_uri_unescape_string(g_uri_get_path(parsed), nullptr);
  g_uri_unref(parsed);
  if (!local || decoded == nullptr) {
    g_free(decoded);
    return fail(request, G_IO_ERROR_NOT_FOUND, "not a page of this application");
  }
  // Lookup paths start with a slash; an empty path becomes "/" and ends at the start page unless
  // the lookup knows an earlier candidate.
  std::string path = *decoded == '/' ? decoded : std::string("/") + decoded;
  g_free(decoded);

  auto found = resolve(engine->options, path);
  if (!found) return fail(request, G_IO_ERROR_NOT_FOUND, fmt::format("no page {}", path));
  // The string moves to the heap so that GBytes can refer to its data without copying; the
  // callback deletes it when the last reference goes.
  auto* owned = new std::string(std::move(found->second));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  const std::string mime = mime_type_of(found->first);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These calls drop only this function's references. The response holds the stream and the stream
  // holds the bytes, so the data lives until WebKit has finished with it.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

// The comparison is case-sensitive, so a name ending in .PNG gets the generic binary type.
std::string mime_type_of(std::string_view path) {
  for (const auto& entry : kMimeTypes) {
    if (path.size() >= entry.extension.size() && path.ends_with(entry.extension)) {
      return std::string(entry.type);
    }
  }
  return "application/octet-stream";
}

void register_app_scheme(GtkEngine::Impl& engine) {
  // The engine is passed as a plain pointer without a destroy callback, so it must stay alive and
  // in place for as long as the context can deliver requests.
  webkit_web_context_register_uri_scheme(engine.context, engine.options.scheme.c_str(), &on_request,
                                         &engine, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(engine.context);
  // Module scripts are fetched in CORS mode; the scheme answers its own origin's requests.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              engine.options.scheme.c_str());
}

}  // namespace shell::gtk
