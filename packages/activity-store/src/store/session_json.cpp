/*
 * Maps race sessions to and from JSON and maintains a crash mark inside their metadata text.
 * Sessions are read through one key table, while a shared field writer serves both the plain
 * session and the one with an activity count. The crash functions parse the metadata, change or
 * test a single member and, where they change it, write the text anew. They return new text and
 * leave storing it to the caller.
 */
#include "activity_store/store/session.hpp"

namespace activity_store {

namespace json = support::json;

namespace {

// The sim member is the only one registered through with_default; the others are plainly required
// or optional. Keys must match those in serialize_session_fields.
const json::StructReader<RaceSession>& session_reader() {
  static const auto reader = [] {
    json::StructReader<RaceSession> r("RaceSession");
    r.required("id", &RaceSession::id)
        .with_default("sim", &RaceSession::sim)
        .required("trackName", &RaceSession::trackName)
        .optional("trackInternalId", &RaceSession::trackInternalId)
        .optional("trackConfig", &RaceSession::trackConfig)
        .optional("trackDisplayName", &RaceSession::trackDisplayName)
        .optional("trackConfigDisplayName", &RaceSession::trackConfigDisplayName)
        .optional("trackLength", &RaceSession::trackLength)
        .required("sessionType", &RaceSession::sessionType)
        .optional("carName", &RaceSession::carName)
        .optional("carInternalId", &RaceSession::carInternalId)
        .optional("carClass", &RaceSession::carClass)
        .optional("seriesName", &RaceSession::seriesName)
        .required("startedAt", &RaceSession::startedAt)
        .optional("endedAt", &RaceSession::endedAt)
        .required("source", &RaceSession::source)
        .optional("metadata", &RaceSession::metadata)
        .optional("createdAt", &RaceSession::createdAt);
    return r;
  }();
  return reader;
}

}  // namespace

// Writes members only, so the caller must already have opened an object and must close it
// afterwards. That lets a caller append keys of its own.
void serialize_session_fields(json::Writer& w, const RaceSession& s) {
  w.field("id", s.id)
      .field("sim", s.sim)
      .field("trackName", s.trackName)
      .field("trackInternalId", s.trackInternalId)
      .field("trackConfig", s.trackConfig)
      .field("trackDisplayName", s.trackDisplayName)
      .field("trackConfigDisplayName", s.trackConfigDisplayName)
      .field("trackLength", s.trackLength)
      .field("sessionType", s.sessionType)
      .field("carName", s.carName)
      .field("carInternalId", s.carInternalId)
      .field("carClass", s.carClass)
      .field("seriesName", s.seriesName)
      .field("startedAt", s.startedAt)
      .field("endedAt", s.endedAt)
      .field("source", s.source)
      .field("metadata", s.metadata)
      .field("createdAt", s.createdAt);
}

void write_json(json::Writer& w, const RaceSession& session) {
  w.begin_object();
  serialize_session_fields(w, session);
  w.end_object();
}

void write_json(json::Writer& w, const SessionWithCount& entry) {
  w.begin_object();
  serialize_session_fields(w, entry.session);
  // The count sits beside the session's own keys, not in a nested object, so no session member may
  // be called activityCount.
  w.field("activityCount", entry.activityCount);
  w.end_object();
}

std::expected<void, json::Error> read_json(const json::Value& v, RaceSession& out) {
  out = RaceSession{};
  return session_reader().read(v, out);
}

std::expected<void, json::Error> read_json(json::Reader& r, RaceSession& out) {
  out = RaceSession{};
  return session_reader().read(r, out);
}

std::expected<RaceSession, json::Error> parse_race_session(std::string_view text) {
  return json::decode_text<RaceSession>(text);
}

}  // namespace activity_store

namespace activity_store {

// Adds the mark and keeps the other members. Metadata that is absent, unparsable or not an object
// is replaced: "[1]" ends up as an object holding just the mark.
std::string metadata_closed_after_crash(const std::optional<std::string>& metadata) {
  json::Value object = json::Value::object();
  if (metadata) {
    if (auto parsed = json::parse(*metadata); parsed && parsed->is_object()) {
      object = json::normalized(*parsed);
    }
  }
  object.set(std::string(kClosedAfterCrashMember), json::Value(true));
  std::string text;
  json::Writer w(text);
  // Normalised again because the mark was added after the first pass.
  write_json(w, json::normalized(object));
  return text;
}

// Returns the input text unchanged when there is no mark to remove, including text that does not
// parse. The mark is removed whatever its value, and if it was the only member the result is an
// empty object, not nullopt.
std::optional<std::string> metadata_without_crash_mark(const std::optional<std::string>& metadata) {
  if (!metadata) return metadata;
  auto parsed = json::parse(*metadata);
  if (!parsed || !parsed->is_object() || !parsed->find(kClosedAfterCrashMember)) return metadata;
  json::Value kept = json::Value::object();
  // Needs a name of its own: the loop walks through a pointer into this value, which must outlive
  // it.
  const json::Value plain = json::normalized(*parsed);
  for (const auto& member : *plain.as_object()) {
    if (member.key != kClosedAfterCrashMember) kept.set(member.key, member.value);
  }
  std::string text;
  json::Writer w(text);
  write_json(w, kept);
  return text;
}

// Stricter than the removal above: the mark must hold true, not merely be present.
bool closed_after_crash(const RaceSession& session) {
  if (!session.metadata) return false;
  auto parsed = json::parse(*session.metadata);
  if (!parsed || !parsed->is_object()) return false;
  const json::Value* flag = parsed->find(kClosedAfterCrashMember);
  return flag != nullptr && flag->as_bool() == std::optional<bool>(true);
}

}  // namespace activity_store
