// The six sign-in commands over AuthState. The two that talk to the cloud's sign-in endpoints are
// plain HTTP calls of their own (no tRPC envelope or source header) and neither stores what it
// receives.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <support/json.hpp>

#include "pacefold/uploader/auth_state.hpp"

namespace pacefold {

inline constexpr std::string_view kApiBaseEmpty = "API base cannot be empty";

struct CrossDomainExchangeUser {
  std::string id;
  std::string email;
  std::string name;
  std::optional<std::string> image;
  std::optional<std::string> role;
  bool operator==(const CrossDomainExchangeUser&) const = default;
};

// validate_auth_session's answer: {"user", "token", "expiresAt"}.
struct ValidatedSession {
  CrossDomainExchangeUser user;
  std::string token;
  std::string expiresAt;
};

// exchange_cross_domain_token's answer: {"user", "sessionToken", "expiresAt"}.
struct CrossDomainExchangeResponse {
  CrossDomainExchangeUser user;
  std::string sessionToken;
  std::string expiresAt;
};

void write_json(support::json::Writer& w, const CrossDomainExchangeUser& user);
void write_json(support::json::Writer& w, const ValidatedSession& session);
void write_json(support::json::Writer& w, const CrossDomainExchangeResponse& response);

bool get_auth_status(const AuthState& auth);
void set_auth_token(AuthState& auth, std::string token);
void clear_auth_token(AuthState& auth);
// Trimmed, trailing "/" removed; empty: kApiBaseEmpty. Only the configured cloud origin is taken.
std::expected<void, std::string> set_auth_api_base(AuthState& auth, std::string_view api_base);
// GET <base>/api/auth/get-session with the bearer token; the stored base when api_base is absent.
std::expected<ValidatedSession, std::string> validate_auth_session(
    const AuthState& auth, const std::string& token, const std::optional<std::string>& api_base);
// POST {"token": one_time_token} to exchange_url, which must lie at the configured cloud origin.
std::expected<CrossDomainExchangeResponse, std::string> exchange_cross_domain_token(
    const AuthState& auth, const std::string& exchange_url, const std::string& one_time_token);

// The trimming of set_auth_api_base, without the origin rule: nothing when empty.
std::optional<std::string> normalize_api_base(std::string_view api_base);

}  // namespace pacefold
