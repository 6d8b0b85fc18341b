// The local viewer API without its transport: who may ask (Host and Origin), the cross-origin
// headers, the route table under "/api/sessions" and the replies of the router itself. The HTTP
// server hands every request here with its raw request target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pacefold/local_server/api_response.hpp"
#include "pacefold/local_server/api_state.hpp"

namespace pacefold {

// The origin of the application's own pages (its asset scheme) in the embedded web view.
inline constexpr std::string_view kDefaultViewerOrigin = "pacefold-app://localhost";

struct AccessPolicy {
  // The port the server listens on: Host must be 127.0.0.1:port or localhost:port.
  std::uint16_t port = 0;
  // Origins whose pages may read the replies (exact, case-insensitive). A request without an
  // Origin header (curl, native programs) is always served.
  std::vector<std::string> allowed_origins{std::string(kDefaultViewerOrigin)};
};

struct ApiRequest {
  std::string_view method;
  // As received: path and query, still percent-encoded.
  std::string_view target;
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
};

// Whether a page of this origin may read the API's replies.
bool origin_allowed(const AccessPolicy& policy, std::string_view origin);
// Whether a Host header names this server itself (not a name rebound to the loopback address).
bool host_allowed(const AccessPolicy& policy, std::string_view host);

// Never throws; a failure inside a handler is a 500 reply.
ApiResponse handle_api_request(const ApiState& state, const AccessPolicy& policy,
                               const ApiRequest& request);

}  // namespace pacefold
