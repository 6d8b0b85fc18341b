// One Pacefold per user: the first process listens on a local socket keyed on the application
// identifier; a later launch hands its arguments and working folder to it and ends with status
// 0. The running instance passes deep links ("pacefold://...") to its pages and brings its main
// window forward.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shell/plugin.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace pacefold {

inline constexpr std::string_view kDeepLinkReceivedEvent = "deep-link-received";
inline constexpr std::string_view kDeepLinkNewUrlEvent = "deep-link://new-url";
inline constexpr std::string_view kDeepLinkPrefix = "pacefold://";

// "scheme:" at the start, the scheme in any letter case (RFC 3986 scheme characters).
bool is_url_like(std::string_view arg);
// A URL-like argument up to the end of its path: query and fragment (from the first "?" or "#")
// are dropped, so sign-in tokens never reach a log. Other arguments are returned unchanged.
std::string without_query(std::string_view arg);
// The text with the value of every sign-in token parameter ("cdToken", "cd_token", "cd-token" in
// any case) replaced by "=[redacted]", wherever it sits: query, path, fragment, percent-encoded,
// inside another argument ("--deeplink=...").
std::string redact_tokens(std::string_view text);
// An argument as a log line shows it: without query (URL-like ones), tokens redacted, control
// characters escaped.
std::string log_safe_arg(std::string_view arg);
// ["a", "b"]: each argument quoted (and escaped), URL-like ones without their query, tokens
// redacted.
std::string redacted_args_text(const std::vector<std::string>& args);

// The link the deep-link handling saw last ("deep-link://new-url").
struct DeepLinkState {
  std::optional<std::string> current() const;
  void set(std::string link);

 private:
  mutable std::mutex m_;
  std::optional<std::string> current_;
};

// What the running instance does with a later launch (on the loop's thread).
void single_instance_callback(const shell::AppHandle& app, const std::vector<std::string>& args,
                              const std::string& cwd);

using SingleInstanceCallback = std::function<void(
    const shell::AppHandle&, const std::vector<std::string>&, const std::string&)>;

struct SingleInstanceOptions {
  std::string key = "io.pacefold";
  // Where the socket lives; default: the runtime folder.
  std::optional<std::filesystem::path> folder;
  // Runs in a second process once the running one has the arguments, and the build then fails
  // (tests); default: the process ends with status 0 (1 when the hand-over got no answer).
  std::function<void()> on_handed_over;
  // How long a later launch waits for the running instance's receipt, retries included.
  std::chrono::milliseconds answer_timeout{5000};
  // How long the running instance waits for a connected client's arguments.
  std::chrono::milliseconds client_timeout{2000};
};

// At most this many later launches are served at once; more are dropped and try again.
inline constexpr int kMaxHandOverConnections = 8;

// The "single-instance" plug-in; register it first so a second launch ends before anything else
// sets up.
shell::Plugin single_instance_plugin(SingleInstanceCallback callback,
                                     SingleInstanceOptions options = {});

// The second process's side: sends args and cwd to the running instance and waits for its
// receipt, trying again while the listener is busy. Errors when nobody listens, or no receipt
// came within `answer_timeout`.
std::expected<void, std::string> hand_over_to_running_instance(const SingleInstanceOptions& options,
                                                               const std::vector<std::string>& args,
                                                               const std::string& cwd);

}  // namespace pacefold
