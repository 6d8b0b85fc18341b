// GET /api/sessions/{id}/standings: the stored roster and snapshots of "standings.bin", passed
// through unscaled as a generic value (keys in ascending byte order).
#include <activity_store/telemetry_file/standings_file.hpp>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <support/json.hpp>
#include <vector>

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

// Leaves the outer object and the "snapshots" array open. Both reply paths then add snapshots with
// write_snapshot and must close with end_array() and end_object().
void write_drivers(Writer& w, const std::vector<activity_store::StandingsDriver>& drivers) {
  w.begin_object().key("drivers").begin_array();
  for (const auto& d : drivers) write_sorted(w, d);
  w.end_array().key("snapshots").begin_array();
}

void write_snapshot(Writer& w, const activity_store::StandingsSnapshot& snap) {
  w.begin_object().key("entries").begin_array();
  for (const auto& e : snap.entries) write_sorted(w, e);
  // Widened to 64 bits and written in the shortest form of that value (0.1 reads
  // 0.10000000149011612), as the viewer has always received it.
  w.end_array().field("sessionTime", static_cast<double>(snap.sessionTime)).end_object();
}

// A file whose payload inflates to at most this is read and answered whole (its reply is at
// most about ten times as large); a larger one is read and written a snapshot at a time.
constexpr std::uint64_t kWholeStandingsBytes = 1u << 20;
// A threshold, not a cap: a piece ends with the snapshot that reaches it, so it can run over by
// most of one snapshot.
constexpr std::size_t kStandingsPieceBytes = 64 * 1024;

ApiResponse whole_standings_reply(const std::filesystem::path& root, std::string_view id) {
  auto data = activity_store::read_standings_file_at(root, id);
  if (!data) return file_error_response(root, data.error());
  // The route opened this file a moment ago, but this is a second read by path, so the file may be
  // gone by now. That is answered like a session without one.
  if (!*data) return json_response(R"({"drivers":[],"snapshots":[]})");
  std::string out;
  Writer w(out);
  write_drivers(w, (*data)->drivers);
  for (const auto& snap : (*data)->snapshots) write_snapshot(w, snap);
  w.end_array().end_object();
  return json_response(std::move(out));
}

ApiResponse streamed_standings_reply(activity_store::StandingsFileStream file,
                                     const std::filesystem::path& root) {
  // State kept between pieces. The writer refers to buf, so buf must be declared before it and the
  // object must stay at one address; it is therefore held by shared_ptr, which copies of the
  // callback share.
  struct Stream {
    activity_store::StandingsFileStream file;
    std::filesystem::path root;
    std::string buf;
    Writer w{buf};
    activity_store::StandingsSnapshot snap;
    bool opened = false;
    std::shared_ptr<bool> cut = std::make_shared<bool>(false);
  };
  auto st = std::make_shared<Stream>(std::move(file), root);
  ApiResponse r = json_response({});
  // Shared with the callback, so the reply's holder can tell a stream that broke off from one that
  // ended.
  r.stream_cut = st->cut;
  r.stream = [st](std::string& out) {
    // The writer can append only to buf, so the caller's string is swapped in for the call and
    // swapped back before every return. Without the swap back, the text would stay in buf.
    st->buf.swap(out);
    if (!st->opened) {
      write_drivers(st->w, st->file.drivers());
      st->opened = true;
    }
    while (st->buf.size() < kStandingsPieceBytes) {
      auto more = st->file.next(st->snap);
      // Part of the reply may already be out, so a failed read can no longer become an error
      // reply. It sets the cut flag and leaves the JSON unclosed.
      if (!more) {
        *st->cut = true;
        st->buf.swap(out);
        return false;
      }
      if (!*more) {
        // The end of the file closes what write_drivers opened; false says that no further piece
        // follows.
        st->w.end_array().end_object();
        st->buf.swap(out);
        return false;
      }
      write_snapshot(st->w, st->snap);
    }
    st->buf.swap(out);
    return true;
  };
  return r;
}

}  // namespace

ApiResponse api_get_standings(const ApiState& state, std::string_view id) {
  auto root = session_files_root(state, id);
  if (!root) return std::move(root.error());
  auto opened = activity_store::StandingsFileStream::open(*root, id);
  if (!opened) return file_error_response(*root, opened.error());
  if (!*opened) return json_response(R"({"drivers":[],"snapshots":[]})");
  const auto declared = (*opened)->declared_size();
  // A file that declares no size takes the streamed path, since its payload cannot be known to be
  // small.
  if (declared && *declared <= kWholeStandingsBytes) {
    // Lets go of the stream first, because the whole reply reads the file again by its path.
    opened->reset();
    return whole_standings_reply(*root, id);
  }
  // The last point where a bad file can still get an error reply; once streaming starts, a failure
  // can only cut the text.
  if (auto checked = (*opened)->check(); !checked) {
    return file_error_response(*root, checked.error());
  }
  return streamed_standings_reply(std::move(**opened), *root);
}

}  // namespace pacefold::local_api
