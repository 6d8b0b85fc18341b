// The messages on the daemon pipe "dunmar-ledgerd": requests we send, events we receive. Both are
// {"type": <variant>, "payload": {...}} with snake_case payload keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "activity_store/store/activity.hpp"
#include "activity_store/store/live_telemetry.hpp"
#include "activity_store/store/session.hpp"
#include "support/json.hpp"

namespace activity_store {

// Typed forms of both directions of the daemon pipe. A request is built by putting one alternative
// into message; serialize turns it into JSON text. An incoming frame's text goes through
// DaemonEvent::deserialize, which yields either an event or an error, and DaemonClient hands
// decoded events to its sink. Requests declare no decoder and no equality, while events have both.
struct DaemonRequest {
  struct Ping {};
  struct GetStatus {};
  struct Subscribe {
    std::string client_id;
  };
  struct Unsubscribe {
    std::string client_id;
  };
  struct StartSession {
    RaceSession session;
  };
  struct EndSession {
    std::string session_id;
  };
  struct GetSession {
    std::string session_id;
  };
  struct ListSessions {
    std::int32_t limit = 0;
  };
  struct DeleteSession {
    std::string session_id;
  };
  struct AddActivity {
    RaceActivityRecord activity;
  };
  struct QueryActivities {
    ActivityFilter filter;
  };
  struct GetSessionActivities {
    std::string session_id;
  };
  struct GetSessionStats {
    std::string session_id;
  };
  // A default-built request carries enabled = false, so set the flag explicitly before sending.
  struct SetDetectionEnabled {
    bool enabled = false;
  };
  struct GetDetectionStatus {};

  using Message =
      std::variant<Ping, GetStatus, Subscribe, Unsubscribe, StartSession, EndSession, GetSession,
                   ListSessions, DeleteSession, AddActivity, QueryActivities, GetSessionActivities,
                   GetSessionStats, SetDetectionEnabled, GetDetectionStatus>;
  // Default construction selects the first alternative, so a request left unset is a Ping; putting
  // another type first would change that.
  Message message;

  // "Ping" ... "GetDetectionStatus".
  std::string_view type_name() const;
  // Compact JSON text, to be framed by the caller.
  std::string serialize() const;
};

struct DaemonEvent {
  struct ActivityDetected {
    RaceActivityRecord activity;
    bool operator==(const ActivityDetected&) const = default;
  };
  struct SessionStarted {
    RaceSession session;
    bool operator==(const SessionStarted&) const = default;
  };
  struct SessionEnded {
    std::string session_id;
    bool operator==(const SessionEnded&) const = default;
  };
  struct SimConnectionChanged {
    bool connected = false;
    std::optional<std::string> simulator;  // the daemon's own free text
    bool operator==(const SimConnectionChanged&) const = default;
  };
  struct DetectionStatusChanged {
    bool enabled = false;
    bool operator==(const DetectionStatusChanged&) const = default;
  };
  struct TelemetrySample {
    std::string session_id;
    LiveTelemetrySample sample;
    bool operator==(const TelemetrySample&) const = default;
  };
  // Both payloads stay generic JSON trees, so their type promises nothing about their shape, and a
  // consumer must cope with an empty session_id.
  struct LmuSessionResultParsed {
    std::optional<std::string> session_id;
    support::json::Value grid_payload;
    support::json::Value incidents_payload;
    bool operator==(const LmuSessionResultParsed&) const = default;
  };

  using Message = std::variant<ActivityDetected, SessionStarted, SessionEnded, SimConnectionChanged,
                               DetectionStatusChanged, TelemetrySample, LmuSessionResultParsed>;
  // The order of the alternatives is also the index deserialize_tag returns: SessionStarted is 1,
  // TelemetrySample is 5. Reordering or inserting a type shifts these numbers, so the tag lookup
  // has to change with it.
  Message message;

  // Compares the variant index first, then the members of the held struct; a TelemetrySample with
  // a NaN reading is therefore unequal even to itself.
  bool operator==(const DaemonEvent&) const = default;

  std::string_view type_name() const;
  // The same envelope the decoder accepts.
  std::string serialize() const;
  // One frame's JSON text; errors carry the text position.
  static std::expected<DaemonEvent, support::json::Error> deserialize(std::string_view text);
  // The variant index named by a "type" value.
  static std::expected<std::size_t, support::json::Error> deserialize_tag(
      const support::json::Value& tag);
};

}  // namespace activity_store
