/*
 * Writes the diagnostic text report on the track map of one stored session.
 * diagnose_track_map_report loads the session and appends sections in turn: session fields, upload
 * strategy, search for the AI line, native load, telemetry fallback, cloud contents and a summary.
 * Helpers append to a shared string or return text for it, so the order of calls is the order of
 * the report. A missing store, a session that can't be loaded or found, or a failed lap query ends
 * it with an error; other problems become lines of the report.
 */
#include <fmt/format.h>

#include <activity_store/telemetry_file/telemetry_manager.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <pacefold/lib/services.hpp>
#include <pacefold/track_map/ac_track_map.hpp>
#include <pacefold/track_map/track_map_cloud.hpp>
#include <pacefold/uploader/cloud_request.hpp>
#include <pacefold/uploader/map_submission.hpp>
#include <sim_bridge/adapters/assetto_corsa/ac_ai_spline.hpp>
#include <system_error>

namespace pacefold {

namespace {

namespace fs = std::filesystem;
using activity_store::RaceSession;
using activity_store::TelemetrySample;
using support::json::Value;

// With fewer centre points than this the summary treats the native map as not available.
constexpr std::size_t kReportMinNativePoints = 10;
// Serves the summary twice: as the ceiling on the points that count and as the bonus for having
// both edges.
constexpr std::size_t kReportScoreCap = 5000;

std::string_view report_bool(bool v) { return v ? "true" : "false"; }

// {:.N} of a 32-bit value; not-a-number and the infinities by name.
std::string report_fixed(float v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{:.{}f}", v, decimals);
}

// The debug form of an optional length: None, or Some(x) with x the shortest text that reads back,
// with at least one decimal, in exponent form at and beyond 1e16 and below 1e-4.
std::string report_debug_length(const std::optional<double>& length) {
  if (!length) return "None";
  const double v = *length;
  std::string text;
  if (std::isnan(v)) {
    text = "NaN";
  } else if (std::isinf(v)) {
    text = v > 0 ? "inf" : "-inf";
  } else {
    char buf[64];
    const double magnitude = std::fabs(v);
    // Besides the look of the text, the switch keeps it within buf: 1e300 in fixed form needs 301
    // digits. Zero is exempt and prints as 0.0.
    const bool exponent = magnitude >= 1e16 || (magnitude != 0 && magnitude < 1e-4);
    auto done = std::to_chars(buf, buf + sizeof buf, v,
                              exponent ? std::chars_format::scientific : std::chars_format::fixed);
    text.assign(buf, done.ptr);
    if (exponent) {
      // "1.5e-05" -> "1.5e-5", "1e+16" -> "1e16".
      const auto e = text.find('e');
      std::string mantissa = text.substr(0, e);
      std::string power = text.substr(e + 1);
      bool negative = false;
      if (!power.empty() && (power[0] == '+' || power[0] == '-')) {
        negative = power[0] == '-';
        power.erase(0, 1);
      }
      // Drops leading zeros but keeps the last digit: in "05" the first non-zero is at index 1, so
      // one character goes and "5" remains. The min covers a power made of zeros alone, where the
      // search returns npos.
      power.erase(0, std::min(power.find_first_not_of('0'), power.size() - 1));
      text = mantissa + "e" + (negative ? "-" : "") + power;
    } else if (text.find('.') == std::string::npos) {
      // The shortest fixed form of a whole number has no point: 5793 gives "5793", which becomes
      // "5793.0".
      text += ".0";
    }
  }
  return "Some(" + text + ")";
}

// The error_code overload turns a failed query into false instead of an exception.
bool report_is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}
bool report_is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

void report_subdirectories(std::string& out, const fs::path& folder) {
  out += "Subdirectories:\n";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    // Links are left out, as in the layout search of find_ac_track_folder.
    if (it->is_symlink(entry_ec) || entry_ec || !it->is_directory(entry_ec) || entry_ec) continue;
    out += fmt::format("  {} (has fast_lane.ai: {})\n", it->path().filename().string(),
                       report_bool(has_fast_lane_ai(it->path())));
  }
}

void report_ai_line(std::string& out, const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // file_size returns the largest value of its type on failure, so 0 is printed in that case.
  // Parsing is still attempted and reports its own error.
  out += fmt::format("Spline file: {}\nFile size: {} bytes\n", file.string(), ec ? 0 : size);
  auto spline = sim_bridge::ac::read_ai_spline(file);
  if (!spline) {
    out += fmt::format("Parse FAILED: {}\n", spline.error().message);
    return;
  }
  const auto& points = spline->points;
  if (points.empty()) return;  // the reader never returns an empty line
  out += fmt::format("Parse OK: {} points, track_length={}m, version={}\n", points.size(),
                     report_fixed(spline->length, 0), spline->version);
  // Prints map axes: y is the point's z, and elev is its y.
  auto point_line = [&](std::string_view label, const sim_bridge::ac::AiSplinePoint& p) {
    out += fmt::format("{}: x={}, y={}, elev={}, left_w={}, right_w={}\n", label,
                       report_fixed(p.x, 1), report_fixed(p.z, 1), report_fixed(p.y, 1),
                       report_fixed(p.left_width, 2), report_fixed(p.right_width, 2));
  };
  point_line("First point", points.front());
  point_line("Mid point", points[points.size() / 2]);

  // widths turns true on one positive width on either side. The sums take in the widths
  // unfiltered, so a NaN width makes that side's average NaN.
  bool widths = false;
  float left_sum = 0;
  float right_sum = 0;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Start values that the first real number replaces. If no x is a number, the X range prints as
  // inf → -inf.
  float min_x = kInf, max_x = -kInf, min_y = kInf, max_y = -kInf;
  for (const auto& p : points) {
    widths = widths || p.left_width > 0 || p.right_width > 0;
    left_sum += p.left_width;
    right_sum += p.right_width;
    if (!std::isnan(p.x)) {
      min_x = std::min(min_x, p.x);
      max_x = std::max(max_x, p.x);
    }
    if (!std::isnan(p.z)) {
      min_y = std::min(min_y, p.z);
      max_y = std::max(max_y, p.z);
    }
  }
  const float count = static_cast<float>(points.size());
  out += fmt::format("Width data present: {} (avg left={}m, avg right={}m)\n", report_bool(widths),
                     report_fixed(left_sum / count, 2), report_fixed(right_sum / count, 2));
  const float dx = max_x - min_x;
  const float dy = max_y - min_y;
  out += fmt::format("X range: {} → {} (Δ{}m)\n", report_fixed(min_x, 1), report_fixed(max_x, 1),
                     report_fixed(dx, 1));
  out += fmt::format("Y range: {} → {} (Δ{}m)\n", report_fixed(min_y, 1), report_fixed(max_y, 1),
                     report_fixed(dy, 1));
  // Short side over long side; the floor of 0.001 avoids 0/0 when the points coincide. An extent
  // of 800 by 20 gives 0.025 and the flat warning, 800 by 400 gives 0.5 and OK.
  const float ratio = std::min(dx, dy) / std::max(std::max(dx, dy), 0.001f);
  out += fmt::format("Aspect ratio: {} {}\n", report_fixed(ratio, 3),
                     ratio < 0.05f ? "⚠️ NEARLY FLAT" : "OK");
}

// Where the AI line of an Assetto Corsa session is looked for and what it holds. Names that are
// not one plain component are shown but never looked at.
void report_ac_resolution(std::string& out, const TrackMapServices& services,
                          const RaceSession& session) {
  out += "\n--- AC AI Spline Resolution ---\n";
  // A finder in services replaces the default search, even when it finds nothing.
  auto install =
      services.find_ac_install_dir ? services.find_ac_install_dir() : find_ac_install_dir();
  if (!install) {
    out += "AC install path NOT FOUND\n";
    return;
  }
  out += fmt::format("AC install: {}\n", install->string());
  const fs::path tracks = *install / "content" / "tracks";
  const bool by_id = session.trackInternalId.has_value();
  const std::string& lookup = by_id ? *session.trackInternalId : session.trackName;
  out += fmt::format("Lookup name: {} (from {})\n", lookup,
                     by_id ? "track_internal_id" : "track_name (no internal ID)");
  const bool lookup_plain = is_plain_track_folder_name(lookup);
  const fs::path track_dir = tracks / fs::path(lookup);
  const bool track_exists = lookup_plain && report_is_dir(track_dir);
  out += fmt::format("Track dir: {} (exists={})\n", track_dir.string(), report_bool(track_exists));
  if (by_id) {
    const fs::path display_dir = tracks / fs::path(session.trackName);
    // Avoids a second line for the same folder when id and display name are equal.
    if (display_dir != track_dir) {
      const bool exists =
          is_plain_track_folder_name(session.trackName) && report_is_dir(display_dir);
      out += fmt::format("Display name dir: {} (exists={})\n", display_dir.string(),
                         report_bool(exists));
    }
  }
  if (track_exists) report_subdirectories(out, track_dir);

  std::optional<std::string_view> config;
  if (session.trackConfig) config = *session.trackConfig;
  std::optional<fs::path> file;
  if (by_id) {
    // With an id, the display name is a second attempt after the id leads nowhere; without one it
    // is the only attempt.
    file = sim_bridge::ac::ac_track_content_paths(*install, *session.trackInternalId, config);
    if (!file) {
      out += "Internal ID lookup failed, trying display name...\n";
      file = sim_bridge::ac::ac_track_content_paths(*install, session.trackName, config);
    }
  } else {
    file = sim_bridge::ac::ac_track_content_paths(*install, session.trackName, config);
  }
  if (!file) {
    out += "Spline file NOT FOUND\n";
    if (config) {
      // The tried paths hang below track_dir, so they show the lookup name and not the display
      // name of the second attempt.
      const fs::path tried = track_dir / fs::path(*session.trackConfig) / "ai" / "fast_lane.ai";
      const bool exists =
          lookup_plain && is_plain_track_folder_name(*config) && report_is_file(tried);
      out += fmt::format("  Tried: {} (exists={})\n", tried.string(), report_bool(exists));
    }
    const fs::path tried = track_dir / "ai" / "fast_lane.ai";
    out += fmt::format("  Tried: {} (exists={})\n", tried.string(),
                       report_bool(lookup_plain && report_is_file(tried)));
    return;
  }
  report_ai_line(out, *file);
}

// Exactly (0, 0) counts as no position; a zero on one axis, such as (0, 12.5), is accepted.
bool valid_world_position(const TelemetrySample& s) {
  return std::isfinite(s.trackPct) && std::isfinite(s.worldX) && std::isfinite(s.worldY) &&
         (s.worldX != 0 || s.worldY != 0);
}

std::expected<void, std::string> report_telemetry_fallback(std::string& out, RecorderStore& store,
                                                           const RaceSession& session) {
  out += "\n--- Telemetry Fallback ---\n";
  auto laps = store.get_laps(session.id);
  // Laps that can't be listed are an error for the caller, while a lack of usable laps or a lap
  // file that can't be read becomes a line of the report and still returns success.
  if (!laps) return std::unexpected("Failed to get laps: " + laps.error().text());
  std::ranges::stable_sort(*laps, {}, &activity_store::LapTime::lapNumber);
  out += fmt::format("Total laps: {}\n", laps->size());
  // Takes the match with the lowest lap number, which the sort above puts first; the lap time
  // plays no part.
  auto lap = std::ranges::find_if(*laps, [](const auto& l) { return l.isValid && !l.pitted; });
  if (lap == laps->end()) {
    out += "No valid non-pit laps found\n";
    return {};
  }
  auto samples = activity_store::read_lap_telemetry(session.id, lap->lapNumber);
  if (!samples) {
    out += fmt::format("Could not read lap telemetry: {}\n", samples.error().text());
    return {};
  }
  const auto valid = std::ranges::count_if(*samples, valid_world_position);
  out += fmt::format("Best lap {} samples: {} total, {} with valid worldX/Y\n", lap->lapNumber,
                     samples->size(), valid);
  if (auto first = std::ranges::find_if(*samples, valid_world_position); first != samples->end()) {
    out += fmt::format("First valid world pos: x={}, y={}, trackPct={}\n",
                       report_fixed(first->worldX, 1), report_fixed(first->worldY, 1),
                       report_fixed(first->trackPct, 3));
  }
  out += fmt::format("Telemetry outline: {} pts\n", lap_samples_outline(*samples).size());
  return {};
}

// A missing key and a value of another type count as 0, like an empty list.
std::size_t report_array_size(const Value& map, std::string_view key) {
  const Value* v = map.find(key);
  return v && v->is_array() ? v->size() : 0;
}

// What the cloud holds for the session's track, as one line.
std::string report_cloud_map(const HttpClient& client, const TrackMapCloudAccess& access,
                             const RaceSession& session) {
  // access.token is dereferenced below without a test, so the caller must have checked it.
  // Failures are returned as text and not as errors, so the rest of the report survives a cloud
  // that can't be reached.
  Value query = Value::object();
  query.set("sim", Value(cloud_sim_code(session.sim)));
  if (session.trackConfig) query.set("trackConfig", Value(*session.trackConfig));
  insert_trimmed_string(query, "trackInternalId", session.trackInternalId);
  query.set("trackName", Value(session.trackName));
  HttpRequest request;
  request.url = trpc_query_url(access.api_base, "telemetry.getTrackMap", query);
  apply_trpc_headers(request, *access.token);

  auto reply = client.send(request);
  // The checks run from transport to status to body to JSON, since each one needs the one before
  // it. The transport error passes through redact_token before it enters the report.
  if (!reply)
    return fmt::format("Cloud check failed: {}\n", redact_token(reply.error(), *access.token));
  if (!reply->success())
    return fmt::format("Cloud check failed: status={}\n", status_text(reply->status));
  if (reply->body_error)
    return fmt::format("Failed to parse cloud response: {}\n", *reply->body_error);
  auto json = support::json::parse(reply->body);
  if (!json) return fmt::format("Failed to parse cloud response: {}\n", json.error().text());
  const Value* node = &*json;
  // Walks down result.data.json. A level that is not an object or lacks the key ends the walk with
  // a null pointer, which is reported as no map.
  for (std::string_view step : {"result", "data", "json"}) {
    node = node->is_object() ? node->find(step) : nullptr;
    if (node == nullptr) break;
  }
  if (node == nullptr || node->is_null()) return "No track map on server\n";
  const Value* id = node->find("id");
  // -1 stands for a score that is absent or not an integer, which keeps it apart from a stored 0.
  std::int64_t score = -1;
  if (const Value* q = node->find("qualityScore")) score = q->as_i64().value_or(-1);
  const Value* svg = node->find("svgPath");
  return fmt::format(
      "Server map id={}: outline={}pts, leftEdge={}pts, rightEdge={}pts, score={}, hasSvg={}\n",
      id && id->is_string() ? *id->as_string() : std::string("?"),
      report_array_size(*node, "outline"), report_array_size(*node, "leftEdge"),
      report_array_size(*node, "rightEdge"), score, report_bool(svg && svg->is_string()));
}

std::size_t report_edge_size(const std::optional<Outline>& edge) { return edge ? edge->size() : 0; }

}  // namespace

std::expected<std::string, std::string> diagnose_track_map_report(const TrackMapServices& services,
                                                                  std::string_view session_id) {
  auto store = services.store ? services.store() : nullptr;
  if (!store) return std::unexpected(std::string("Store not initialized"));
  auto loaded = store->get_session(session_id);
  // The outer result tells of a failed load, the optional inside it of a session that does not
  // exist.
  if (!loaded) return std::unexpected("Failed to load session: " + loaded.error().text());
  if (!*loaded) return std::unexpected(fmt::format("Session {} not found", session_id));
  // Refers into loaded, which must stay alive and unmoved until the end of the report.
  const RaceSession& session = **loaded;

  std::string out = fmt::format("=== Track Map Diagnostic for session {} ===\n", session_id);
  out += fmt::format("Sim: {}\n", simulator_variant_name(session.sim));
  out += fmt::format("Track name: {}\n", session.trackName);
  out += fmt::format("Track internal ID: {}\n", debug_option(session.trackInternalId));
  out += fmt::format("Track config: {}\n", debug_option(session.trackConfig));
  out += fmt::format("Track display: {} / {}\n", debug_option(session.trackDisplayName),
                     debug_option(session.trackConfigDisplayName));
  out += fmt::format("Track length: {}\n", report_debug_length(session.trackLength));

  out += "\n--- Strategy ---\n";
  if (auto strategy = track_map_strategy(session.sim)) {
    out += fmt::format("max_points={}, min_outline_points={}\n", strategy->max_points,
                       strategy->min_outline_points);
  } else {
    out += "No track map strategy for this sim (track map upload disabled)\n";
  }

  if (session.sim == activity_store::Simulator::AssettoCorsa) {
    report_ac_resolution(out, services, session);
  }

  out += "\n--- Native Map Load Result ---\n";
  // Gets the same finder as the search section, so both use the same way to the install. This load
  // is called whatever the simulator.
  const TrackMapUpload native = load_ac_native_map_for_upload(
      session, {}, track_map_native_sources(services.find_ac_install_dir));
  out += fmt::format("center_line: {} pts\nleft_edge: {} pts\nright_edge: {} pts\n",
                     native.centerLine.size(), report_edge_size(native.leftEdge),
                     report_edge_size(native.rightEdge));
  if (native.centerLine.empty()) {
    out += "⚠️ Native map is EMPTY — will fall back to telemetry worldX/worldY\n";
  }

  if (auto done = report_telemetry_fallback(out, *store, session); !done) {
    return std::unexpected(done.error());
  }

  out += "\n--- Cloud Status ---\n";
  const TrackMapCloudAccess access = services.cloud ? services.cloud() : TrackMapCloudAccess{};
  if (!access.token) {
    out += "Not authenticated — cannot check cloud\n";
  } else {
    // A configured connect timeout applies if it is shorter than the diagnosis limit; a longer one
    // is cut to that limit.
    const HttpClient client(HttpOptions{.connect_timeout = std::min<std::chrono::milliseconds>(
                                            services.connect_timeout, kDiagnoseRequestTimeout),
                                        .request_timeout = kDiagnoseRequestTimeout});
    out += report_cloud_map(client, access, session);
  }

  out += "\n--- Summary ---\n";
  const std::size_t n = native.centerLine.size();
  if (n < kReportMinNativePoints) {
    out += "No native map available. Only telemetry outline would be submitted.\n";
  } else {
    const bool both_edges =
        report_edge_size(native.leftEdge) > 0 && report_edge_size(native.rightEdge) > 0;
    // Points up to the cap, plus 5000 for both edges: 1200 points score 6200 with both edges and
    // 1200 without, and 7000 points with both score 10000.
    out += fmt::format("Would submit: {} center pts + edges → score {}\n", n,
                       std::min(n, kReportScoreCap) + (both_edges ? kReportScoreCap : 0));
    out += "Use `force_resubmit_track_map` to push this to the server.\n";
  }
  return out;
}

}  // namespace pacefold
