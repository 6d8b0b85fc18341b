// The cloud sign-in state and the settings of the cloud client: the one origin that tokens may
// be sent to (a setting, so that tests and a person can point the application at another
// service), and the time-outs of its requests.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pacefold/uploader/http_client.hpp"

namespace pacefold {

// The cloud service's origin, the built-in API base.
inline constexpr std::string_view kDefaultApiBase = "https://api.pacefold.io";
// The environment variable that names another cloud origin.
inline constexpr std::string_view kCloudOriginEnvVar = "PACEFOLD_CLOUD_ORIGIN";

struct CloudSettings {
  // scheme://host[:port]: https, or http to a loopback host only.
  std::string origin{kDefaultApiBase};
  // The cloud calls' client (session, laps, blobs, maps, grid, update).
  HttpOptions requests{};
  // The two sign-in calls' whole-request time-outs.
  std::chrono::milliseconds session_check_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds exchange_timeout{std::chrono::seconds(15)};
  // Where the token is kept between runs (auth_token_file.hpp); empty: in memory only.
  std::filesystem::path token_file{};
};

// The settings with the origin from kCloudOriginEnvVar when it holds an allowed origin (trailing
// "/" removed); otherwise (WARN when set but refused) the built-in origin.
CloudSettings cloud_settings_from_environment();

// "scheme://host:port" in lower case with the scheme's default port filled in, or nothing when
// `url` is not an absolute http or https URL.
std::optional<std::string> url_origin(std::string_view url);
// The origin rule for every address a token goes to: the same origin as `configured`, over https
// or over http to a loopback host. The error names the refused address.
std::expected<void, std::string> check_cloud_address(std::string_view url,
                                                     std::string_view configured);

// The bearer token (absent: signed out; an empty text is taken as absent) and the API base that
// cloud paths are appended to, each behind its own lock, held only while copying. With a token
// file the token survives restarts: it is read at construction and every change is written through
// before it takes effect in memory.
class AuthState {
 public:
  explicit AuthState(CloudSettings settings = {});

  std::optional<std::string> token() const;
  // Replacing the token by another (or none) sets the flags watching the old one, so requests
  // made with it stop before set_token returns.
  void set_token(std::optional<std::string> token);
  // Sets `flag` once `token` is no longer the one held; at once when it is not now.
  void watch_token(std::string_view token, const std::shared_ptr<std::atomic<bool>>& flag);
  bool signed_in() const;
  std::string api_base() const;
  void set_api_base(std::string base);
  const CloudSettings& settings() const { return settings_; }

 private:
  const CloudSettings settings_;
  // Serialises the file writes, so the file ends with the last token set.
  std::mutex file_m_;
  mutable std::shared_mutex token_m_;
  std::optional<std::string> token_;
  // Under token_m_: the flags of requests made with token_.
  std::vector<std::weak_ptr<std::atomic<bool>>> token_watchers_;
  mutable std::shared_mutex base_m_;
  std::string api_base_;
};

}  // namespace pacefold
