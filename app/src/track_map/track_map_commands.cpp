/*
 * Answers the track map commands of the app. track_map_feature_handler reads the JSON arguments,
 * picks the function for the command and turns its result into a FeatureResult: parsed JSON for
 * maps and the preview, a JSON string for text reports. Maps come from the installed Assetto Corsa
 * track or from recorded laps; for the latter, track_map_lap_choice picks up to three laps whose
 * samples go into one width map. Text arguments that are missing or of another type become empty
 * or absent values, not errors.
 */
#include "pacefold/track_map/track_map_commands.hpp"

#include <activity_store/telemetry_file/telemetry_manager.hpp>
#include <algorithm>
#include <array>
#include <pacefold/lib/recorder_wiring.hpp>
#include <pacefold/track_map/ac_track_map.hpp>
#include <pacefold/track_map/ai_line_dump.hpp>
#include <pacefold/track_map/live_preview.hpp>
#include <pacefold/track_map/track_map_cloud.hpp>
#include <pacefold/track_map/width_track_map.hpp>
#include <pacefold/uploader/auth_state.hpp>
#include <support/json.hpp>

namespace pacefold {

namespace {

using shell::Json;

// The four spellings of Assetto Corsa a caller may send: stored code, bridge name, variant name
// and the activity store's name.
constexpr std::array<std::string_view, 4> kAssettoCorsaSimNames = {"ac", "assettoCorsa",
                                                                   "AssettoCorsa", "assetto_corsa"};

// Both marks stay false when the metadata is absent or does not parse, so such a lap is not held
// back by them.
struct TrackMapLapMarks {
  bool started_mid_lap = false;
  bool off_track = false;
};

TrackMapLapMarks track_map_lap_marks(const activity_store::LapTime& lap) {
  TrackMapLapMarks marks;
  if (!lap.metadata) return marks;
  auto parsed = support::json::parse(*lap.metadata);
  if (!parsed || !parsed->is_object()) return marks;
  // JSON true sets a mark; the number 1 or the string "true" does not.
  auto flag = [&](std::string_view key) {
    const Json* v = parsed->find(key);
    return v && v->is_bool() && *v->as_bool();
  };
  marks.started_mid_lap = flag("startedMidLap");
  marks.off_track = flag("offTrack");
  return marks;
}

// The result points into args, so args must outlive it. An empty string counts as present; a
// missing key or another type does not.
std::optional<std::string_view> optional_track_text(const Json& args, std::string_view key) {
  const Json* v = args.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(*v->as_string());
}

std::string_view track_text(const Json& args, std::string_view key) {
  return optional_track_text(args, key).value_or(std::string_view());
}

// The recorder's status as the command table copied it; null: no recorder registered.
std::optional<LivePreviewRecorder> live_preview_recorder(const Json& args) {
  const Json* recorder = args.find("recorder");
  if (!recorder || !recorder->is_object()) return std::nullopt;
  LivePreviewRecorder copied;
  if (auto id = optional_track_text(*recorder, "sessionId")) copied.sessionId = std::string(*id);
  if (auto name = optional_track_text(*recorder, "trackName"))
    copied.trackName = std::string(*name);
  return copied;
}

// No value means no filter, whereas an empty array is a filter that matches no lap. An element
// that does not read as an unsigned number becomes 0 and keeps its place: [3, "x", 5] gives 3, 0,
// 5.
std::optional<std::vector<std::uint16_t>> live_preview_filter(const Json& args) {
  const Json* filter = args.find("lapFilter");
  if (!filter || !filter->is_array()) return std::nullopt;
  std::vector<std::uint16_t> laps;
  for (const auto& lap : *filter->as_array()) {
    laps.push_back(static_cast<std::uint16_t>(lap.as_u64().value_or(0)));
  }
  return laps;
}

TrackMapServices track_map_services(const shell::AppHandle& app, StoreProvider store) {
  TrackMapServices services;
  services.store = std::move(store);
  auto auth = app.try_state<AuthState>();
  // The settings must be read before auth is moved into the cloud closure below. Without auth the
  // default timeout stays.
  if (auth) services.connect_timeout = auth->settings().requests.connect_timeout;
  services.cloud = track_map_cloud_access(std::move(auth));
  return services;
}

FeatureResult text_reply(std::expected<std::string, std::string> text) {
  if (!text) return std::unexpected(std::move(text.error()));
  return Json(std::move(*text));
}

// The map as the command's JSON reply.
Json track_map_reply(const TrackMap& map) {
  auto parsed = support::json::parse(track_map_json(map));
  return parsed ? std::move(*parsed) : Json();
}

}  // namespace

TrackMap get_native_track_map(std::string_view sim, std::string_view track_name,
                              std::optional<std::string_view> track_internal_id,
                              std::optional<std::string_view> track_config) {
  bool is_ac = false;
  for (auto name : kAssettoCorsaSimNames) is_ac = is_ac || sim == name;
  if (!is_ac) return empty_track_map();
  return find_ac_track_map(track_name, track_internal_id, track_config);
}

// Sorts laps into nested classes and returns at most three from the strictest class that has an
// entry, so a single clean lap wins over ten merely valid ones. laps has to be ordered by lap
// number for the choice to come from the middle of the session.
std::vector<std::int32_t> track_map_lap_choice(std::span<const activity_store::LapTime> laps) {
  std::array<std::vector<std::int32_t>, 4> classes;  // clean, valid, complete, all
  for (const auto& lap : laps) {
    const auto marks = track_map_lap_marks(lap);
    const bool complete = !lap.pitted && !lap.isOutLap && !marks.started_mid_lap;
    // valid adds conditions to complete, and the clean class adds one to valid, so a lap in a
    // strict class is also in the looser ones.
    const bool valid = complete && lap.isValid && lap.lapTime.has_value();
    if (valid && !marks.off_track) classes[0].push_back(lap.lapNumber);
    if (valid) classes[1].push_back(lap.lapNumber);
    if (complete) classes[2].push_back(lap.lapNumber);
    classes[3].push_back(lap.lapNumber);
  }
  for (auto& candidates : classes) {
    if (candidates.empty()) continue;
    const std::size_t c = candidates.size();
    if (c <= 3) return candidates;
    // c is at least 4 here, so the indices are in range: 4 laps give indices 1, 2 and 3, while
    // laps 2 to 8 (c=7) give indices 2, 3 and 4, which are laps 4, 5 and 6.
    return {candidates[c / 2 - 1], candidates[c / 2], candidates[c / 2 + 1]};
  }
  return {};
}

std::expected<TrackMap, std::string> get_track_map_from_telemetry(const StoreProvider& store,
                                                                  std::string_view session_id,
                                                                  float track_length) {
  auto opened = store ? store() : nullptr;
  if (!opened) return std::unexpected(std::string("Store not initialized"));
  auto laps = opened->get_laps(session_id);
  if (!laps) return std::unexpected("Failed to get laps: " + laps.error().text());
  // track_map_lap_choice takes its laps by position and relies on this order.
  std::ranges::stable_sort(*laps, {}, &activity_store::LapTime::lapNumber);
  std::vector<activity_store::TelemetrySample> samples;
  for (auto lap : track_map_lap_choice(*laps)) {
    auto read = activity_store::read_lap_telemetry(session_id, lap);
    if (!read) continue;  // a missing lap file leaves that lap out
    samples.insert(samples.end(), read->begin(), read->end());
  }
  if (samples.empty()) return empty_track_map(track_length);
  // When the samples yield no map this is not an error: the caller gets an empty map that carries
  // the length it passed in.
  if (auto map = build_track_map_from_width(samples, track_length)) return std::move(*map);
  return empty_track_map(track_length);
}

FeatureHandler track_map_feature_handler(StoreProvider store) {
  return [store = std::move(store)](const shell::AppHandle& app, std::string_view command,
                                    const Json& args) -> FeatureResult {
    if (command == "get_native_track_map") {
      return track_map_reply(get_native_track_map(
          track_text(args, "sim"), track_text(args, "trackName"),
          optional_track_text(args, "trackInternalId"), optional_track_text(args, "trackConfig")));
    }
    if (command == "get_track_map_from_telemetry") {
      const Json* length = args.find("trackLength");
      const float track_length = length ? static_cast<float>(length->as_f64().value_or(0.0)) : 0.0f;
      // A store provider given at construction wins; otherwise the app's provider is fetched on
      // each call.
      auto map = get_track_map_from_telemetry(store ? store : activity_store_provider(app),
                                              track_text(args, "sessionId"), track_length);
      if (!map) return std::unexpected(map.error());
      return track_map_reply(*map);
    }
    if (command == "get_live_track_map_preview") {
      auto reply = live_track_map_preview(store ? store : activity_store_provider(app),
                                          live_preview_recorder(args), live_preview_filter(args));
      if (!reply) return std::unexpected(std::move(reply.error()));
      // The preview arrives as JSON text; parsing it makes the reply an object.
      auto parsed = support::json::parse(*reply);
      if (!parsed) return std::unexpected(parsed.error().text());
      return std::move(*parsed);
    }
    if (command == "diagnose_track_map") {
      return text_reply(diagnose_track_map_report(
          track_map_services(app, store ? store : activity_store_provider(app)),
          track_text(args, "sessionId")));
    }
    if (command == "force_resubmit_track_map") {
      return text_reply(force_resubmit_track_map(
          track_map_services(app, store ? store : activity_store_provider(app)),
          track_text(args, "sessionId")));
    }
    if (command == "debug_track_map") {
      return Json(
          debug_track_map(track_text(args, "trackName"), optional_track_text(args, "trackConfig")));
    }
    // Reached by a command name that matches none of the branches above.
    return std::unexpected(std::string("Track map is not available in this build"));
  };
}

}  // namespace pacefold
