/*
 * Decides whether a session's track shape is worth sending to the cloud, and sends it.
 * submit_session_maps drives the work: it picks a native center line or one rebuilt from the best
 * lap, offers it as the shared map of the track, and then as the map of this one cloud session.
 * Each submission is preceded by a lookup, and a lookup that fails for whatever reason leads to
 * submitting, not to skipping. Failures end in the log there, since submit_session_maps returns
 * nothing; the two submit functions below it also report them to their callers.
 */
#include "pacefold/uploader/map_submission.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <support/log.hpp>

#include "pacefold/uploader/cloud_session.hpp"

namespace pacefold {

using support::json::Value;

namespace {

std::size_t edge_points(const std::optional<Outline>& o) { return o ? o->size() : 0; }
// Stricter than has_value: an edge that is set but has no points doesn't count as an edge.
bool filled(const std::optional<Outline>& o) { return o && !o->empty(); }

Value points_json(const Outline& points) {
  Value a = Value::array();
  for (const auto& p : points) {
    Value o = Value::object();
    o.set("x", Value(p.x));  // a non-finite coordinate is written as null
    o.set("y", Value(p.y));
    a.push(std::move(o));
  }
  return a;
}

// Each image field stands alone: those that are unset are left out of the body, so the receiver
// can't take them for zero.
void set_image_fields(Value& body, const TrackMapUpload& map) {
  if (map.mapImageBase64) body.set("mapImageBase64", Value(*map.mapImageBase64));
  if (map.mapImageViewBox) body.set("mapImageViewBox", Value(*map.mapImageViewBox));
  if (map.mapScaleFactor) body.set("mapScaleFactor", Value(*map.mapScaleFactor));
  if (map.mapXOffset) body.set("mapXOffset", Value(*map.mapXOffset));
  if (map.mapZOffset) body.set("mapZOffset", Value(*map.mapZOffset));
}

bool is_array_member(const Value& j, std::string_view key) {
  const Value* v = j.find(key);
  return v != nullptr && v->is_array();
}

// Whether the cloud's map lacks nothing this system could add.
bool complete(const Value& j, bool both_edges, const TrackMapUpload& map) {
  // A JSON null is how the lookup shows that no map is stored.
  if (j.is_null()) return false;
  // Edges matter only if both can be offered. If the cloud has just leftEdge and both are at hand,
  // the map is incomplete and is sent again; with a single edge at hand the cloud's edges aren't
  // looked at.
  if (both_edges && !(is_array_member(j, "leftEdge") && is_array_member(j, "rightEdge"))) {
    return false;
  }
  // Only the presence of an image is compared, not its content, so a different image doesn't cause
  // a new submission.
  if (map.mapImageBase64) {
    const Value* image = j.find("mapImageBase64");
    if (image == nullptr || !image->is_string()) return false;
  }
  return true;
}

}  // namespace

// A set result means that maps are submitted for this simulator, and it carries the minimum number
// of outline points. keep_best_map_lap has its own list of the same simulators, which must agree
// with this one.
std::optional<TrackMapStrategy> track_map_strategy(activity_store::Simulator sim) {
  using S = activity_store::Simulator;
  if (sim == S::LeMansUltimate || sim == S::AssettoCorsa || sim == S::RFactor2) {
    return TrackMapStrategy{};
  }
  return std::nullopt;
}

// Success means that the cloud has a sufficient map, whether it was sent now or found there
// already; the caller can't tell the two apart. With force the lookup is skipped and the map is
// sent in any case.
CloudResult<void> submit_track_map(const HttpClient& client, std::string_view api_base,
                                   std::string_view token,
                                   const activity_store::RaceSession& session,
                                   const Outline& outline, const std::optional<Outline>& left_edge,
                                   const std::optional<Outline>& right_edge,
                                   const TrackMapUpload& map, bool force) {
  const std::string sim(cloud_sim_code(session.sim));
  const std::string config = debug_option(session.trackConfig);
  if (!force) {
    Value query = Value::object();
    query.set("sim", Value(sim));
    if (session.trackConfig) query.set("trackConfig", Value(*session.trackConfig));
    insert_trimmed_string(query, "trackInternalId", session.trackInternalId);
    query.set("trackName", Value(session.trackName));
    HttpRequest check;
    check.url = trpc_query_url(api_base, "telemetry.getTrackMap", query);
    apply_trpc_headers(check, token);
    auto reply = send_cloud_request(client, check, token);
    if (!reply) {
      uploader_log()->debug("getTrackMap check failed (network): {}", reply.error().text);
    } else if (reply->success() && !reply->body_error) {
      if (auto json = support::json::parse(reply->body)) {
        const Value* j = json_pointer(*json, "/result/data/json");
        // Either the pointer finds nothing or the map lacks something: both fall through to the
        // submission below, as does a body that isn't JSON.
        if (j != nullptr && complete(*j, filled(left_edge) && filled(right_edge), map)) {
          uploader_log()->debug("Track map already exists for {} / {}, skipping submission",
                                session.trackName, config);
          return {};
        }
      }
    }
  }

  Value body = Value::object();
  insert_trimmed_string(body, "displayConfig", session.trackConfigDisplayName);
  insert_trimmed_string(body, "displayName", session.trackDisplayName);
  // Empty edges are left out here, in line with the test passed to complete above.
  if (filled(left_edge)) body.set("leftEdge", points_json(*left_edge));
  set_image_fields(body, map);
  body.set("outline", points_json(outline));
  if (filled(right_edge)) body.set("rightEdge", points_json(*right_edge));
  body.set("sim", Value(sim));
  insert_trimmed_string(body, "trackConfig", session.trackConfig);
  insert_trimmed_string(body, "trackInternalId", session.trackInternalId);
  body.set("trackName", Value(session.trackName));

  auto reply = send_cloud_request(
      client, trpc_mutation(api_base, "telemetry.submitTrackMap", token, body), token);
  // A transport failure is returned without a log line here; submit_session_maps logs it with the
  // session it belongs to.
  if (!reply) return std::unexpected(reply.error());
  if (reply->success()) {
    uploader_log()->info(
        "[track-map] ✅ submitTrackMap SUCCESS: sim={}, track={}, config={}, outline={}pts, "
        "leftEdge={}pts, rightEdge={}pts",
        sim, session.trackName, config, outline.size(), edge_points(left_edge),
        edge_points(right_edge));
    return {};
  }
  uploader_log()->error(
      "[track-map] ❌ submitTrackMap FAILED: status={}, sim={}, track={}, config={}, body={}",
      status_text(reply->status), sim, session.trackName, config,
      log_body(failed_reply_body(*reply), token));
  return std::unexpected(status_error("API error ", *reply, token));
}

CloudResult<void> submit_session_map(const HttpClient& client, std::string_view api_base,
                                     std::string_view token, std::string_view cloud_session_id,
                                     const Outline& outline, const TrackMapUpload& map,
                                     const std::optional<Outline>& left_edge,
                                     const std::optional<Outline>& right_edge) {
  Value body = Value::object();
  // Tests only that the edge is set, unlike submit_track_map: an edge that is set but empty goes
  // out as an empty array.
  if (left_edge) body.set("leftEdge", points_json(*left_edge));
  set_image_fields(body, map);
  body.set("outline", points_json(outline));
  if (right_edge) body.set("rightEdge", points_json(*right_edge));
  body.set("sessionId", Value(cloud_session_id));
  auto reply = send_cloud_request(
      client, trpc_mutation(api_base, "telemetry.submitSessionMap", token, body), token);
  if (!reply) return std::unexpected(reply.error());
  if (reply->success()) {
    uploader_log()->info(
        "[session-map] ✅ submitSessionMap SUCCESS: sessionId={}, outline={}pts, edges={}",
        cloud_session_id, outline.size(), left_edge.has_value());
    return {};
  }
  uploader_log()->warn("[session-map] submitSessionMap failed: status={}, sessionId={}, body={}",
                       status_text(reply->status), cloud_session_id,
                       log_body(failed_reply_body(*reply), token));
  return std::unexpected(status_error("API error ", *reply, token));
}

// The order matters: the session map is tried only after submit_track_map has succeeded or found a
// sufficient map. context is used just for the wording of the warning.
void submit_session_maps(const HttpClient& client, std::string_view api_base,
                         std::string_view token, const activity_store::RaceSession& session,
                         std::string_view context,
                         const std::optional<std::vector<activity_store::TelemetrySample>>& best,
                         const std::optional<std::string>& cloud_session_id,
                         const NativeMapSources& sources) {
  const auto strategy = track_map_strategy(session.sim);
  // Nothing is logged when no lap was kept or the simulator has no strategy; both are ordinary
  // cases.
  if (!best || !strategy || best->empty()) return;
  const TrackMapUpload native = load_ac_native_map_for_upload(session, *best, sources);
  const std::string config = debug_option(session.trackConfig);

  Outline outline;
  // A native line with too few points is dropped in favour of the lap's own line, but the native
  // edges, if set, are still sent with it.
  if (native.centerLine.size() >= strategy->min_outline_points) {
    outline = native.centerLine;
    uploader_log()->info(
        "[track-map] Using native center line ({} pts) for track map submission of {} / {}",
        outline.size(), session.trackName, config);
  } else {
    outline = lap_samples_outline(*best);
    // lap_samples_outline gives 0 or 360 points, so this mostly catches a lap that it refused.
    if (outline.size() < strategy->min_outline_points) {
      uploader_log()->info(
          "[track-map] Skipping track map submission for session {} because only {} outline "
          "points were extracted",
          session.id, outline.size());
      return;
    }
    uploader_log()->info("[track-map] Using telemetry-reconstructed outline ({} pts) for {} / {}",
                         outline.size(), session.trackName, config);
  }

  constexpr double kInf = std::numeric_limits<double>::infinity();
  double min_x = kInf, max_x = -kInf, min_y = kInf, max_y = -kInf;
  for (const auto& p : outline) {
    // The ranges are for the log only. A NaN is skipped, and an axis without a single number is
    // logged as inf..-inf.
    if (!std::isnan(p.x)) {
      min_x = std::min(min_x, p.x);
      max_x = std::max(max_x, p.x);
    }
    if (!std::isnan(p.y)) {
      min_y = std::min(min_y, p.y);
      max_y = std::max(max_y, p.y);
    }
  }
  uploader_log()->info(
      "[track-map] Outline coordinate ranges: x=[{}..{}] y=[{}..{}], first=({},{}), last=({},{})",
      min_x, max_x, min_y, max_y, outline.front().x, outline.front().y, outline.back().x,
      outline.back().y);
  uploader_log()->info(
      "[track-map] Submitting: outline={}pts, left_edge={}pts, right_edge={}pts for {} / {}",
      outline.size(), edge_points(native.leftEdge), edge_points(native.rightEdge),
      session.trackName, config);

  // The false keeps the lookup in place, so a complete map in the cloud is not overwritten by this
  // session.
  if (auto done = submit_track_map(client, api_base, token, session, outline, native.leftEdge,
                                   native.rightEdge, native, false);
      !done) {
    uploader_log()->warn("Failed to submit track map during {} for session {} ({} / {}): {}",
                         context, session.id, session.trackName, config, done.error().text);
    return;
  }
  // Without a cloud session there is nothing to attach a session map to; the track map has been
  // dealt with by then.
  if (!cloud_session_id) return;

  Value inner = Value::object();
  inner.set("sessionId", Value(*cloud_session_id));
  Value query = Value::object();
  // The input is wrapped in a "json" object by hand and then percent-encoded as a whole, because
  // braces and quotes can't stand in a query as they are.
  query.set("json", std::move(inner));
  HttpRequest check;  // this query carries neither header
  check.url = fmt::format("{}?input={}", trpc_url(api_base, "telemetry.getSessionMap"),
                          form_urlencode(support::json::to_json(query)));
  if (auto reply = client.send(check); reply && reply->success() && !reply->body_error) {
    if (auto json = support::json::parse(reply->body)) {
      const Value* j = json_pointer(*json, "/result/data/json");
      // Any non-null value counts as a session map, with no test of its edges or image as complete
      // makes for track maps.
      if (j != nullptr && !j->is_null()) {
        uploader_log()->info(
            "[session-map] Session map already exists for cloud session {}, skipping re-upload",
            *cloud_session_id);
        return;
      }
    }
  }
  // A failure here is logged and goes no further; the track map submitted before it stays in
  // place.
  if (auto done = submit_session_map(client, api_base, token, *cloud_session_id, outline, native,
                                     native.leftEdge, native.rightEdge);
      !done) {
    uploader_log()->warn("[session-map] Failed to submit session map for cloud session {}: {}",
                         *cloud_session_id, done.error().text);
  }
}

}  // namespace pacefold
