// GET /api/sessions/{id}/standings: the stored roster and snapshots of "standings.bin", passed
// through unscaled as a generic value (keys in ascending byte order).
#include <activity_store/telemetry_file/standings_file.hpp>
#include <cmath>
#include <support/json.hpp>

#include "routes.hpp"

namespace pacefold::local_api {

namespace {

using support::json::Writer;

void write_sorted(Writer& w, const activity_store::StandingsDriver& d) {
  w.begin_object();
  w.field("carClass", d.carClass);
  w.field("carIdx", d.carIdx);
  w.field("carName", d.carName);
  w.field("carNumber", d.carNumber);
  w.field("isAi", d.isAi);
  w.field("isPlayer", d.isPlayer);
  w.field("licenseLevel", d.licenseLevel);
  w.field("name", d.name);
  w.field("skillRating", d.skillRating);
  w.field("team", d.team);
  w.end_object();
}

void write_sorted(Writer& w, const activity_store::StandingsEntry& e) {
  w.begin_object();
  w.field("bestLapTimeMs", e.bestLapTimeMs);
  w.field("carIdx", e.carIdx);
  w.field("flags", e.flags);
  w.field("gapToLeaderMs", e.gapToLeaderMs);
  w.field("lapsCompleted", e.lapsCompleted);
  w.field("lastLapTimeMs", e.lastLapTimeMs);
  w.field("pitStops", e.pitStops);
  w.field("position", e.position);
  w.field("positionInClass", e.positionInClass);
  w.field("trackPct", e.trackPct);
  w.end_object();
}

}  // namespace

ApiResponse api_get_standings(const ApiState& state, std::string_view id) {
  auto root = session_files_root(state, id);
  if (!root) return std::move(root.error());
  auto data = activity_store::read_standings_file_at(*root, id);
  if (!data) return file_error_response(*root, data.error());
  if (!*data) return json_response(R"({"drivers":[],"snapshots":[]})");

  std::string out;
  Writer w(out);
  w.begin_object().key("drivers").begin_array();
  for (const auto& d : (*data)->drivers) write_sorted(w, d);
  w.end_array().key("snapshots").begin_array();
  for (const auto& snap : (*data)->snapshots) {
    w.begin_object().key("entries").begin_array();
    for (const auto& e : snap.entries) write_sorted(w, e);
    // Widened to 64 bits and written in the shortest form of that value (0.1 reads
    // 0.10000000149011612), as the viewer has always received it.
    w.end_array().field("sessionTime", static_cast<double>(snap.sessionTime)).end_object();
  }
  w.end_array().end_object();
  return json_response(std::move(out));
}

}  // namespace pacefold::local_api
