// One reply of the local viewer API, independent of the HTTP server that sends it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pacefold {

struct ApiResponse {
  int status = 200;
  std::string content_type;  // empty with an empty body
  std::string body;
  // Extra headers in the order they are sent (CORS, Allow, Vary).
  std::vector<std::pair<std::string, std::string>> headers;
  // A reply too large to build whole: each call appends the next piece of the body to `out` and
  // answers whether more follow. When set, `body` is unused and the reply is sent in chunks.
  std::function<bool(std::string& out)> stream;
  // Set by a stream that could not finish (its file changed under it): the reply is then cut off
  // instead of ended, so that the client sees it incomplete rather than a short success.
  std::shared_ptr<const bool> stream_cut;
  // A finished body shared with a cache of replies: sent as it is, in place of `body`.
  std::shared_ptr<const std::string> shared_body;

  // The body to send when there is no stream.
  std::string_view body_text() const { return shared_body ? *shared_body : body; }

  // The value of the first header with that name (exact case), or empty.
  std::string_view header(std::string_view name) const;
};

inline constexpr std::string_view kJsonContentType = "application/json";

// Status 200, application/json, the given compact JSON text.
ApiResponse json_response(std::string body);
// A status with an empty body (404, 405).
ApiResponse empty_response(int status);

}  // namespace pacefold
