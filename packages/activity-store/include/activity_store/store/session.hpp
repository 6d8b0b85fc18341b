// One recorded or imported driving session: the record behind a row of `sessions`, the payload
// of the daemon's session messages and the element of every session list.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "activity_store/store/enums.hpp"
#include "support/json.hpp"

namespace activity_store {

// Members in JSON key order (also the element order of the array form).
struct RaceSession {
  std::string id;
  Simulator sim = Simulator::IRacing;  // absent on input means i_racing
  std::string trackName;
  std::optional<std::string> trackInternalId;
  std::optional<std::string> trackConfig;
  std::optional<std::string> trackDisplayName;
  std::optional<std::string> trackConfigDisplayName;
  std::optional<double> trackLength;  // metres
  std::string sessionType;
  std::optional<std::string> carName;
  std::optional<std::string> carInternalId;
  std::optional<std::string> carClass;
  std::optional<std::string> seriesName;
  std::string startedAt;               // RFC 3339
  std::optional<std::string> endedAt;  // RFC 3339; none while open
  ActivitySource source = ActivitySource::Hangar;
  std::optional<std::string> metadata;  // JSON text, kept verbatim
  std::optional<std::string> createdAt;

  bool operator==(const RaceSession&) const = default;
};

// The plug-in's session list entry: the eighteen members, then "activityCount".
struct SessionWithCount {
  RaceSession session;
  std::int32_t activityCount = 0;

  bool operator==(const SessionWithCount&) const = default;
};

// The eighteen members into an object the caller opened and will close.
void serialize_session_fields(support::json::Writer& w, const RaceSession& session);

void write_json(support::json::Writer& w, const RaceSession& session);
void write_json(support::json::Writer& w, const SessionWithCount& entry);
std::expected<void, support::json::Error> read_json(const support::json::Value& v,
                                                    RaceSession& out);
// The same rules in one pass over the text.
std::expected<void, support::json::Error> read_json(support::json::Reader& r, RaceSession& out);

// From JSON text: errors carry " at line L column C".
std::expected<RaceSession, support::json::Error> parse_race_session(std::string_view text);

}  // namespace activity_store
