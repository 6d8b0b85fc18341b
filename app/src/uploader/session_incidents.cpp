/*
 * Derives incidents from recorded laps and posts them for a cloud session. Laps are put in lap
 * order and their durations summed into a running session time; a lap then yields an incident
 * count, a penalty or off-track events, in that order of preference. Le Mans Ultimate sessions
 * whose stored results already list incidents are skipped before any of this. A failed post is
 * logged and not returned.
 */
#include <fmt/format.h>

#include <activity_store/plugin/state.hpp>
#include <algorithm>
#include <cmath>
#include <pacefold/lib/app_context.hpp>
#include <pacefold/uploader/cloud_request.hpp>
#include <pacefold/uploader/session_upload.hpp>
#include <support/log.hpp>

namespace pacefold {

namespace {

using support::json::Value;

// Absent text, invalid JSON and JSON that is not an object all come back as nullopt, so callers
// test one condition.
std::optional<Value> parsed_object(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto v = support::json::parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

std::string string_member(const std::optional<Value>& o, std::string_view key) {
  if (!o) return {};
  const Value* v = o->find(key);
  return v != nullptr && v->is_string() ? *v->as_string() : std::string();
}

bool true_member(const std::optional<Value>& o, std::string_view key) {
  if (!o) return false;
  const Value* v = o->find(key);
  return v != nullptr && v->as_bool() == true;
}

// JSON has no NaN or infinity, so such numbers are sent as null.
Value finite_or_null(double v) { return std::isfinite(v) ? Value(v) : Value(); }

Value incident(std::string_view category, const std::string& driver, std::int32_t lap,
               Value metadata, double session_time) {
  Value o = Value::object();
  o.set("category", Value(category));
  o.set("driverName", Value(driver));
  o.set("lapNumber", Value(lap));
  o.set("metadata", std::move(metadata));
  o.set("sessionTime", finite_or_null(session_time));
  return o;
}

// The session's Le Mans Ultimate results already carry incidents.
bool lmu_results_hold_incidents(const shell::AppHandle& app, const std::string& session_id) {
  // A failed lookup answers false, so the generic incidents are then uploaded rather than lost.
  auto plugin = app.try_state<activity_store::ActivityStorePlugin>();
  if (!plugin) return false;
  auto db = activity_store::get_store(*plugin);
  if (!db) return false;
  auto activities = db->get_session_activities(session_id);
  if (!activities) return false;
  for (const auto& a : *activities) {
    if (a.activityType != "lmu_xml_parsed") continue;
    auto data = support::json::parse(a.data);
    if (!data) continue;
    const Value* incidents = data->find("incidents");
    // An empty incidents array does not count; the search goes on through later results.
    if (incidents != nullptr && incidents->is_array() && incidents->size() > 0) return true;
  }
  return false;
}

}  // namespace

// An incident's session time is the sum of the earlier laps plus its place in the current one.
// With laps lasting 90 and 100, an off-track at 0.25 of the second lap gets 90 + 0.25 * 100 = 115,
// and an incident without a position gets the lap's end, 190.
Value synthesize_incidents(const activity_store::RaceSession& session,
                           std::span<const activity_store::LapTime> laps) {
  const std::string default_driver = string_member(parsed_object(session.metadata), "driverName");
  std::vector<const activity_store::LapTime*> ordered;
  for (const auto& lap : laps) ordered.push_back(&lap);
  // Time is summed in this order, so unsorted laps would misplace events. The stable sort keeps
  // laps sharing a number in input order.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](auto* a, auto* b) { return a->lapNumber < b->lapNumber; });
  Value out = Value::array();
  double elapsed = 0.0;
  for (const auto* lap : ordered) {
    // A missing, zero, negative or NaN time adds nothing, so later laps are placed as if this one
    // took no time.
    const double duration = lap->lapTime && *lap->lapTime > 0 ? *lap->lapTime : 0.0;
    const double lap_end = elapsed + duration;
    const auto meta = parsed_object(lap->metadata);
    std::string driver = string_member(meta, "driverName");
    if (driver.empty()) driver = default_driver.empty() ? "Player" : default_driver;
    // An integer incidentDelta in the metadata replaces the stored count, even when it is zero or
    // negative.
    std::int64_t delta = lap->incidentCount;
    if (meta) {
      if (const Value* d = meta->find("incidentDelta"); d != nullptr && d->as_i64())
        delta = *d->as_i64();
    }
    std::vector<double> off_track;
    if (meta) {
      if (const Value* events = meta->find("offTrackEvents"); events && events->is_array()) {
        for (const auto& e : *events->as_array())
          if (auto x = e.as_f64(); x && e.is_number()) off_track.push_back(*x);
      }
    }
    // One kind per lap: a positive count hides a cutting penalty, and a penalty hides off-track
    // events.
    if (delta > 0) {
      Value m = Value::object();
      m.set("incidentDelta", Value(delta));
      Value o = incident("Incident", driver, lap->lapNumber, std::move(m), lap_end);
      o.set("severity", Value(delta));
      out.push(std::move(o));
    } else if (true_member(meta, "cuttingPenalty")) {
      Value m = Value::object();
      m.set("cutting", Value(true));
      out.push(incident("Penalty", driver, lap->lapNumber, std::move(m), lap_end));
    } else if (true_member(meta, "offTrack") || !off_track.empty()) {
      const std::size_t n = off_track.size();
      // One to five positions become one incident each. Six or more collapse into a single one at
      // the lap's end that carries the count, and a bare offTrack flag without positions counts as
      // 1.
      if (n >= 1 && n <= 5) {
        for (double x : off_track) {
          Value m = Value::object();
          m.set("trackPct", finite_or_null(x));
          // The position is clamped into the lap, so 1.2 is timed as 1.0 although trackPct still
          // carries 1.2. A non-finite one falls at the lap's end with a null trackPct.
          const double at = std::isfinite(x) ? std::min(1.0, std::max(0.0, x)) : 1.0;
          out.push(
              incident("OffTrack", driver, lap->lapNumber, std::move(m), elapsed + at * duration));
        }
      } else {
        Value m = Value::object();
        m.set("offTrackCount", Value(static_cast<std::uint64_t>(n == 0 ? 1 : n)));
        out.push(incident("OffTrack", driver, lap->lapNumber, std::move(m), lap_end));
      }
    }
    elapsed = lap_end;
  }
  return out;
}

void upload_generic_incidents(const shell::AppHandle& app, const HttpClient& client,
                              std::string_view token, std::string_view api_base,
                              std::string_view cloud_session_id,
                              const activity_store::RaceSession& session,
                              std::span<const activity_store::LapTime> laps) {
  auto log = uploader_log();
  if (session.sim == activity_store::Simulator::LeMansUltimate &&
      lmu_results_hold_incidents(app, session.id)) {
    log->debug("Skipping generic incident upload for LMU session {} (XML incidents present)",
               session.id);
    return;
  }
  Value incidents = synthesize_incidents(session, laps);
  if (incidents.size() == 0) return;
  const std::size_t count = incidents.size();
  Value input = Value::object();
  input.set("appVersion", Value(kAppVersion));
  input.set("incidents", std::move(incidents));
  input.set("sessionId", Value(cloud_session_id));
  const std::string url = trpc_url(api_base, "telemetry.uploadIncidents");
  log->debug("Calling {} with {} synthesized incidents", url, count);
  auto reply = client.send(trpc_mutation(api_base, "telemetry.uploadIncidents", token, input));
  if (!reply) {
    log->warn("Request error uploading generic incidents: {}", redact_token(reply.error(), token));
    return;
  }
  if (!reply->success())
    log->warn("Failed to upload generic incidents: {}", status_text(reply->status));
}

}  // namespace pacefold
