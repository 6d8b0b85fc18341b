/*
 * Builds the JSON reply for a track map drawn while a session is being recorded.
 * live_track_map_preview takes the buffered samples from the store, narrows them to the laps of a
 * filter if there is one (reading lap files for laps outside the buffer), builds a width map and
 * writes it with a thinned car path and diagnostic counts. A missing recorder, session or store
 * gives a reply with the same keys but no data; a failed read of the live buffer is an error.
 */
#include "pacefold/track_map/live_preview.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <activity_store/telemetry_file/telemetry_manager.hpp>
#include <algorithm>
#include <pacefold/track_map/width_track_map.hpp>
#include <span>
#include <support/json.hpp>

namespace pacefold {

namespace {

using activity_store::TelemetrySample;

constexpr std::size_t kLivePreviewDrawnPoints = 2000;
constexpr float kLivePreviewDefaultLength = 5000.0f;

bool live_in_pits(const TelemetrySample& s) { return (s.flags & activity_store::kFlagInPits) != 0; }

// "[1, 2, 3]", "[]" when empty.
std::string live_lap_list(std::span<const std::uint16_t> laps) {
  return fmt::format("[{}]", fmt::join(laps, ", "));
}

// The reply when nothing could be read: every list empty, no map.
std::string live_preview_without_data(std::string_view reason,
                                      const std::optional<std::string>& session_id,
                                      const std::optional<std::string>& track_name) {
  std::string out;
  support::json::Writer w(out);
  w.begin_object();
  w.key("map").null_value();
  w.key("carPath").begin_array().end_array();
  w.key("rawPoints").begin_array().end_array();
  w.key("sampleCount").value(0);
  w.key("sessionId").value(session_id);
  w.key("trackName").value(track_name);
  w.key("debugInfo").value(reason);
  w.key("availableLaps").begin_array().end_array();
  w.key("currentLap").null_value();
  w.end_object();
  return out;
}

// The buffered samples of the filter's laps, then each filter lap that is not buffered read
// whole from its lap file (once per mention).
std::vector<TelemetrySample> live_filtered_samples(std::string_view session_id,
                                                   std::span<const TelemetrySample> buffered,
                                                   std::span<const std::uint16_t> filter,
                                                   std::span<const std::uint16_t> buffered_laps) {
  std::vector<TelemetrySample> chosen;
  for (const auto& s : buffered) {
    if (std::ranges::find(filter, s.lap) != filter.end()) chosen.push_back(s);
  }
  for (auto lap : filter) {
    // binary_search needs buffered_laps sorted. One buffered sample of a lap is enough to skip its
    // file.
    if (std::ranges::binary_search(buffered_laps, lap)) continue;
    auto stored = activity_store::read_lap_telemetry(session_id, lap);
    // A lap that can't be read is left out and the others are kept.
    if (!stored) continue;
    chosen.insert(chosen.end(), stored->begin(), stored->end());
  }
  return chosen;
}

}  // namespace

std::expected<std::string, std::string> live_track_map_preview(
    const StoreProvider& store, const std::optional<LivePreviewRecorder>& recorder,
    const std::optional<std::vector<std::uint16_t>>& lap_filter) {
  if (!recorder) return live_preview_without_data("no recorder", std::nullopt, std::nullopt);
  if (!recorder->sessionId) {
    return live_preview_without_data("no session", std::nullopt, recorder->trackName);
  }
  const std::string& session_id = *recorder->sessionId;
  auto opened = store ? store() : nullptr;
  if (!opened) return live_preview_without_data("no store", session_id, recorder->trackName);

  auto buffered = opened->live_samples(session_id, kLivePreviewBufferLimit);
  if (!buffered) return std::unexpected("Failed to get live telemetry: " + buffered.error().text());

  // Must end up sorted and without repeats, as live_filtered_samples requires. Laps seen as
  // 3,3,4,4,3 are first collapsed to 3,4,3, then sorted to 3,3,4 and reduced to 3,4.
  std::vector<std::uint16_t> buffered_laps;
  for (const auto& s : *buffered) {
    if (buffered_laps.empty() || buffered_laps.back() != s.lap) buffered_laps.push_back(s.lap);
  }
  std::ranges::sort(buffered_laps);
  buffered_laps.erase(std::ranges::unique(buffered_laps).begin(), buffered_laps.end());
  std::vector<std::uint16_t> available = buffered_laps;
  // A failed lap query is tolerated: the list then holds the buffered laps alone.
  if (auto laps = opened->get_laps(session_id)) {
    for (const auto& lap : *laps) available.push_back(static_cast<std::uint16_t>(lap.lapNumber));
  }
  std::ranges::sort(available);
  available.erase(std::ranges::unique(available).begin(), available.end());

  std::vector<TelemetrySample> filtered;
  // A filter that is present but empty selects no samples, while an absent one selects the whole
  // buffer. filtered is declared outside the block because chosen merely points into it.
  if (lap_filter) {
    filtered = live_filtered_samples(session_id, *buffered, *lap_filter, buffered_laps);
  }
  const std::span<const TelemetrySample> chosen = lap_filter
                                                      ? std::span<const TelemetrySample>(filtered)
                                                      : std::span<const TelemetrySample>(*buffered);
  const std::size_t n = chosen.size();
  // Integer division makes the limit approximate: 3999 samples give step 1 and 3999 points, 4000
  // give step 2 and 2000 points, 5000 give step 2 and 2500. The step is at least 1, so the loops
  // below advance.
  const std::size_t step = n <= kLivePreviewDrawnPoints ? 1 : n / kLivePreviewDrawnPoints;

  float track_length = kLivePreviewDefaultLength;
  // A failed query, an unknown session and a session without a length all keep the default.
  if (auto session = opened->get_session(session_id);
      session && *session && (*session)->trackLength) {
    track_length = static_cast<float>(*(*session)->trackLength);
  }
  // Uses the unthinned samples; step applies to the drawn lists alone.
  const auto map = build_track_map_from_width(chosen, track_length);

  std::size_t non_pit = 0;
  std::size_t edge0 = 0;
  bool has_edge = false;
  for (const auto& s : chosen) {
    // Taken before the pit test, so has_edge also looks at pit samples, while non_pit and edge0
    // leave them out.
    has_edge = has_edge || s.trackEdge != 0;
    if (live_in_pits(s)) continue;
    ++non_pit;
    if (s.trackEdge == 0) ++edge0;
  }

  std::string out;
  out.reserve(256 + (n / step) * 96 + (map ? map->centerLine.size() * 96 : 0));
  support::json::Writer w(out);
  w.begin_object();
  w.key("map");
  if (map) {
    w.raw(track_map_json(*map));
  } else {
    w.null_value();
  }
  w.key("carPath").begin_array();
  for (std::size_t i = 0; i < n; i += step) {
    const auto& s = chosen[i];
    if (live_in_pits(s)) continue;
    w.begin_array().value(s.worldX).value(s.worldY).end_array();
  }
  w.end_array();
  w.key("rawPoints").begin_array();
  // Same step and pit test as for carPath, so entry i of both lists is the same sample.
  for (std::size_t i = 0; i < n; i += step) {
    const auto& s = chosen[i];
    if (live_in_pits(s)) continue;
    // The stored values are sent both divided by 100 and raw: a trackEdge of 650 goes out as 6.5
    // and as 650.
    const float lateral = static_cast<float>(s.pathLateral);
    const float edge = static_cast<float>(s.trackEdge);
    w.begin_array()
        .value(s.worldX)
        .value(s.worldY)
        .value(lateral / 100.0f)
        .value(edge / 100.0f)
        .value(s.trackPct)
        .value(lateral)
        .value(edge)
        .end_array();
  }
  w.end_array();
  // Counts the chosen samples before thinning and pit removal, so it can exceed the length of
  // rawPoints.
  w.key("sampleCount").value(n);
  w.key("sessionId").value(recorder->sessionId);
  w.key("trackName").value(recorder->trackName);
  const std::string prefix =
      lap_filter ? "filter=" + live_lap_list(*lap_filter) : "live laps=" + live_lap_list(available);
  w.key("debugInfo")
      .value(fmt::format("{} samples={} non_pit={} edge0={} has_edge={} track_len={:.0f} map={}",
                         prefix, n, non_pit, edge0, has_edge, track_length, map.has_value()));
  w.key("availableLaps").value(available);
  w.key("currentLap");
  // back() needs a non-empty buffer. The lap is that of the last buffered sample, whatever the
  // filter.
  if (buffered->empty()) {
    w.null_value();
  } else {
    w.value(buffered->back().lap);
  }
  w.end_object();
  return out;
}

}  // namespace pacefold
