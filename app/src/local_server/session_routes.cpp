// GET /api/sessions, /api/sessions/{id} and /api/sessions/{id}/laps: sessions and laps as
// generic values, so every object writes its keys in ascending byte order.
#include <activity_store/store/enums.hpp>
#include <algorithm>
#include <support/json.hpp>

#include "request_target.hpp"
#include "routes.hpp"

namespace pacefold::local_api {

namespace {

using activity_store::LapTime;
using activity_store::RaceSession;
using support::json::Writer;

// The default applies only when the query has no limit. A given limit is clamped rather than
// refused, so 500 becomes 200.
constexpr std::int32_t kDefaultListLimit = 50;
constexpr std::int32_t kMaxListLimit = 200;

// The order of these calls is the order of the keys in the text, so a new field must go in at its
// byte-order place: trackConfigDisplayName stands before trackDisplayName because "C" sorts before
// "D".
void write_sorted(Writer& w, const RaceSession& s) {
  w.begin_object();
  w.field("carClass", s.carClass);
  w.field("carInternalId", s.carInternalId);
  w.field("carName", s.carName);
  w.field("createdAt", s.createdAt);
  w.field("endedAt", s.endedAt);
  w.field("id", s.id);
  w.field("metadata", s.metadata);
  w.field("seriesName", s.seriesName);
  w.field("sessionType", s.sessionType);
  w.field("sim", activity_store::json_name(s.sim));
  w.field("source", activity_store::json_name(s.source));
  w.field("startedAt", s.startedAt);
  w.field("trackConfig", s.trackConfig);
  w.field("trackConfigDisplayName", s.trackConfigDisplayName);
  w.field("trackDisplayName", s.trackDisplayName);
  w.field("trackInternalId", s.trackInternalId);
  w.field("trackLength", s.trackLength);
  w.field("trackName", s.trackName);
  w.end_object();
}

// Used for both the session reply and the laps reply, so a key added here appears in both.
void write_sorted(Writer& w, const LapTime& l) {
  w.begin_object();
  w.field("classPosition", l.classPosition);
  w.field("completedAt", l.completedAt);
  w.field("flags", l.flags);
  w.field("fuelAtStart", l.fuelAtStart);
  w.field("id", l.id);
  w.field("incidentCount", l.incidentCount);
  w.field("isOutLap", l.isOutLap);
  w.field("isValid", l.isValid);
  w.field("lapNumber", l.lapNumber);
  w.field("lapTime", l.lapTime);
  w.field("metadata", l.metadata);
  w.field("pitted", l.pitted);
  w.field("position", l.position);
  w.field("replayFrameEnd", l.replayFrameEnd);
  w.field("replayFrameStart", l.replayFrameStart);
  w.field("sector1", l.sector1);
  w.field("sector2", l.sector2);
  w.field("sector3", l.sector3);
  w.field("sessionId", l.sessionId);
  w.field("tireCompound", l.tireCompound);
  w.end_object();
}

// The item type picks the write_sorted overload; an empty list still gives a complete array.
template <class T>
std::string sorted_array(const std::vector<T>& items) {
  std::string out;
  // Room for 512 bytes an object and the two brackets, to save regrowth. It is no limit: longer
  // text still grows the string.
  out.reserve(items.size() * 512 + 2);
  Writer w(out);
  w.begin_array();
  for (const auto& item : items) write_sorted(w, item);
  w.end_array();
  return out;
}

// An empty optional means the key has not been seen. The parser needs this to notice a repeat, and
// the route to tell a missing limit from a given 0.
struct SessionListQuery {
  std::optional<std::int32_t> limit;
  std::optional<bool> hide_empty;
};

// Stops at the first problem in query order and ignores other keys. The repeat is tested before
// the value is read, so "limit=5&limit=x" reports a duplicate field, not a bad digit.
std::expected<SessionListQuery, std::string> parse_session_list_query(std::string_view raw) {
  SessionListQuery q;
  for (const auto& [key, value] : parse_form(raw)) {
    if (key == "limit") {
      if (q.limit) return std::unexpected(duplicate_field(key));
      auto v = parse_i32(value);
      if (!v) return std::unexpected(v.error());
      q.limit = *v;
    } else if (key == "hide_empty") {
      if (q.hide_empty) return std::unexpected(duplicate_field(key));
      auto v = parse_bool(value);
      if (!v) return std::unexpected(v.error());
      q.hide_empty = *v;
    }
  }
  return q;
}

// Decides what hide_empty keeps: one lap with a time that is not an out lap is enough. A session
// with only a timed out lap counts as empty.
bool has_timed_lap(const std::vector<LapTime>& laps) {
  return std::any_of(laps.begin(), laps.end(),
                     [](const LapTime& l) { return l.lapTime.has_value() && !l.isOutLap; });
}

}  // namespace

ApiResponse api_list_sessions(const ApiState& state, std::string_view raw_query) {
  // The query is read before the store is locked, so a malformed one gets its 400 whatever state
  // the store is in.
  auto query = parse_session_list_query(raw_query);
  if (!query) return bad_request(query_rejection(query.error()));
  auto handles = lock_store(state);
  if (!handles) return api_error_response(handles.error());

  // At most 200; a negative limit asks for nothing rather than for every session.
  const std::int32_t count =
      query->limit ? std::clamp(*query->limit, 0, kMaxListLimit) : kDefaultListLimit;
  auto sessions = handles->db.list_sessions(count);
  if (!sessions) return api_error_response(ApiError::internal(sessions.error().text()));

  // Filtering comes after the limit and nothing is fetched to fill the gaps: 50 sessions of which
  // 12 are empty give a reply of 38. It costs one lap read for each listed session.
  if (query->hide_empty.value_or(false)) {
    std::erase_if(*sessions, [&](const RaceSession& s) {
      auto laps = handles->db.get_laps(s.id);
      return laps && !has_timed_lap(*laps);  // a failed read keeps the session
    });
  }
  return json_response(sorted_array(*sessions));
}

ApiResponse api_get_session(const ApiState& state, std::string_view id) {
  auto handles = lock_store(state);
  if (!handles) return api_error_response(handles.error());
  auto session = handles->db.get_session(id);
  if (!session) return api_error_response(ApiError::internal(session.error().text()));
  // The outer result tells whether the read worked, the inner one whether the session exists, so
  // an unknown id is kept apart from a store failure and stops before its laps are read.
  if (!*session) return api_error_response(ApiError::not_found());
  auto laps = handles->db.get_laps(id);
  if (!laps) return api_error_response(ApiError::internal(laps.error().text()));

  std::string out;
  Writer w(out);
  // "laps" is written before "session" to keep the outer object's keys in byte order too.
  w.begin_object().key("laps").begin_array();
  for (const auto& lap : *laps) write_sorted(w, lap);
  w.end_array().key("session");
  write_sorted(w, **session);
  w.end_object();
  return json_response(std::move(out));
}

ApiResponse api_get_laps(const ApiState& state, std::string_view id) {
  auto handles = lock_store(state);
  if (!handles) return api_error_response(handles.error());
  // The session itself is not looked up, so this route makes no not-found reply of its own.
  auto laps = handles->db.get_laps(id);
  if (!laps) return api_error_response(ApiError::internal(laps.error().text()));
  return json_response(sorted_array(*laps));
}

}  // namespace pacefold::local_api
