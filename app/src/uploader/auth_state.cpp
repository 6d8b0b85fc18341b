/*
 * Holds the sign-in token and the cloud address for the running program and decides which URLs may
 * receive credentials. The constructor loads a saved token from the file its settings name, and
 * set_token then keeps file and memory in step. Code that works with one token can hand in a flag
 * through watch_token, which is raised once that token is replaced or cleared. Token and address
 * have separate locks, so reading one does not wait for a change to the other.
 */
#include "pacefold/uploader/auth_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <support/log.hpp>

#include "pacefold/uploader/auth_token_file.hpp"
#include "pacefold/uploader/cloud_request.hpp"

namespace pacefold {

namespace {

std::optional<UrlParts> parse_url(std::string_view url) {
  if (url.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
  return split_http_url(url);
}

bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted form.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

bool allowed_scheme(const UrlParts& p) {
  return p.scheme == "https" || (p.scheme == "http" && loopback_host(p.host));
}

}  // namespace

std::optional<std::string> url_origin(std::string_view url) {
  auto parts = parse_url(url);
  if (!parts) return std::nullopt;
  return fmt::format("{}://{}:{}", parts->scheme, parts->host, parts->port);
}

std::expected<void, std::string> check_cloud_address(std::string_view url,
                                                     std::string_view configured) {
  auto refused = [&] {
    return std::unexpected(
        fmt::format("Refusing to send credentials to {}: only {} is allowed", url, configured));
  };
  auto parts = parse_url(url);
  auto want = url_origin(configured);
  if (!parts || !want || !allowed_scheme(*parts)) return refused();
  // Only scheme, host and port are compared, so the path plays no part, while another port on the
  // same host is refused.
  if (fmt::format("{}://{}:{}", parts->scheme, parts->host, parts->port) != *want) {
    return refused();
  }
  return {};
}

CloudSettings cloud_settings_from_environment() {
  CloudSettings settings;
  const char* value = std::getenv(std::string(kCloudOriginEnvVar).c_str());
  if (value == nullptr || *value == '\0') return settings;
  std::string origin(value);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  auto parts = parse_url(origin);
  if (parts && allowed_scheme(*parts)) {
    settings.origin = origin;
  } else {
    uploader_log()->warn("Ignoring {}={}: the cloud origin must be https (http only on loopback)",
                         kCloudOriginEnvVar, value);
  }
  return settings;
}

AuthState::AuthState(CloudSettings settings)
    : settings_(std::move(settings)), api_base_(settings_.origin) {
  if (!settings_.token_file.empty()) {
    token_ = read_token_file(settings_.token_file);
    // An empty file holds no session (older runs kept an empty token as one).
    if (token_ && token_->empty()) token_.reset();
  }
}

std::optional<std::string> AuthState::token() const {
  std::shared_lock lock(token_m_);
  return token_;
}
void AuthState::set_token(std::optional<std::string> token) {
  // An empty token authenticates nothing: it signs out, exactly as clearing does.
  if (token && token->empty()) token.reset();
  // file_m_ is held to the end so that concurrent calls change file and memory in the same order.
  // It is taken before token_m_, and readers take only token_m_, so they do not wait for the disk.
  std::lock_guard file_lock(file_m_);
  if (!settings_.token_file.empty()) {
    // The session still holds in memory; only the next start would find it signed out.
    if (auto saved = write_token_file(settings_.token_file, token); !saved) {
      uploader_log()->warn("Failed to keep the auth token for the next start: {}", saved.error());
    }
  }
  std::unique_lock lock(token_m_);
  if (token_ != token) {
    // Setting the same token again leaves the watchers alone. After a change each live flag is
    // raised and the list is emptied, since the token it referred to is gone.
    for (const auto& watcher : token_watchers_)
      if (auto flag = watcher.lock()) flag->store(true);
    token_watchers_.clear();
  }
  token_ = std::move(token);
}
void AuthState::watch_token(std::string_view token,
                            const std::shared_ptr<std::atomic<bool>>& flag) {
  std::unique_lock lock(token_m_);
  // The comparison and the registration share one lock, so a token change cannot slip in between
  // and leave the flag unset.
  if (!token_ || *token_ != token) {
    flag->store(true);
    return;
  }
  std::erase_if(token_watchers_, [](const auto& w) { return w.expired(); });
  token_watchers_.push_back(flag);
}
bool AuthState::signed_in() const {
  std::shared_lock lock(token_m_);
  return token_.has_value();
}
std::string AuthState::api_base() const {
  std::shared_lock lock(base_m_);
  return api_base_;
}
void AuthState::set_api_base(std::string base) {
  std::unique_lock lock(base_m_);
  api_base_ = std::move(base);
}

}  // namespace pacefold
