// The conventions every cloud call follows: procedure addresses under "/api/trpc/", the
// {"json": …} envelope, the bearer and source headers, the error texts (which keep the HTTP status
// beside them, so callers judge a failure by its code), and how tokens and reply bodies appear in
// logs.
#pragma once

#include <activity_store/store/enums.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <support/json.hpp>
#include <support/log.hpp>

#include "pacefold/uploader/http_client.hpp"

namespace pacefold {

inline constexpr std::string_view kUploaderTarget = "pacefold_lib::uploader";
// The uploader's log target, shared by every cloud call.
inline auto uploader_log() { return support::log::get(kUploaderTarget); }
inline constexpr std::string_view kTrpcSourceHeader = "x-trpc-source";
inline constexpr std::string_view kTrpcSource = "desktop-pacefold";

// A failed cloud call: the text exactly as the caller shows it, and the HTTP status of the reply
// when one arrived (absent for transport failures and for checks made before sending).
struct CloudError {
  std::string text;
  std::optional<int> status;
  // A failed reply's Retry-After, as a wait from when the reply came.
  std::optional<std::chrono::seconds> retry_after{};
  bool operator==(const CloudError&) const = default;
};
template <class T>
using CloudResult = std::expected<T, CloudError>;

// "authorization: Bearer <token>" then "x-trpc-source: desktop-pacefold".
void apply_trpc_headers(HttpRequest& request, std::string_view token);

// The first n Unicode scalar values of `text` (the whole text when shorter).
std::string take_chars(std::string_view text, std::size_t n);
// "abcdefgh...(40 chars)": how a token appears anywhere it is shown.
std::string token_preview(std::string_view token);
// The body trimmed; beyond 800 bytes cut (never inside a character) and "..." appended.
std::string truncate_for_log(std::string_view body);
// Every occurrence of `token` in `text` replaced by its preview (servers may echo it back).
std::string redact_token(std::string_view text, std::string_view token);
// A reply body as a log line shows it: redacted, then truncate_for_log.
std::string log_body(std::string_view body, std::string_view token);

// An optional text as log lines show it: None, or Some("text").
std::string debug_option(const std::optional<std::string>& value);

// Sets key to the trimmed value when the value is present and not blank.
void insert_trimmed_string(support::json::Value& object, std::string_view key,
                           const std::optional<std::string>& value);

std::string_view cloud_sim_code(activity_store::Simulator sim);
std::string_view cloud_session_type(std::string_view session_type);

// api_base + "/api/trpc/" + procedure.
std::string trpc_url(std::string_view api_base, std::string_view procedure);
// The compact text of {"json": input}.
std::string trpc_envelope(const support::json::Value& input);
// A mutation: POST of the envelope with the bearer, source and JSON content-type headers.
HttpRequest trpc_mutation(std::string_view api_base, std::string_view procedure,
                          std::string_view token, const support::json::Value& input);
// A query address: trpc_url + "?input=" + the form-encoded envelope.
std::string trpc_query_url(std::string_view api_base, std::string_view procedure,
                           const support::json::Value& input);

// Sends; no reply becomes "HTTP error: " + the transport's description (with the token, should
// it appear there, shown as its preview).
CloudResult<HttpResponse> send_cloud_request(const HttpClient& client, const HttpRequest& request,
                                             std::string_view token);
// The body of a failed reply as text: empty when it could not be read whole.
std::string failed_reply_body(const HttpResponse& response);
// A Retry-After value as a wait from `now`: delay-seconds, or an HTTP date (IMF-fixdate, the
// obsolete RFC 850 and asctime forms); a date already past is no wait. Nothing when unreadable.
std::optional<std::chrono::seconds> retry_after_wait(std::string_view value,
                                                     std::chrono::system_clock::time_point now);
// The reply's Retry-After header (first one) read against the wall clock now.
std::optional<std::chrono::seconds> reply_retry_after(const HttpResponse& response);

// "<prefix><status text>: <whole body>" with the status (and any Retry-After) kept beside it.
CloudError status_error(std::string_view prefix, const HttpResponse& response,
                        std::string_view token);
// A success reply read as JSON; "JSON parse error: …" when unreadable or not JSON.
CloudResult<support::json::Value> reply_json(const HttpResponse& response);

}  // namespace pacefold
