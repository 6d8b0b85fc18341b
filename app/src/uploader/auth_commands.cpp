/*
 * Handles the sign-in state and the two requests to the authentication server: checking an
 * existing session and exchanging a one-time token for a session. Both requests check the address
 * first, send through a client with its own time limit, and then test for a missing reply, a
 * broken body and a failing status before reading the JSON. The JSON readers stop at the first
 * error and return owned values. Neither request changes the sign-in state; storing a token or
 * base address is a separate call.
 */
#include "pacefold/uploader/auth_commands.hpp"

#include <fmt/format.h>

#include <support/log.hpp>
#include <support/text.hpp>

#include "pacefold/uploader/cloud_request.hpp"

namespace pacefold {

using support::json::Error;
using support::json::Value;

namespace {

// Members of one reply object: unknown ones are ignored, a repeated one is an error.
class Members {
 public:
  // The returned object keeps a pointer to the value, so the parsed document must outlive it.
  // Rejecting non-objects here is what lets get() dereference as_object() without a test.
  static std::expected<Members, Error> of(const Value& v, std::string_view type) {
    if (!v.is_object()) return std::unexpected(support::json::invalid_type(v, type));
    return Members(v);
  }
  // The scan goes on after a match so that a second member with the same key is noticed; only keys
  // that are asked for are checked this way. A missing optional key is a success holding a null
  // pointer, so callers that pass false must test for it.
  std::expected<const Value*, Error> get(std::string_view key, bool required) const {
    const Value* found = nullptr;
    for (const auto& m : *v_->as_object()) {
      if (m.key != key) continue;
      if (found != nullptr) return std::unexpected(support::json::duplicate_field(key, m.key_end));
      found = &m.value;
    }
    if (found == nullptr && required) return std::unexpected(support::json::missing_field(key));
    return found;
  }
  // An explicit JSON null is present but not a string, so it fails here with a type error, unlike
  // in optional_text.
  std::expected<std::string, Error> text(std::string_view key) const {
    auto v = get(key, true);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string()) return std::unexpected(support::json::invalid_type(**v, "a string"));
    return *(*v)->as_string();
  }
  std::expected<std::optional<std::string>, Error> optional_text(std::string_view key) const {
    auto v = get(key, false);
    if (!v) return std::unexpected(v.error());
    // A missing member and an explicit null both become an empty optional; a number or object is
    // still an error.
    if (*v == nullptr || (*v)->is_null()) return std::optional<std::string>();
    if (!(*v)->is_string()) return std::unexpected(support::json::invalid_type(**v, "a string"));
    return std::optional<std::string>(*(*v)->as_string());
  }

 private:
  explicit Members(const Value& v) : v_(&v) {}
  const Value* v_;
};

// Evaluates the expression once, returns its error from the enclosing function, or moves the value
// into a new variable. It expands to several statements and declares two names, so it needs a
// braced scope and a name not yet used there.
#define PF_TRY(var, expr)                                \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

// Fields are read in a fixed order, so with several bad fields the error names the first one in
// that order. The image and role may be absent; the other three must be strings.
std::expected<CrossDomainExchangeUser, Error> read_user(const Value& v) {
  PF_TRY(m, Members::of(v, "struct CrossDomainExchangeUser"));
  CrossDomainExchangeUser user;
  PF_TRY(id, m.text("id"));
  PF_TRY(email, m.text("email"));
  PF_TRY(name, m.text("name"));
  PF_TRY(image, m.optional_text("image"));
  PF_TRY(role, m.optional_text("role"));
  return CrossDomainExchangeUser{std::move(id), std::move(email), std::move(name), std::move(image),
                                 std::move(role)};
}

// On success the pointer is not null, which is why the callers dereference it unchecked.
std::expected<const Value*, Error> required(const Members& m, std::string_view key) {
  return m.get(key, true);
}

std::expected<Value, Error> parse_body(std::string_view body) {
  auto v = support::json::parse(body);
  if (!v) return std::unexpected(v.error());
  return std::move(*v);
}

std::expected<ValidatedSession, Error> read_session_envelope(std::string_view body,
                                                             const std::string& passed_token) {
  // This value owns the parsed document that the member readers and pointers below refer to, so it
  // has to stay in scope until the strings have been copied out.
  PF_TRY(v, parse_body(body));
  PF_TRY(m, Members::of(v, "struct GetSessionEnvelope"));
  PF_TRY(user_v, required(m, "user"));
  PF_TRY(session_v, required(m, "session"));
  PF_TRY(user, read_user(*user_v));
  PF_TRY(s, Members::of(*session_v, "struct GetSessionData"));
  PF_TRY(token, s.optional_text("token"));
  PF_TRY(expires, s.text("expiresAt"));
  // A reply without a token, or with a null one, leaves the caller's token in the result;
  // otherwise the server's token replaces it.
  return ValidatedSession{std::move(user), token ? std::move(*token) : passed_token,
                          std::move(expires)};
}

std::expected<CrossDomainExchangeResponse, Error> read_exchange(std::string_view body) {
  PF_TRY(v, parse_body(body));
  PF_TRY(m, Members::of(v, "struct CrossDomainExchangeResponse"));
  // Unlike the session check, the exchange has no earlier session token to fall back on, so a
  // missing or null one is an error.
  PF_TRY(token, m.text("sessionToken"));
  PF_TRY(expires, m.text("expiresAt"));
  PF_TRY(user_v, required(m, "user"));
  PF_TRY(user, read_user(*user_v));
  return CrossDomainExchangeResponse{std::move(user), std::move(token), std::move(expires)};
}

#undef PF_TRY

// The server's "error" string, else "Authentication server returned <status>".
std::string failure_message(const HttpResponse& r) {
  // If reading the body failed, empty text is parsed in place of the partial body, which leads to
  // the status message. A body of {"error":"expired"} gives "expired", while {"error":5} gives the
  // status message because the member is not a string.
  auto v = support::json::parse(r.body_error ? std::string_view() : std::string_view(r.body));
  if (v && v->is_object()) {
    if (const Value* e = v->find("error"); e != nullptr && e->is_string()) return *e->as_string();
  }
  return fmt::format("Authentication server returned {}", status_text(r.status));
}

HttpClient sign_in_client(const AuthState& auth, std::chrono::milliseconds whole) {
  HttpOptions o;
  o.request_timeout = whole;
  // The connect limit never exceeds the limit for the whole request: with a 10 s connect setting
  // and a 5 s whole limit, both become 5 s.
  o.connect_timeout = std::min(auth.settings().requests.connect_timeout, whole);
  return HttpClient(o);
}

}  // namespace

// The keys are the ones read_user looks up, so a rename has to be made in both places.
void write_json(support::json::Writer& w, const CrossDomainExchangeUser& user) {
  w.begin_object();
  w.field("id", user.id).field("email", user.email).field("name", user.name);
  w.field("image", user.image).field("role", user.role);
  w.end_object();
}

// The token and expiry sit beside the user here, whereas the server's reply nests them in a
// "session" object, so read_session_envelope does not accept this output.
void write_json(support::json::Writer& w, const ValidatedSession& session) {
  w.begin_object();
  w.field("user", session.user).field("token", session.token);
  w.field("expiresAt", session.expiresAt);
  w.end_object();
}

// This has the same flat layout and key names that read_exchange expects.
void write_json(support::json::Writer& w, const CrossDomainExchangeResponse& response) {
  w.begin_object();
  w.field("user", response.user).field("sessionToken", response.sessionToken);
  w.field("expiresAt", response.expiresAt);
  w.end_object();
}

bool get_auth_status(const AuthState& auth) { return auth.signed_in(); }

void set_auth_token(AuthState& auth, std::string token) {
  // An empty token counts as signing out, so it is turned into "no token" and not stored as an
  // empty string.
  if (token.empty()) {
    clear_auth_token(auth);
    return;
  }
  auth.set_token(std::move(token));
  uploader_log()->info("Auth token updated");
}

void clear_auth_token(AuthState& auth) {
  auth.set_token(std::nullopt);
  uploader_log()->info("Auth token cleared");
}

std::optional<std::string> normalize_api_base(std::string_view api_base) {
  // Surrounding whitespace goes first, so that slashes before it become the last characters: "
  // host/api// " becomes "host/api". Input made up of just slashes or whitespace gives no value.
  std::string_view t = support::text::trim(api_base);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::expected<void, std::string> set_auth_api_base(AuthState& auth, std::string_view api_base) {
  auto base = normalize_api_base(api_base);
  if (!base) return std::unexpected(std::string(kApiBaseEmpty));
  // The address is checked before the state changes, so a rejected one leaves the previous base in
  // place.
  if (auto ok = check_cloud_address(*base, auth.settings().origin); !ok) {
    return std::unexpected(ok.error());
  }
  auth.set_api_base(*base);
  uploader_log()->info("Auth API base updated to {}", *base);
  return {};
}

std::expected<ValidatedSession, std::string> validate_auth_session(
    const AuthState& auth, const std::string& token, const std::optional<std::string>& api_base) {
  std::string base;
  // A given base applies to this call alone and is not stored. If it is blank the call fails and
  // does not fall back to the stored base.
  if (api_base) {
    auto normalized = normalize_api_base(*api_base);
    if (!normalized) return std::unexpected(std::string(kApiBaseEmpty));
    base = std::move(*normalized);
  } else {
    base = auth.api_base();
  }
  // This covers the stored base as well as a given one, and it comes before the request that
  // carries the token.
  if (auto ok = check_cloud_address(base, auth.settings().origin); !ok) {
    return std::unexpected(ok.error());
  }
  // The path brings its own leading slash, which is why normalize_api_base strips trailing ones
  // from the base.
  const std::string url = base + "/api/auth/get-session";
  uploader_log()->info("Validating auth session via {}", url);

  HttpRequest request;
  request.url = url;
  request.headers.emplace_back("Authorization", "Bearer " + token);
  auto reply = sign_in_client(auth, auth.settings().session_check_timeout).send(request);
  // The checks run from the outside in: no reply at all, then a body that could not be read, then
  // a failing status. The body is parsed as a session only after all three have passed.
  if (!reply) {
    return std::unexpected(
        fmt::format("Failed to contact auth server: {}", redact_token(reply.error(), token)));
  }
  if (reply->body_error) {
    return std::unexpected(fmt::format("Failed to read session response: {}",
                                       redact_token(*reply->body_error, token)));
  }
  if (!reply->success()) {
    // The server may echo the token in its reply, so the body passes through redact_token before
    // it is logged, as does the message returned below.
    uploader_log()->error("Auth session validation failed: status={}, body={}",
                          status_text(reply->status), redact_token(reply->body, token));
    return std::unexpected(redact_token(failure_message(*reply), token));
  }
  auto session = read_session_envelope(reply->body, token);
  if (!session) {
    return std::unexpected(fmt::format("Invalid session response: {}", session.error().text()));
  }
  // The reader's error type differs from this function's, so the session itself is moved out and
  // wrapped again.
  return std::move(*session);
}

std::expected<CrossDomainExchangeResponse, std::string> exchange_cross_domain_token(
    const AuthState& auth, const std::string& exchange_url, const std::string& one_time_token) {
  // The URL is used as given, without normalising or adding a path. The new session is only
  // returned; the caller has to pass its token to set_auth_token to sign in with it.
  if (auto ok = check_cloud_address(exchange_url, auth.settings().origin); !ok) {
    return std::unexpected(ok.error());
  }
  uploader_log()->info("Exchanging cross-domain token via {}", exchange_url);

  HttpRequest request;
  request.method = HttpRequest::Method::Post;
  request.url = exchange_url;
  request.headers.emplace_back("Content-Type", "application/json");
  std::string body;
  // The writer fills the body string it was given, so the body is moved into the request only
  // after the object has been closed.
  support::json::Writer w(body);
  w.begin_object().field("token", one_time_token).end_object();
  request.body = std::move(body);

  auto reply = sign_in_client(auth, auth.settings().exchange_timeout).send(request);
  // Captures the one-time token by reference for use within this call; the transport errors, the
  // logged body and the server's failure message below go through it.
  auto hide = [&](std::string_view text) { return redact_token(text, one_time_token); };
  if (!reply) {
    return std::unexpected(fmt::format("Failed to contact auth server: {}", hide(reply.error())));
  }
  if (reply->body_error) {
    return std::unexpected(
        fmt::format("Failed to read auth response: {}", hide(*reply->body_error)));
  }
  if (!reply->success()) {
    uploader_log()->error("Cross-domain token exchange failed: status={}, body={}",
                          status_text(reply->status), hide(reply->body));
    return std::unexpected(hide(failure_message(*reply)));
  }
  uploader_log()->info("Cross-domain token exchange succeeded");
  auto response = read_exchange(reply->body);
  if (!response) {
    return std::unexpected(fmt::format("Invalid auth response: {}", response.error().text()));
  }
  return std::move(*response);
}

}  // namespace pacefold
