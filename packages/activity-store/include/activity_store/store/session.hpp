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

// The metadata member the boot repair sets on a row whose recording died before its end, so that
// the row is told from one ended normally: its ended_at is only the time of its last stored lap,
// and the next recording of the same driving continues it. Siblings read the row as ended.
inline constexpr std::string_view kClosedAfterCrashMember = "closedAfterCrash";
// The metadata text with that member set to true (an object of only it when the text is no
// object), compact with its keys in order.
std::string metadata_closed_after_crash(const std::optional<std::string>& metadata);
// The metadata without that member (kept as it is when it has none).
std::optional<std::string> metadata_without_crash_mark(const std::optional<std::string>& metadata);
// Whether the row carries that member as true.
bool closed_after_crash(const RaceSession& session);

}  // namespace activity_store
