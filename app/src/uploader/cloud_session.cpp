/*
 * Creates the cloud copy of a locally recorded session and returns the id the server gives it.
 * create_session_input turns the stored session into request input, trimming text, bringing
 * timestamps to one UTC form and picking fields out of the metadata JSON. create_cloud_session
 * posts that input, finds the id in the reply and checks its length. The input is built before
 * anything is sent, and a failure after a reply has arrived carries that reply's status.
 */
#include "pacefold/uploader/cloud_session.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <support/log.hpp>
#include <support/text.hpp>
#include <support/time.hpp>

namespace pacefold {

using support::json::Value;

namespace {

std::optional<Value> metadata_object(const std::optional<std::string>& metadata) {
  // Absent, malformed and non-object metadata all give nullopt, so bad metadata costs a session
  // its extra fields but does not stop its upload.
  if (!metadata) return std::nullopt;
  auto v = support::json::parse(*metadata);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// Fixed-width digits at s[i..i+n).
bool digits(std::string_view s, std::size_t i, std::size_t n, int& out) {
  if (i + n > s.size()) return false;
  out = 0;
  for (std::size_t k = i; k < i + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    out = out * 10 + (s[k] - '0');
  }
  return true;
}

using Millis = std::chrono::sys_time<std::chrono::milliseconds>;

// "YYYY-MM-DD<sep>HH:MM:SS[.digits]" then, when allowed, an offset "+HH:MM", "+HHMM" or "+HH";
// the whole text must match. A missing offset means UTC.
std::optional<Millis> parse_local_form(std::string_view s, char sep, bool offset_allowed) {
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != sep || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  std::size_t i = 19;
  std::int64_t millis = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    int scale = 100;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The scale runs 100, 10, 1 and then 0, so ".5" gives 500 and ".1239" gives 123; digits
      // after the third are accepted but add nothing.
      millis += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int offset_minutes = 0;
  if (i < s.size()) {
    if (!offset_allowed || (s[i] != '+' && s[i] != '-')) return std::nullopt;
    const int sign = s[i] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!digits(s, i + 1, 2, oh)) return std::nullopt;
    std::size_t j = i + 3;
    // The offset minutes may be missing, but if anything follows the hours it must be exactly two
    // digits, with or without a colon, ending the text.
    if (j < s.size()) {
      if (s[j] == ':') ++j;
      if (!digits(s, j, 2, om) || j + 2 != s.size()) return std::nullopt;
    }
    if (oh >= 24 || om >= 60) return std::nullopt;
    offset_minutes = sign * (oh * 60 + om);
  }
  using namespace std::chrono;
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)),
                            day(static_cast<unsigned>(d))};
  if (!date.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  // Local time equals UTC plus the offset, so the offset is subtracted: 10:00 at +05:30 loses 330
  // minutes and gives 04:30.
  return Millis(sys_days(date)) + hours(h) + minutes(mi) + seconds(se) + milliseconds(millis) -
         minutes(offset_minutes);
}

std::string format_utc_millis(Millis t) {
  using namespace std::chrono;
  // floor rounds down for times before 1970 too, which keeps the time of day from going negative.
  const auto day_start = floor<days>(t);
  const year_month_day date(day_start);
  const hh_mm_ss<milliseconds> tod(t - day_start);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count(),
                     tod.subseconds().count());
}

std::optional<std::string> metadata_text(const Value& meta, std::string_view key) {
  const Value* v = meta.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return *v->as_string();
}

}  // namespace

std::expected<std::string, std::string> validate_cloud_session_id(std::string_view id) {
  std::string_view t = support::text::trim(id);
  // The length is counted in bytes after trimming, and the trimmed text is what callers get.
  if (t.size() == 16) return std::string(t);
  return std::unexpected(
      fmt::format("Invalid cloud session id returned by server: '{}' (length {})", t, t.size()));
}

std::optional<std::string> normalize_timestamp(std::string_view text) {
  std::string_view t = support::text::trim(text);
  if (t.empty()) return std::nullopt;
  // RFC 3339 is tried first. The fallbacks accept a space before the time with an optional offset,
  // so "2024-05-01 10:00:00+02" becomes "2024-05-01T08:00:00.000Z", or a T with no offset, read as
  // UTC.
  if (auto rfc = support::time::parse_rfc3339(t)) {
    return format_utc_millis(std::chrono::floor<std::chrono::milliseconds>(*rfc));
  }
  if (auto p = parse_local_form(t, ' ', true)) return format_utc_millis(*p);
  if (auto p = parse_local_form(t, 'T', false)) return format_utc_millis(*p);
  return std::nullopt;
}

std::optional<Value> session_conditions_json(const std::optional<std::string>& metadata) {
  auto meta = metadata_object(metadata);
  if (!meta) return std::nullopt;
  Value out = Value::object();
  for (std::string_view key : {"airTemp", "trackTemp", "humidity", "windSpeed", "windDir"}) {
    const Value* v = meta->find(key);
    if (v == nullptr || !v->is_number()) continue;
    auto d = v->as_f64();
    // JSON has no way to write infinity or NaN, so such a number is left out.
    if (d && std::isfinite(*d)) out.set(std::string(key), Value(*d));
  }
  for (std::string_view key : {"weather", "timeOfDay"}) {
    insert_trimmed_string(out, key, metadata_text(*meta, key));
  }
  if (out.size() == 0) return std::nullopt;
  return out;
}

std::optional<Value> session_metadata_json(const std::optional<std::string>& metadata) {
  auto meta = metadata_object(metadata);
  if (!meta || meta->size() == 0) return std::nullopt;
  return meta;
}

std::optional<std::string> session_driver_name(const std::optional<std::string>& metadata,
                                               bool trimmed) {
  auto meta = metadata_object(metadata);
  if (!meta) return std::nullopt;
  const Value* v = meta->find("driverName");
  // The driver member is looked up only when driverName is missing; a driverName that is not a
  // string ends the search with no name.
  if (v == nullptr) v = meta->find("driver");
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string_view name = *v->as_string();
  if (trimmed) name = support::text::trim(name);
  // This test follows the trimming, so a blank name is dropped when trimmed is set but kept when
  // it is not. The view points into the local meta, hence the copy returned below.
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::expected<Value, std::string> create_session_input(const activity_store::RaceSession& s,
                                                       const std::optional<Value>& extended) {
  auto started = normalize_timestamp(s.startedAt);
  // An unreadable start time is the only thing that fails the input; an unreadable end time is
  // just left out.
  if (!started) return std::unexpected("Invalid session started_at value: " + s.startedAt);
  Value in = Value::object();
  insert_trimmed_string(in, "carClass", s.carClass);
  insert_trimmed_string(in, "carInternalId", s.carInternalId);
  insert_trimmed_string(in, "carName", s.carName);
  if (auto meta = metadata_object(s.metadata)) {
    for (std::string_view key : {"carVersion", "gameVersion"}) {
      // These two go in as stored, without trimming, and an empty string is kept.
      if (auto text = metadata_text(*meta, key)) in.set(std::string(key), Value(*text));
    }
  }
  if (auto conditions = session_conditions_json(s.metadata)) in.set("conditions", *conditions);
  if (auto driver = session_driver_name(s.metadata, false)) in.set("driverName", Value(*driver));
  if (s.endedAt) {
    if (auto ended = normalize_timestamp(*s.endedAt)) in.set("endedAt", Value(*ended));
  }
  if (extended) in.set("extendedSummary", *extended);
  if (auto meta = session_metadata_json(s.metadata)) in.set("metadata", *meta);
  insert_trimmed_string(in, "seriesName", s.seriesName);
  in.set("sessionType", Value(cloud_session_type(s.sessionType)));
  in.set("sim", Value(cloud_sim_code(s.sim)));
  in.set("startedAt", Value(*started));
  insert_trimmed_string(in, "trackConfig", s.trackConfig);
  insert_trimmed_string(in, "trackInternalId", s.trackInternalId);
  if (s.trackLength && std::isfinite(*s.trackLength)) in.set("trackLength", Value(*s.trackLength));
  in.set("trackName", Value(s.trackName));
  return in;
}

// The result points into root and is valid only while root lives unchanged. An empty path gives
// root itself. For "/0/id" the first round takes the token "0" and leaves "/id", and the second
// takes "id" and leaves nothing.
const Value* json_pointer(const Value& root, std::string_view path) {
  const Value* at = &root;
  while (!path.empty()) {
    if (path.front() != '/') return nullptr;
    path.remove_prefix(1);
    const std::size_t end = path.find('/');
    const std::string_view token = path.substr(0, end);
    path = end == std::string_view::npos ? std::string_view() : path.substr(end);
    if (const auto* array = at->as_array()) {
      std::size_t index = 0;
      auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      // from_chars stops at the first non-digit, so p must reach the end of the token: "1x" would
      // otherwise count as 1. An empty token fails with an error code.
      if (ec != std::errc() || p != token.data() + token.size() || index >= array->size()) {
        return nullptr;
      }
      at = &(*array)[index];
    } else {
      at = at->find(token);
      if (at == nullptr) return nullptr;
    }
  }
  return at;
}

CloudResult<std::string> create_cloud_session(const HttpClient& client, std::string_view api_base,
                                              std::string_view token,
                                              const activity_store::RaceSession& session,
                                              const std::optional<Value>& extended_summary) {
  uploader_log()->info("Creating cloud session for local session {} using token {}", session.id,
                       token_preview(token));
  auto input = create_session_input(session, extended_summary);
  if (!input) return std::unexpected(CloudError{input.error(), {}});
  // This value is used only in the failure log.
  const auto ended = session.endedAt ? normalize_timestamp(*session.endedAt) : std::nullopt;

  auto request = trpc_mutation(api_base, "telemetry.createSession", token, *input);
  uploader_log()->debug("POST {} with x-trpc-source=desktop-pacefold", request.url);
  auto reply = send_cloud_request(client, request, token);
  if (!reply) return std::unexpected(reply.error());
  if (!reply->success()) {
    // as_string() yields a pointer, so [0] is the whole string, not its first character. The
    // member is present because create_session_input sets startedAt whenever it succeeds.
    uploader_log()->error(
        "telemetry.createSession failed: status={}, token={}, startedAt={}, endedAt={}, body= {}",
        status_text(reply->status), token_preview(token), input->find("startedAt")->as_string()[0],
        ended.value_or("<none>"), log_body(failed_reply_body(*reply), token));
    return std::unexpected(status_error("API error ", *reply, token));
  }
  auto json = reply_json(*reply);
  if (!json) return std::unexpected(json.error());
  const Value* id = nullptr;
  // The id may sit under an extra json member or directly in data, and the reply may be wrapped in
  // an array. The first path that exists wins, even if its value is not a string, which then fails
  // below.
  for (std::string_view path :
       {"/result/data/json/id", "/result/data/id", "/0/result/data/json/id", "/0/result/data/id"}) {
    id = json_pointer(*json, path);
    if (id != nullptr) break;
  }
  if (id == nullptr || !id->is_string()) {
    // The whole reply goes into the message, redacted in case the server echoed the token.
    return std::unexpected(CloudError{
        "Unexpected response format: " + redact_token(support::json::to_json(*json), token),
        reply->status});
  }
  auto valid = validate_cloud_session_id(*id->as_string());
  if (!valid) return std::unexpected(CloudError{valid.error(), reply->status});
  uploader_log()->info("Created cloud session {} for local session {}", *valid, session.id);
  return std::move(*valid);
}

}  // namespace pacefold
