/*
 * Writes daemon requests as JSON and converts daemon events both ways. A message is an envelope
 * with a type name and, for most requests and every event, a payload object; the name tables are
 * tied to the variants by position. An incoming event passes from deserialize to the array or
 * object form, which finds the type's index, and decode_payload uses that index to choose the
 * payload's struct and field table. Decoding stops at the first error, which is passed up
 * unchanged.
 */
#include "activity_store/store/daemon_messages.hpp"

#include <array>
#include <type_traits>

namespace activity_store {

namespace json = support::json;

namespace {

// Joins several lambdas into one visitor by inheriting all their call operators. A variant
// alternative that no lambda accepts then fails to compile instead of being skipped at run time.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Lets the types be deduced from the braces, since a lambda's type has no name to write.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Indexed by the request variant's index(), so the order must be that of its alternatives: index 0
// gives Ping, index 4 StartSession. The compiler does not check this, and two swapped names would
// send requests under the wrong type.
constexpr std::array<std::string_view, 15> kRequestNames = {"Ping",
                                                            "GetStatus",
                                                            "Subscribe",
                                                            "Unsubscribe",
                                                            "StartSession",
                                                            "EndSession",
                                                            "GetSession",
                                                            "ListSessions",
                                                            "DeleteSession",
                                                            "AddActivity",
                                                            "QueryActivities",
                                                            "GetSessionActivities",
                                                            "GetSessionStats",
                                                            "SetDetectionEnabled",
                                                            "GetDetectionStatus"};

// The position links three things: the event variant's index(), the index found by deserialize_tag
// and the cases in decode_payload. SessionEnded, for example, is 2 in each. A new event has to
// take the same place in all of them.
constexpr std::array<std::string_view, 7> kEventNames = {
    "ActivityDetected",       "SessionStarted",  "SessionEnded",          "SimConnectionChanged",
    "DetectionStatusChanged", "TelemetrySample", "LmuSessionResultParsed"};

// Goes into the errors for an envelope of the wrong shape: a bare scalar, or an array with fewer
// than two elements.
constexpr std::string_view kEnumName = "adjacently tagged enum DaemonEvent";

// Declared without a general body, so a payload type that has no PF_PAYLOAD_READER line below
// breaks the build.
template <class T>
const json::StructReader<T>& payload_reader();

// Defines one specialisation whose table is built on first use and then shared. The last argument
// is a chain of calls starting with a dot, which is attached to r. Name must be a string literal,
// because it is joined to the prefix at compile time.
#define PF_PAYLOAD_READER(Type, Name, ...)                 \
  template <>                                              \
  const json::StructReader<Type>& payload_reader<Type>() { \
    static const auto reader = [] {                        \
      json::StructReader<Type> r("DaemonEvent::" Name);    \
      r __VA_ARGS__;                                       \
      return r;                                            \
    }();                                                   \
    return reader;                                         \
  }

using E = DaemonEvent;
// These keys use underscores, as in session_id, while the activity record nested inside uses
// sessionId; the two spellings are not interchangeable. Only simulator and the session_id of
// LmuSessionResultParsed may be absent.
PF_PAYLOAD_READER(E::ActivityDetected, "ActivityDetected",
                  .required("activity", &E::ActivityDetected::activity))
PF_PAYLOAD_READER(E::SessionStarted, "SessionStarted",
                  .required("session", &E::SessionStarted::session))
PF_PAYLOAD_READER(E::SessionEnded, "SessionEnded",
                  .required("session_id", &E::SessionEnded::session_id))
PF_PAYLOAD_READER(E::SimConnectionChanged, "SimConnectionChanged",
                  .required("connected", &E::SimConnectionChanged::connected)
                      .optional("simulator", &E::SimConnectionChanged::simulator))
PF_PAYLOAD_READER(E::DetectionStatusChanged, "DetectionStatusChanged",
                  .required("enabled", &E::DetectionStatusChanged::enabled))
PF_PAYLOAD_READER(E::TelemetrySample, "TelemetrySample",
                  .required("session_id", &E::TelemetrySample::session_id)
                      .required("sample", &E::TelemetrySample::sample))
PF_PAYLOAD_READER(E::LmuSessionResultParsed, "LmuSessionResultParsed",
                  .optional("session_id", &E::LmuSessionResultParsed::session_id)
                      .required("grid_payload", &E::LmuSessionResultParsed::grid_payload)
                      .required("incidents_payload", &E::LmuSessionResultParsed::incidents_payload))
#undef PF_PAYLOAD_READER

// Generic payloads are written back with each object's keys once (the last one read) in byte
// order, whatever order the daemon sent.
template <class T>
DaemonEvent finish_payload(T&& out) {
  // Only this payload carries free-form JSON; the other types pass through untouched. An object
  // sent as {"b":1,"a":2,"b":3} is kept as {"a":2,"b":3}.
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, E::LmuSessionResultParsed>) {
    out.grid_payload = json::normalized(out.grid_payload);
    out.incidents_payload = json::normalized(out.incidents_payload);
  }
  return DaemonEvent{std::forward<T>(out)};
}

// The name is copied into a string because a string_view cannot be appended with plus here. For
// SessionEnded the expected type reads "struct variant DaemonEvent::SessionEnded".
json::Error payload_type_error(const json::Value& found, std::string_view name) {
  return json::invalid_type(found, "struct variant DaemonEvent::" + std::string(name));
}

// The payload is an object only; the array form every record accepts is refused here. `Source` is
// the pull reader (type before payload) or the payload kept as a tree (payload first).
template <class T, class Source>
std::expected<DaemonEvent, json::Error> decode_payload_as(Source& payload, std::string_view name) {
  // Value-initialised, so an optional key that is absent leaves a defined default.
  T out{};
  if constexpr (std::is_same_v<Source, json::Reader>) {
    auto next = payload.peek();
    if (!next) return std::unexpected(std::move(next.error()));
    // Peeking leaves the value unread, so an object can still be decoded from its start. For
    // anything else, the scalar is read only to describe it in the error, and a failure of that
    // read is returned instead; both ways end in an error.
    if (*next != json::Token::Object) {
      auto found = payload.read_scalar();
      if (!found) return std::unexpected(std::move(found.error()));
      return std::unexpected(payload_type_error(*found, name));
    }
  } else if (!payload.is_object()) {
    return std::unexpected(payload_type_error(payload, name));
  }
  // The tree and the pull reader share one field table, so the order of type and payload does not
  // change which fields are accepted.
  auto r = payload_reader<T>().read(payload, out);
  if (!r) return std::unexpected(std::move(r.error()));
  return finish_payload(std::move(out));
}

// Turns the run-time index into a compile-time payload type. The index must be below the size of
// kEventNames, which holds because callers take it from deserialize_tag.
template <class Source>
std::expected<DaemonEvent, json::Error> decode_payload(std::size_t tag, Source& payload) {
  const std::string_view name = kEventNames[tag];
  switch (tag) {
    case 0:
      return decode_payload_as<E::ActivityDetected>(payload, name);
    case 1:
      return decode_payload_as<E::SessionStarted>(payload, name);
    case 2:
      return decode_payload_as<E::SessionEnded>(payload, name);
    case 3:
      return decode_payload_as<E::SimConnectionChanged>(payload, name);
    case 4:
      return decode_payload_as<E::DetectionStatusChanged>(payload, name);
    case 5:
      return decode_payload_as<E::TelemetrySample>(payload, name);
    // Stands for index 6 and also gives every path a return. An eighth event needs a case of its
    // own, or its payload would be decoded as LmuSessionResultParsed.
    default:
      return decode_payload_as<E::LmuSessionResultParsed>(payload, name);
  }
}

// The tag is a string; anything else is refused as it stands (a container where it begins).
std::expected<std::size_t, json::Error> read_tag(json::Reader& r) {
  auto tag = r.read_scalar();
  if (!tag) return std::unexpected(std::move(tag.error()));
  // Goes through the public check, so the tag follows the same rules in both envelope forms.
  return DaemonEvent::deserialize_tag(*tag);
}

// The array form: the tag, then the payload; a third element fails once the array's length is
// known.
std::expected<DaemonEvent, json::Error> decode_array_event(json::Reader& r) {
  if (auto b = r.begin_array(); !b) return std::unexpected(std::move(b.error()));
  auto more = r.next_element();
  // A reader that failed and an array that ended are different outcomes: an empty array reports
  // length 0, while a syntax error is passed on by the next line.
  if (more && !*more) return std::unexpected(json::invalid_length(0, kEnumName, r.position()));
  if (!more) return std::unexpected(std::move(more.error()));
  auto tag = read_tag(r);
  if (!tag) return std::unexpected(std::move(tag.error()));
  more = r.next_element();
  // A type with no payload after it, such as ["SessionEnded"], reports length 1.
  if (more && !*more) return std::unexpected(json::invalid_length(1, kEnumName, r.position()));
  if (!more) return std::unexpected(std::move(more.error()));
  // Decoded before the array's length is known, so an error in the payload is reported ahead of
  // surplus elements.
  auto event = decode_payload(*tag, r);
  if (!event) return event;
  std::size_t length = 2;
  while ((more = r.next_element()) && *more) ++length;
  // The loop ends both at the closing bracket and on a syntax error, and only the state of more
  // tells them apart. The error is checked before the length, as a count from a broken array means
  // nothing.
  if (!more) return std::unexpected(std::move(more.error()));
  // The length started at 2 for the type and payload already read, so two further elements report
  // 4.
  if (length > 2) return std::unexpected(json::invalid_length(length, "2 elements in sequence"));
  return event;
}

// The object form, keys in text order: a payload that comes before its type is kept as a tree
// and decoded once the type is known; with the type first it is decoded straight from the text.
std::expected<DaemonEvent, json::Error> decode_object_event(json::Reader& r) {
  if (auto b = r.begin_object(); !b) return std::unexpected(std::move(b.error()));
  std::optional<std::size_t> tag;
  std::optional<json::Value> pending_payload;
  // Kept apart from pending_payload, which is emptied after decoding and never filled when the
  // type comes first. Without this flag a second payload key could go unnoticed.
  bool payload_seen = false;
  std::optional<DaemonEvent> event;
  for (;;) {
    auto more = r.next_key();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    // Keys other than type and payload match neither branch and are ignored.
    if (r.key() == "type") {
      // Checked before the value is read, so a repeated type is refused even if it names the same
      // event.
      if (tag) return std::unexpected(json::duplicate_field("type", r.key_end()));
      auto t = read_tag(r);
      if (!t) return std::unexpected(std::move(t.error()));
      tag = *t;
      // The payload came first and was waiting for its type. It is decoded now, so its error is
      // reported before any later key is looked at.
      if (pending_payload) {
        auto e = decode_payload(*tag, *pending_payload);
        if (!e) return e;
        event = std::move(*e);
        pending_payload.reset();
      }
    } else if (r.key() == "payload") {
      if (payload_seen) return std::unexpected(json::duplicate_field("payload", r.key_end()));
      payload_seen = true;
      // With the type known, the payload is decoded from the text and no tree is built.
      if (tag) {
        auto e = decode_payload(*tag, r);
        if (!e) return e;
        event = std::move(*e);
      } else {
        auto tree = r.read_value();
        if (!tree) return std::unexpected(std::move(tree.error()));
        pending_payload = std::move(*tree);
      }
    }
  }
  // For an empty object both keys are missing and type is the one reported.
  const char* missing = !tag ? "type" : !payload_seen ? "payload" : nullptr;
  if (missing != nullptr) {
    auto e = json::missing_field(missing);
    // The error is given the reader's place after the object's last key, since an absent key has
    // no place of its own.
    e.at = r.position();
    return std::unexpected(std::move(e));
  }
  // The event is set by now: both keys were seen, and whichever came second decoded the payload or
  // returned its error.
  return std::move(*event);
}

// Leaves the object open so that the caller can add the payload; the caller must also close it.
void write_envelope(json::Writer& w, std::string_view type) {
  w.begin_object().field("type", type);
}

}  // namespace

std::string_view DaemonRequest::type_name() const { return kRequestNames[message.index()]; }

// Ping, GetStatus and GetDetectionStatus have no payload key at all, as in {"type":"Ping"}. Every
// other request opens and closes its own payload object, as in
// {"type":"SetDetectionEnabled","payload":{"enabled":true}}, so only the envelope is left to close
// at the end.
std::string DaemonRequest::serialize() const {
  std::string out;
  json::Writer w(out);
  write_envelope(w, type_name());
  std::visit(Overloaded{
                 [](const Ping&) {},
                 [](const GetStatus&) {},
                 [](const GetDetectionStatus&) {},
                 [&](const Subscribe& m) {
                   w.key("payload").begin_object().field("client_id", m.client_id).end_object();
                 },
                 [&](const Unsubscribe& m) {
                   w.key("payload").begin_object().field("client_id", m.client_id).end_object();
                 },
                 [&](const StartSession& m) {
                   w.key("payload").begin_object().field("session", m.session).end_object();
                 },
                 [&](const EndSession& m) {
                   w.key("payload").begin_object().field("session_id", m.session_id).end_object();
                 },
                 [&](const GetSession& m) {
                   w.key("payload").begin_object().field("session_id", m.session_id).end_object();
                 },
                 [&](const ListSessions& m) {
                   w.key("payload").begin_object().field("limit", m.limit).end_object();
                 },
                 [&](const DeleteSession& m) {
                   w.key("payload").begin_object().field("session_id", m.session_id).end_object();
                 },
                 [&](const AddActivity& m) {
                   w.key("payload").begin_object().field("activity", m.activity).end_object();
                 },
                 [&](const QueryActivities& m) {
                   w.key("payload").begin_object().field("filter", m.filter).end_object();
                 },
                 [&](const GetSessionActivities& m) {
                   w.key("payload").begin_object().field("session_id", m.session_id).end_object();
                 },
                 [&](const GetSessionStats& m) {
                   w.key("payload").begin_object().field("session_id", m.session_id).end_object();
                 },
                 [&](const SetDetectionEnabled& m) {
                   w.key("payload").begin_object().field("enabled", m.enabled).end_object();
                 },
             },
             message);
  w.end_object();
  return out;
}

std::string_view DaemonEvent::type_name() const { return kEventNames[message.index()]; }

// Every event has a payload, so it is opened once before the visit and the lambdas add only
// fields. The type is written first, which lets deserialize decode the payload without keeping a
// tree.
std::string DaemonEvent::serialize() const {
  std::string out;
  json::Writer w(out);
  write_envelope(w, type_name());
  w.key("payload").begin_object();
  std::visit(Overloaded{
                 [&](const ActivityDetected& m) { w.field("activity", m.activity); },
                 [&](const SessionStarted& m) { w.field("session", m.session); },
                 [&](const SessionEnded& m) { w.field("session_id", m.session_id); },
                 [&](const SimConnectionChanged& m) {
                   w.field("connected", m.connected).field("simulator", m.simulator);
                 },
                 [&](const DetectionStatusChanged& m) { w.field("enabled", m.enabled); },
                 [&](const TelemetrySample& m) {
                   w.field("session_id", m.session_id).field("sample", m.sample);
                 },
                 [&](const LmuSessionResultParsed& m) {
                   w.field("session_id", m.session_id)
                       .field("grid_payload", m.grid_payload)
                       .field("incidents_payload", m.incidents_payload);
                 },
             },
             message);
  // Closes the payload first, then the envelope.
  w.end_object().end_object();
  return out;
}

// Answers the position in kEventNames, which is also the variant index. A tag that is not a string
// is refused before any name is compared.
std::expected<std::size_t, json::Error> DaemonEvent::deserialize_tag(const json::Value& tag) {
  if (!tag.is_string()) return std::unexpected(json::invalid_type(tag, "variant identifier"));
  return json::read_variant_index(tag, kEventNames);
}

std::expected<DaemonEvent, json::Error> DaemonEvent::deserialize(std::string_view text) {
  // One pass over the frame, stopping at its first problem, whether a decoding or a syntax error.
  json::Reader r(text);
  // The first token decides between the two envelope forms without consuming anything, so each
  // decoder starts at its own opening bracket.
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  std::expected<DaemonEvent, json::Error> event;
  if (*next == json::Token::Array) {
    event = decode_array_event(r);
  } else if (*next == json::Token::Object) {
    event = decode_object_event(r);
  } else {
    // Neither form fits, so the scalar is read only to name what was found; a frame holding just
    // 42 ends here.
    auto found = r.read_scalar();
    if (!found) return std::unexpected(std::move(found.error()));
    return std::unexpected(json::invalid_type(*found, kEnumName));
  }
  if (!event) return event;
  // The event alone is not enough: the frame must also end after it, so text following a complete
  // event turns the result into an error.
  if (auto end = r.finish(); !end) return std::unexpected(std::move(end.error()));
  return event;
}

}  // namespace activity_store
