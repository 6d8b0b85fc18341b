#include "activity_store/store/daemon_messages.hpp"

#include <array>
#include <type_traits>

namespace activity_store {

namespace json = support::json;

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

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

constexpr std::array<std::string_view, 7> kEventNames = {
    "ActivityDetected",       "SessionStarted",  "SessionEnded",          "SimConnectionChanged",
    "DetectionStatusChanged", "TelemetrySample", "LmuSessionResultParsed"};

constexpr std::string_view kEnumName = "adjacently tagged enum DaemonEvent";

template <class T>
const json::StructReader<T>& payload_reader();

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

template <class T>
std::expected<DaemonEvent, json::Error> decode_payload_as(const json::Value& payload,
                                                          std::string_view name) {
  // The payload is an object only; the array form every record accepts is refused here.
  if (!payload.is_object()) {
    return std::unexpected(
        json::invalid_type(payload, "struct variant DaemonEvent::" + std::string(name)));
  }
  T out{};
  auto r = payload_reader<T>().read(payload, out);
  if (!r) return std::unexpected(std::move(r.error()));
  if constexpr (std::is_same_v<T, E::LmuSessionResultParsed>) {
    // Generic payloads are written back with each object's keys once (the last one read) in
    // byte order, whatever order the daemon sent.
    out.grid_payload = json::normalized(out.grid_payload);
    out.incidents_payload = json::normalized(out.incidents_payload);
  }
  return DaemonEvent{std::move(out)};
}

std::expected<DaemonEvent, json::Error> decode_payload(std::size_t tag,
                                                       const json::Value& payload) {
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
    default:
      return decode_payload_as<E::LmuSessionResultParsed>(payload, name);
  }
}

std::expected<DaemonEvent, json::Error> decode_event(const json::Value& v) {
  if (const auto* arr = v.as_array()) {
    if (arr->size() < 2) {
      return std::unexpected(json::invalid_length(arr->size(), kEnumName, v.end_pos()));
    }
    auto tag = DaemonEvent::deserialize_tag((*arr)[0]);
    if (!tag) return std::unexpected(std::move(tag.error()));
    auto event = decode_payload(*tag, (*arr)[1]);
    if (!event) return event;
    if (arr->size() > 2) {
      return std::unexpected(json::invalid_length(arr->size(), "2 elements in sequence"));
    }
    return event;
  }
  const auto* obj = v.as_object();
  if (obj == nullptr) return std::unexpected(json::invalid_type(v, kEnumName));

  std::optional<std::size_t> tag;
  const json::Value* pending_payload = nullptr;
  bool payload_seen = false;
  std::optional<DaemonEvent> event;
  for (const auto& m : *obj) {
    if (m.key == "type") {
      if (tag) return std::unexpected(json::duplicate_field("type", m.key_end));
      auto t = DaemonEvent::deserialize_tag(m.value);
      if (!t) return std::unexpected(std::move(t.error()));
      tag = *t;
      if (pending_payload != nullptr) {
        auto e = decode_payload(*tag, *pending_payload);
        if (!e) return e;
        event = std::move(*e);
      }
    } else if (m.key == "payload") {
      if (payload_seen) return std::unexpected(json::duplicate_field("payload", m.key_end));
      payload_seen = true;
      if (tag) {
        auto e = decode_payload(*tag, m.value);
        if (!e) return e;
        event = std::move(*e);
      } else {
        pending_payload = &m.value;
      }
    }
  }
  if (!tag) {
    auto e = json::missing_field("type");
    e.at = v.end_pos();
    return std::unexpected(std::move(e));
  }
  if (!payload_seen) {
    auto e = json::missing_field("payload");
    e.at = v.end_pos();
    return std::unexpected(std::move(e));
  }
  return std::move(*event);
}

void write_envelope(json::Writer& w, std::string_view type) {
  w.begin_object().field("type", type);
}

}  // namespace

std::string_view DaemonRequest::type_name() const { return kRequestNames[message.index()]; }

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
  w.end_object().end_object();
  return out;
}

std::expected<std::size_t, json::Error> DaemonEvent::deserialize_tag(const json::Value& tag) {
  if (!tag.is_string()) return std::unexpected(json::invalid_type(tag, "variant identifier"));
  return json::read_variant_index(tag, kEventNames);
}

std::expected<DaemonEvent, json::Error> DaemonEvent::deserialize(std::string_view text) {
  // Reading stops at the first problem in the frame: a decoding error in the part before a
  // syntax error is the one reported, as a reader going through the frame once meets it first.
  json::PartialParse read = json::parse_partial(text);
  auto event = decode_event(read.value);
  if (!read.error) return event;
  if (!event && event.error().at && read.error->at && *event.error().at <= *read.error->at) {
    return event;
  }
  return std::unexpected(std::move(*read.error));
}

}  // namespace activity_store
