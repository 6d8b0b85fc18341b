/*
 * Builds requests to the cloud's tRPC endpoints, sends them and turns replies into JSON or errors.
 * The input is wrapped in an envelope that goes into the body for a mutation or into the URL for a
 * query, and the request goes out through send_cloud_request. The caller then checks the status,
 * using status_error for a failure and reply_json for a success. Text that may repeat the token
 * passes through redact_token, and a server's request to wait travels in the error.
 */
#include "pacefold/uploader/cloud_request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <support/text.hpp>

namespace pacefold {

using support::json::Value;

namespace {

constexpr std::size_t kLogBodyBytes = 800;

// UTF-8 continuation bytes have the top bits 10; both cutting functions below use this to avoid
// splitting a character.
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

void apply_trpc_headers(HttpRequest& request, std::string_view token) {
  request.headers.emplace_back("authorization", fmt::format("Bearer {}", token));
  request.headers.emplace_back(std::string(kTrpcSourceHeader), std::string(kTrpcSource));
}

std::string take_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  // One round takes a lead byte and its continuation bytes, so n counts code points, not bytes:
  // the two characters of "éa" take three bytes.
  for (std::size_t taken = 0; i < text.size() && taken < n; ++taken) {
    ++i;
    while (i < text.size() && continuation(static_cast<unsigned char>(text[i]))) ++i;
  }
  return std::string(text.substr(0, i));
}

std::string token_preview(std::string_view token) {
  return fmt::format("{}...({} chars)", take_chars(token, 8), token.size());
}

std::string truncate_for_log(std::string_view body) {
  std::string_view t = support::text::trim(body);
  if (t.size() <= kLogBodyBytes) return std::string(t);
  // Here t is longer than the limit, so t[cut] exists. If a character fills bytes 799 to 801,
  // t[800] is a continuation byte, cut drops to 799 and the whole character is left out.
  std::size_t cut = kLogBodyBytes;
  while (cut > 0 && continuation(static_cast<unsigned char>(t[cut]))) --cut;
  return fmt::format("{}...", t.substr(0, cut));
}

std::string redact_token(std::string_view text, std::string_view token) {
  // A preview shows a token of up to eight characters whole; nothing to hide then.
  if (token.size() <= 8) return std::string(text);
  // The length test above also keeps out an empty token, which find would match again and again
  // without moving forward.
  std::string out;
  const std::string preview = token_preview(token);
  std::size_t from = 0;
  for (std::size_t at = text.find(token); at != std::string_view::npos;
       at = text.find(token, from)) {
    out.append(text.substr(from, at - from));
    out.append(preview);
    from = at + token.size();
  }
  out.append(text.substr(from));
  return out;
}

std::string log_body(std::string_view body, std::string_view token) {
  // Redaction comes first: a token cut in two by the 800-byte limit would no longer match, and its
  // start would reach the log.
  return truncate_for_log(redact_token(body, token));
}

std::string debug_option(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", support::text::debug_quoted(*value)) : "None";
}

void insert_trimmed_string(Value& object, std::string_view key,
                           const std::optional<std::string>& value) {
  if (!value) return;
  std::string_view t = support::text::trim(*value);
  if (t.empty()) return;
  object.set(std::string(key), Value(t));
}

std::string_view cloud_sim_code(activity_store::Simulator sim) {
  using S = activity_store::Simulator;
  switch (sim) {
    case S::IRacing:
      return "iracing";
    case S::AssettoCorsaCompetizione:
      return "acc";
    case S::AssettoCorsa:
      return "ac";
    case S::AssettoCorsaEvo:
      return "acevo";
    case S::RFactor2:
      return "rf2";
    case S::Automobilista2:
      return "ams2";
    case S::ForzaHorizon6:
      return "fh6";
    default:
      return "lmu";
  }
}

std::string_view cloud_session_type(std::string_view session_type) {
  for (std::string_view known : {"race", "test", "hotlap", "qualify", "practice", "time_trial"}) {
    // The result is a view of the literal, not of the argument, so it outlives session_type. The
    // match is exact: "Race" falls to practice.
    if (session_type == known) return known;
  }
  return "practice";
}

std::string trpc_url(std::string_view api_base, std::string_view procedure) {
  return fmt::format("{}/api/trpc/{}", api_base, procedure);
}

std::string trpc_envelope(const Value& input) {
  Value envelope = Value::object();
  envelope.set("json", input);
  return support::json::to_json(envelope);
}

HttpRequest trpc_mutation(std::string_view api_base, std::string_view procedure,
                          std::string_view token, const Value& input) {
  HttpRequest request;
  request.method = HttpRequest::Method::Post;
  request.url = trpc_url(api_base, procedure);
  apply_trpc_headers(request, token);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = trpc_envelope(input);
  return request;
}

std::string trpc_query_url(std::string_view api_base, std::string_view procedure,
                           const Value& input) {
  // The envelope is JSON, whose quotes and braces must be encoded to stand in a query string.
  return fmt::format("{}?input={}", trpc_url(api_base, procedure),
                     form_urlencode(trpc_envelope(input)));
}

CloudResult<HttpResponse> send_cloud_request(const HttpClient& client, const HttpRequest& request,
                                             std::string_view token) {
  auto reply = client.send(request);
  // Only a failed exchange becomes an error here, with no status; a reply with a failing status is
  // passed on for the caller to judge.
  if (!reply) {
    return std::unexpected(
        CloudError{fmt::format("HTTP error: {}", redact_token(reply.error(), token)), {}});
  }
  return std::move(*reply);
}

std::string failed_reply_body(const HttpResponse& response) {
  return response.body_error ? std::string() : response.body;
}

namespace {

bool retry_after_digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  // The value in out changes even when a later character fails, so it counts only after true.
  // Callers ask for at most four digits, which fits an int.
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

int retry_after_month(std::string_view name) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (kMonths[i] == name) return i + 1;
  return 0;
}

// "DD Mon YYYY HH:MM:SS" (IMF-fixdate after its "Day, "), "DD-Mon-YY HH:MM:SS" (RFC 850 after
// its "Weekday, ") or "Mon DD HH:MM:SS YYYY" (asctime after its "Day "), all UTC.
std::optional<std::chrono::sys_seconds> retry_after_date(std::string_view v) {
  int d = 0, mo = 0, y = 0, h = 0, mi = 0, se = 0;
  // The lambda captures v by reference, so its offsets count from whatever v is at the time; the
  // two comma branches set v to rest before calling it.
  auto clock_at = [&](std::size_t at) {
    return retry_after_digits(v, at, 2, h) && v.size() > at + 2 && v[at + 2] == ':' &&
           retry_after_digits(v, at + 3, 2, mi) && v.size() > at + 5 && v[at + 5] == ':' &&
           retry_after_digits(v, at + 6, 2, se);
  };
  if (const auto comma = v.find(", "); comma != std::string_view::npos) {
    std::string_view rest = v.substr(comma + 2);
    // The length is tested first, which makes the fixed positions valid: in "06 Nov 1994 08:49:37
    // GMT" the year starts at 7, the clock at 12 and " GMT" at 20.
    if (rest.size() == 24 && rest.substr(20) == " GMT" && rest[2] == ' ' && rest[6] == ' ' &&
        rest[11] == ' ' && retry_after_digits(rest, 0, 2, d) && retry_after_digits(rest, 7, 4, y)) {
      mo = retry_after_month(rest.substr(3, 3));
      v = rest;
      if (!clock_at(12)) return std::nullopt;
    } else if (rest.size() == 22 && rest.substr(18) == " GMT" && rest[2] == '-' && rest[6] == '-' &&
               rest[9] == ' ' && retry_after_digits(rest, 0, 2, d) &&
               retry_after_digits(rest, 7, 2, y)) {
      mo = retry_after_month(rest.substr(3, 3));
      // Two-digit years: the nearest century that is not more than 50 years ahead.
      y += y < 70 ? 2000 : 1900;
      v = rest;
      if (!clock_at(10)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  } else if (v.size() == 24 && v[3] == ' ' && v[7] == ' ' && v[10] == ' ' && v[19] == ' ') {
    mo = retry_after_month(v.substr(4, 3));
    const std::string day(v.substr(8, 2));
    // The asctime form pads a one-digit day with a space, so " 6" is read as "06".
    if (!retry_after_digits(day[0] == ' ' ? "0" + day.substr(1) : day, 0, 2, d) ||
        !retry_after_digits(v, 20, 4, y) || !clock_at(11))
      return std::nullopt;
  } else {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)),
                            day(static_cast<unsigned>(d))};
  // An unknown month name has left mo at 0. Second 60 is let through for a leap second and rolls
  // into the next minute in the sum.
  if (mo == 0 || !date.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  return sys_days(date) + hours(h) + minutes(mi) + seconds(se);
}

}  // namespace

std::optional<std::chrono::seconds> retry_after_wait(std::string_view value,
                                                     std::chrono::system_clock::time_point now) {
  const std::string_view v = support::text::trim(value);
  // all_of is true for an empty text, so without this test stoll would get no digits and throw.
  if (v.empty()) return std::nullopt;
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Anything beyond a day is as good as a day; the caller caps it far lower.
    if (v.size() > 6) return std::chrono::seconds(86400);
    return std::chrono::seconds(std::stoll(std::string(v)));
  }
  auto at = retry_after_date(v);
  if (!at) return std::nullopt;
  if (*at <= now) return std::chrono::seconds(0);
  // Rounding up avoids a retry before the given time: 1.2 seconds left gives 2.
  return std::chrono::ceil<std::chrono::seconds>(*at - now);
}

std::optional<std::chrono::seconds> reply_retry_after(const HttpResponse& response) {
  for (const auto& [name, value] : response.headers) {
    if (name.size() != 11) continue;
    std::string lower(name);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Header names ignore case. The first match decides, even when its value cannot be read.
    if (lower == "retry-after") return retry_after_wait(value, std::chrono::system_clock::now());
  }
  return std::nullopt;
}

CloudError status_error(std::string_view prefix, const HttpResponse& response,
                        std::string_view token) {
  return CloudError{fmt::format("{}{}: {}", prefix, status_text(response.status),
                                redact_token(failed_reply_body(response), token)),
                    response.status, reply_retry_after(response)};
}

CloudResult<Value> reply_json(const HttpResponse& response) {
  // The status is not looked at, so an error reply with a JSON body would parse as a success; test
  // the status before calling.
  if (response.body_error) {
    return std::unexpected(CloudError{
        fmt::format("JSON parse error: error decoding response body: {}", *response.body_error),
        response.status});
  }
  auto parsed = support::json::parse(response.body);
  if (!parsed) {
    return std::unexpected(CloudError{
        fmt::format("JSON parse error: error decoding response body: {}", parsed.error().text()),
        response.status});
  }
  return std::move(*parsed);
}

}  // namespace pacefold
