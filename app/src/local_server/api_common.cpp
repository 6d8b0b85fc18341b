// The handler contract shared by every route: errors and their replies, reaching the store.
#include <activity_store/telemetry_file/layout.hpp>

#include "pacefold/local_server/api_error.hpp"
#include "pacefold/local_server/api_state.hpp"
#include "routes.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace pacefold {

// Names are compared exactly, case included, and the first match wins. The view points into this
// response; an absent header and an empty value look the same.
std::string_view ApiResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

ApiResponse json_response(std::string body) {
  ApiResponse r;
  r.status = 200;
  r.content_type = std::string(kJsonContentType);
  r.body = std::move(body);
  return r;
}

ApiResponse empty_response(int status) {
  ApiResponse r;
  r.status = status;
  return r;
}

int ApiError::status() const {
  switch (kind_) {
    case Kind::NotFound:
      return 404;
    case Kind::StoreNotReady:
      return 503;
    case Kind::Internal:
      break;
  }
  return 500;
}

// The view may refer to text_, so it must not outlive the error. Internal is the one kind whose
// own text reaches the client.
std::string_view ApiError::message() const {
  switch (kind_) {
    case Kind::NotFound:
      return "Not found";
    case Kind::StoreNotReady:
      return "Store not initialized yet";
    case Kind::Internal:
      break;
  }
  return text_;
}

ApiResponse api_error_response(const ApiError& error) {
  std::string body;
  support::json::Writer w(body);
  w.begin_object().field("error", error.message()).end_object();
  ApiResponse r = json_response(std::move(body));
  // json_response has set 200, so the error's status has to be written after it.
  r.status = error.status();
  return r;
}

// The slot is read on each call, not once here, so a store placed in it later is picked up by the
// next request. A null slot behaves like an empty one.
ApiState api_state_from_slot(std::shared_ptr<activity_store::StoreSlot> slot) {
  return ApiState{[slot = std::move(slot)]() -> std::shared_ptr<activity_store::Database> {
    return slot ? slot->get() : nullptr;
  }};
}

std::expected<StoreHandles, ApiError> lock_store(const ApiState& state) {
  // A missing callback and one that returns null both end as store-not-ready, which clients see as
  // 503.
  auto db = state.store ? state.store() : nullptr;
  if (!db) return std::unexpected(ApiError::store_not_ready());
  return StoreHandles{*db};
}

std::expected<std::filesystem::path, activity_store::StoreError> telemetry_folder(
    const StoreHandles& handles) {
  const auto& options = handles.db.telemetry().options();
  // A configured root callback takes precedence over the store's default folder.
  if (options.root) return options.root();
  return activity_store::telemetry_root();
}

namespace local_api {

bool is_plain_folder_name(std::string_view id) {
  return activity_store::validate_session_id(id).has_value();
}

std::expected<std::filesystem::path, ApiResponse> session_files_root(const ApiState& state,
                                                                     std::string_view id) {
  // The id is checked before the store is reached, so a malformed id gets 404 even while the store
  // is not ready. After that come 503 for the store and 500 for the folder.
  if (!is_plain_folder_name(id)) return std::unexpected(api_error_response(ApiError::not_found()));
  auto handles = lock_store(state);
  if (!handles) return std::unexpected(api_error_response(handles.error()));
  auto root = telemetry_folder(*handles);
  if (!root) return std::unexpected(api_error_response(ApiError::internal(root.error().text())));
  return std::move(*root);
}

// Makes error texts relative to root so that replies do not show where the folder lies. With root
// "/data/t/", the text "/data/t/s1/x.bin" becomes "s1/x.bin", and a bare "/data/t" becomes ".".
std::string without_folder(std::string text, const std::filesystem::path& root) {
  auto replace_all = [&text](const std::string& from, std::string_view to) {
    // An empty pattern matches at every position, so the loop below would never end. The search
    // resumes after the inserted text and does not look at it again.
    if (from.empty()) return;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  // Paths under the folder are joined with the system's separator ('\\' on Windows), and may
  // come with '/' too.
  const char native = static_cast<char>(std::filesystem::path::preferred_separator);
  std::string folder = root.string();
  while (folder.size() > 1 && (folder.back() == '/' || folder.back() == native)) folder.pop_back();
  for (const char separator : {native, '/'}) {
    // Store errors name a file as a quoted, escaped path; others as the plain text.
    std::string quoted = support::text::debug_quoted(folder + separator);
    // Dropping the closing quote leaves the opening quote, the escaped folder and the separator,
    // which is how a quoted path under the folder begins. The opening quote is put back by the
    // replacement.
    quoted.pop_back();
    replace_all(quoted, "\"");
    replace_all(folder + separator, "");
    if (native == '/') break;
  }
  // Must come last: run earlier, it would turn "/data/t/s1" into "./s1" and leave the longer
  // patterns nothing to match.
  replace_all(folder, ".");
  return text;
}

ApiResponse file_error_response(const std::filesystem::path& root,
                                const activity_store::StoreError& error) {
  return api_error_response(ApiError::internal(without_folder(error.text(), root)));
}

// Rejected input is answered in plain text, unlike the JSON body of api_error_response.
ApiResponse bad_request(std::string reason) {
  ApiResponse r;
  r.status = 400;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(reason);
  return r;
}

}  // namespace local_api

}  // namespace pacefold
