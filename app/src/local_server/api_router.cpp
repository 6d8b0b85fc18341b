// Who may ask, the cross-origin headers, and the route table under "/api/sessions", matched on
// the raw request target so that an encoded slash stays inside its segment.
#include "pacefold/local_server/api_router.hpp"

#include <cctype>
#include <exception>

#include "request_target.hpp"
#include "routes.hpp"

namespace pacefold {

namespace {

using namespace local_api;

constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

// The casts matter because tolower is undefined for negative char values, which bytes above 127
// can be.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The message travels as an Internal error because that kind passes its own text through. The
// status is then 500, so callers set 403 themselves.
ApiResponse forbidden(std::string_view message) {
  return api_error_response(ApiError::internal(std::string(message)));
}

enum class Route {
  ListSessions,
  GetSession,
  GetLaps,
  LapTelemetry,
  Extended,
  ExtendedSummary,
  Standings,
  Insights,
};

// The views point into the request target, so a match must not outlive the request.
struct RouteMatch {
  Route route;
  std::string_view id;   // raw, still encoded
  std::string_view lap;  // raw, still encoded
};

// Literal segments compare as sent; a parameter is exactly one non-empty segment.
std::optional<RouteMatch> match_route(std::string_view path) {
  auto segments = path_segments(path);
  if (!segments || segments->size() < 2) return std::nullopt;
  // "/api/sessions/a%2Fb/laps" splits into four segments with "a%2Fb" as the id. Decoding before
  // the split would give five and miss the route.
  const auto& s = *segments;
  if (s[0] != "api" || s[1] != "sessions") return std::nullopt;
  if (s.size() == 2) return RouteMatch{Route::ListSessions, {}, {}};
  // An empty id matches nothing and is not taken for the session list.
  if (s[2].empty()) return std::nullopt;
  const std::string_view id = s[2];
  switch (s.size()) {
    case 3:
      return RouteMatch{Route::GetSession, id, {}};
    case 4:
      if (s[3] == "laps") return RouteMatch{Route::GetLaps, id, {}};
      if (s[3] == "extended") return RouteMatch{Route::Extended, id, {}};
      if (s[3] == "standings") return RouteMatch{Route::Standings, id, {}};
      if (s[3] == "insights") return RouteMatch{Route::Insights, id, {}};
      return std::nullopt;
    case 5:
      if (s[3] == "extended" && s[4] == "summary") {
        return RouteMatch{Route::ExtendedSummary, id, {}};
      }
      return std::nullopt;
    case 6:
      if (s[3] == "laps" && !s[4].empty() && s[5] == "telemetry") {
        return RouteMatch{Route::LapTelemetry, id, s[4]};
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

ApiResponse dispatch(const ApiState& state, const RouteMatch& match, std::string_view query) {
  // The list has no id to decode, so it is answered before the decoding below.
  if (match.route == Route::ListSessions) return api_list_sessions(state, query);
  auto id = decode_path_param(match.id);
  if (!id) return bad_request(id.error());
  switch (match.route) {
    case Route::GetSession:
      return api_get_session(state, *id);
    case Route::GetLaps:
      return api_get_laps(state, *id);
    case Route::LapTelemetry: {
      auto lap_text = decode_path_param(match.lap);
      if (!lap_text) return bad_request(lap_text.error());
      // Decoded first, then parsed, so a percent-encoded digit still counts as a digit. For "abc"
      // the client gets 400 with "Cannot parse `abc` to a `i32`" and the parser's reason.
      auto lap = parse_i32(*lap_text);
      if (!lap) {
        return bad_request("Invalid URL: Cannot parse `" + *lap_text +
                           "` to a `i32`: " + lap.error());
      }
      return api_get_lap_telemetry(state, *id, *lap);
    }
    case Route::Extended:
      return api_get_extended(state, *id, query);
    case Route::ExtendedSummary:
      return api_get_extended_summary(state, *id);
    case Route::Standings:
      return api_get_standings(state, *id);
    case Route::Insights:
      return api_get_insights(state, *id);
    case Route::ListSessions:
      break;
  }
  return api_list_sessions(state, query);
}

ApiResponse route_request(const ApiState& state, const ApiRequest& request) {
  const auto [path, query] = split_target(request.target);
  auto match = match_route(path);
  // The path is judged before the method: POST to an unknown path is 404, POST to a known one is
  // 405 with an Allow header.
  if (!match) return empty_response(404);
  if (request.method != "GET" && request.method != "HEAD") {
    ApiResponse r = empty_response(405);
    r.headers.emplace_back("Allow", "GET,HEAD");
    return r;
  }
  // Exceptions from a handler become a 500 reply here, so handle_api_request still gets a response
  // to add its cross-origin headers to.
  try {
    return dispatch(state, *match, query);
  } catch (const std::exception& e) {
    return api_error_response(ApiError::internal(e.what()));
  } catch (...) {
    return api_error_response(ApiError::internal("Internal server error"));
  }
}

}  // namespace

// The whole origin has to equal a listed one, apart from letter case; there are no wildcards or
// prefixes, and an empty list admits none.
bool origin_allowed(const AccessPolicy& policy, std::string_view origin) {
  for (const auto& allowed : policy.allowed_origins) {
    if (iequals(allowed, origin)) return true;
  }
  return false;
}

bool host_allowed(const AccessPolicy& policy, std::string_view host) {
  const std::string port = std::to_string(policy.port);
  for (std::string_view name : {std::string_view("127.0.0.1"), std::string_view("localhost")}) {
    if (iequals(host, std::string(name) + ":" + port)) return true;
    // Clients leave the default port out.
    if (policy.port == 80 && iequals(host, name)) return true;
  }
  return false;
}

// The checks run in a fixed order: host, origin, preflight, route. Both refusals come before any
// routing or store access, and a request that lacks one of the two headers skips that header's
// check.
ApiResponse handle_api_request(const ApiState& state, const AccessPolicy& policy,
                               const ApiRequest& request) {
  // A web page that rebinds its own name to 127.0.0.1 still sends that name as Host.
  if (request.host && !host_allowed(policy, *request.host)) {
    ApiResponse r = forbidden("Host not allowed");
    r.status = 403;
    return r;
  }
  // Pages of other origins get nothing, not even the work of a request; programs that send no
  // Origin (curl, native tools) are served.
  if (request.origin && !origin_allowed(policy, *request.origin)) {
    ApiResponse r = forbidden("Origin not allowed");
    r.status = 403;
    r.headers.emplace_back("Vary", std::string(kVary));
    return r;
  }

  ApiResponse r;
  if (request.method == "OPTIONS") {
    // A preflight is answered for any path without consulting the route table, so a 404 or 405
    // shows up on the real request that follows.
    r = empty_response(200);
    if (request.origin) r.headers.emplace_back("Access-Control-Allow-Origin", *request.origin);
    r.headers.emplace_back("Access-Control-Allow-Methods", "*");
    r.headers.emplace_back("Access-Control-Allow-Headers", "*");
    r.headers.emplace_back("Vary", std::string(kVary));
    return r;
  }

  r = route_request(state, request);
  // Echoing is sound because an origin that is present has passed the check above. Error replies
  // get the header too, so an allowed page can read their status and message.
  if (request.origin) r.headers.emplace_back("Access-Control-Allow-Origin", *request.origin);
  r.headers.emplace_back("Access-Control-Expose-Headers", "*");
  // The reply differs by origin, so a cache must not hand one origin's copy to another.
  r.headers.emplace_back("Vary", std::string(kVary));
  return r;
}

}  // namespace pacefold
