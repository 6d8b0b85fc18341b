/*
 * Uploads one local session to the cloud as a fresh copy and swaps it in once complete.
 * upload_session_now creates the cloud session, sends telemetry lap by lap, submits maps, adds the
 * lap rows as a batch and then binds the session to the new copy; a lap failure before that drops
 * the partial copy. Removal of older copies, the standings grid and incidents follow the binding,
 * and their failures do not undo the upload. upload_lmu_results sends results to the bound copy,
 * so it depends on that binding.
 */
#include "pacefold/uploader/session_upload.hpp"

#include <fmt/format.h>

#include <activity_store/telemetry_file/container.hpp>
#include <activity_store/telemetry_file/extended_file.hpp>
#include <filesystem>
#include <pacefold/lib/app_context.hpp>
#include <pacefold/sync_manager/cloud_binding.hpp>
#include <pacefold/uploader/auth_state.hpp>
#include <pacefold/uploader/car_settings.hpp>
#include <pacefold/uploader/cloud_session.hpp>
#include <pacefold/uploader/lap_batch.hpp>
#include <pacefold/uploader/map_outline.hpp>
#include <pacefold/uploader/map_submission.hpp>
#include <pacefold/uploader/session_delete.hpp>
#include <pacefold/uploader/session_grid.hpp>
#include <pacefold/uploader/telemetry_blob.hpp>
#include <support/log.hpp>

#include "activity_store/telemetry_file/layout.hpp"
#include "activity_store/telemetry_file/telemetry_manager.hpp"

namespace pacefold {

namespace {

using support::json::Value;

std::string_view upload_state_text(UploadState s) {
  switch (s) {
    case UploadState::Idle:
      return "idle";
    case UploadState::CreatingSession:
      return "creatingSession";
    case UploadState::UploadingLaps:
      return "uploadingLaps";
    case UploadState::Done:
      return "done";
    case UploadState::Error:
      return "error";
  }
  // Reached for a value that matches none of the cases.
  return "idle";
}

// The lap's metadata as the whole-session upload sends it.
Value upload_lap_metadata(const activity_store::LapTime& lap) {
  Value meta = Value::object();
  if (lap.metadata) {
    if (auto parsed = support::json::parse(*lap.metadata)) meta = std::move(*parsed);
  }
  // Valid JSON that is not an object is passed on as it is, since the keys below need an object.
  // Absent or unparsable text leaves the empty object made above.
  if (!meta.is_object()) return meta;
  if (lap.isOutLap) meta.set("outLap", Value(true));
  // A zero count adds no key, so an incidentDelta already in the metadata stands.
  if (lap.incidentCount > 0) meta.set("incidentDelta", Value(lap.incidentCount));
  return meta;
}

// Fuel at this lap's start minus fuel at the start of the lap numbered one higher: 50.0 and then
// 47.5 gives 2.5. The next lap is found by number, not by position, so a gap, the last lap or a
// missing reading gives no value.
std::optional<double> fuel_used(const activity_store::LapTime& lap,
                                std::span<const activity_store::LapTime> laps) {
  if (!lap.fuelAtStart) return std::nullopt;
  auto next = std::find_if(laps.begin(), laps.end(),
                           [&](const auto& l) { return l.lapNumber == lap.lapNumber + 1; });
  if (next == laps.end() || !next->fuelAtStart) return std::nullopt;
  const double used = *lap.fuelAtStart - *next->fuelAtStart;
  // Written as a negation so that a NaN difference is refused along with zero and a refuel: 20 at
  // this start and 60 at the next gives -40, hence no value.
  if (!(used > 0)) return std::nullopt;
  return used;
}

// Le Mans Ultimate results stored with the session: sent once the session is in the cloud.
void upload_stored_lmu_results(const shell::AppHandle& app, const activity_store::Database& db,
                               const std::string& session_id) {
  auto log = uploader_log();
  auto activities = db.get_session_activities(session_id);
  if (!activities) return;
  // The first such result decides; a later one is not tried when this one lacks grids or
  // incidents.
  auto it = std::find_if(activities->begin(), activities->end(),
                         [](const auto& a) { return a.activityType == "lmu_xml_parsed"; });
  if (it == activities->end()) return;
  auto data = support::json::parse(it->data);
  if (!data || !data->is_object()) return;
  const Value* grids = data->find("grids");
  const Value* incidents = data->find("incidents");
  // Both parts are required because upload_lmu_results sends them as a pair.
  if (grids == nullptr || incidents == nullptr) return;
  log->info("Found offline/unsynced LMU XML results for {}, uploading now...", session_id);
  if (auto sent = upload_lmu_results(app, session_id, *grids, *incidents); !sent)
    log->warn("Fallback LMU XML upload failed: {}", sent.error());
}

}  // namespace

std::string upload_progress_json(const UploadProgress& p) {
  std::string out;
  support::json::Writer w(out);
  w.begin_object().key("sessionId").value(p.session_id);
  w.key("state").value(upload_state_text(p.state));
  w.key("totalLaps").value(p.total_laps);
  w.key("uploadedLaps").value(p.uploaded_laps);
  w.key("error");
  // The error key is written in either case, as null without an error, so the payload keeps one
  // shape.
  p.error ? w.value(*p.error) : w.null_value();
  w.end_object();
  return out;
}

// Parses the text form above back into a value, so the event and the text share one set of keys.
void emit_upload_progress(const shell::AppHandle& app, const UploadProgress& progress) {
  if (auto payload = support::json::parse(upload_progress_json(progress)))
    (void)app.emit("upload-progress", *payload);
}

// Failures come back as the returned text; no progress event with the Error state is sent from
// here. Login, session, laps and telemetry root are checked before the cloud session is created,
// so a failure in those leaves nothing behind in the cloud.
std::expected<UploadProgress, std::string> upload_session_now(const shell::AppHandle& app,
                                                              std::string_view session_id_view) {
  auto log = uploader_log();
  const std::string session_id(session_id_view);
  auto auth = app.try_state<AuthState>();
  auto token_opt = auth ? auth->token() : std::nullopt;
  if (!token_opt) return std::unexpected(std::string("Not authenticated. Please log in first."));
  const std::string token = *token_opt;
  const std::string api_base = auth->api_base();

  auto db = sync::sync_store(app);
  if (!db) return std::unexpected(db.error());
  auto session = db->get_session(session_id);
  if (!session) return std::unexpected("Failed to read session: " + session.error().text());
  if (!*session) return std::unexpected(std::string("Session not found"));
  auto laps = db->get_laps(session_id);
  if (!laps) return std::unexpected("Failed to read laps: " + laps.error().text());
  auto root = sync::sync_telemetry_root(*db);
  if (!root) return std::unexpected(root.error());

  std::optional<Value> car_settings;
  std::map<std::uint16_t, Value> summaries;
  // These are extras: a failed or empty read leaves the settings and summaries out, and the upload
  // goes on.
  if (auto extended = activity_store::read_extended_file(*root, session_id);
      extended && !extended->empty()) {
    car_settings = lap_car_settings_json(*extended);
    summaries = lap_extended_summary_json(*extended);
  }

  UploadProgress progress{session_id, UploadState::CreatingSession, laps->size(), 0, {}};
  emit_upload_progress(app, progress);
  const HttpClient client = sync::sync_http_client(app, token);

  // The earlier copy is kept, and stays the bound one, until the new one is complete, so a failure
  // on the way leaves the session's complete copy in the cloud.
  auto stored = db->get_session_cloud_id(session_id);
  if (!stored) return std::unexpected(stored.error().text());
  if (*stored) {
    auto valid = validate_cloud_session_id(**stored);
    if (!valid) {
      log->warn("Ignoring stale local cloud_id for session {} before re-upload: {}", session_id,
                valid.error());
      // An id that fails validation cannot name a copy worth keeping, so the binding is removed
      // before a new copy is made. Failing to clear it stops the upload while no new cloud session
      // exists yet.
      if (auto cleared = db->clear_session_cloud_id(session_id); !cleared)
        return std::unexpected("Failed to clear invalid cloud session id: " +
                               cleared.error().text());
    }
  }

  auto created = create_cloud_session(client, api_base, token, **session, car_settings);
  if (!created) {
    log->error("Failed to create cloud session: {}", created.error().text);
    return std::unexpected("Failed to create session: " + created.error().text);
  }
  const std::string cloud_id = *created;
  log->info("Created cloud session: {}", cloud_id);
  // Noted at once as a copy to delete, so a failure (or a crash) below leaves it reachable for
  // "delete everywhere" without binding the session to it.
  if (auto noted = db->add_retired_cloud_id(session_id, cloud_id); !noted)
    return std::unexpected("Failed to save cloud session id: " + noted.error().text());
  // A failure below leaves the new, partial copy: it is deleted again when the cloud lets it.
  auto drop_partial_copy = [&] {
    // A copy the cloud no longer knows counts as deleted here too. When the delete fails, the id
    // stays on the retired list for a later attempt.
    if (delete_cloud_session(client, api_base, token, cloud_id))
      (void)db->forget_retired_cloud_id(session_id, cloud_id);
  };
  progress.state = UploadState::UploadingLaps;
  emit_upload_progress(app, progress);

  std::optional<std::vector<activity_store::TelemetrySample>> best;
  std::int32_t best_score = -1;
  std::vector<LapUploadEntry> entries;
  // Holds the text the upload will fail with. Later failures are just logged, and the loop still
  // goes through the remaining laps.
  std::optional<std::string> first_failure;
  for (const auto& lap : *laps) {
    const std::int32_t n = lap.lapNumber;
    std::optional<std::string> blob_url;
    std::optional<std::int64_t> blob_size;
    std::optional<std::int32_t> sample_count;
    // Stays true for a lap without telemetry, which still gets a row, and turns false when a read
    // or an upload fails.
    bool reached = true;
    auto path = activity_store::lap_file_path(*root, session_id, n);
    std::error_code ec;
    // A missing file, or a path that cannot be formed, is not a failure: the lap counts as having
    // no samples. The error_code overload keeps a file system error from throwing.
    const bool has_file = path && std::filesystem::exists(*path, ec);
    auto samples = has_file ? activity_store::read_lap_telemetry_at(*root, session_id, n)
                            : std::vector<activity_store::TelemetrySample>{};
    if (!samples) {
      log->warn("Failed to read telemetry for lap {}: {}", n, samples.error().text());
      if (!first_failure)
        first_failure =
            fmt::format("Failed to read telemetry for lap {}: {}", n, samples.error().text());
      reached = false;
    } else if (samples->empty()) {
      log->debug("No telemetry data for lap {}", n);
    } else {
      // Updates best and best_score across the laps; the samples kept at the end feed the map
      // submission after the loop.
      keep_best_map_lap((*session)->sim, *samples, best, best_score);
      std::string blob = pack_telemetry_blob(*samples);
      // The size must be read before the blob is moved into the upload call.
      blob_size = static_cast<std::int64_t>(blob.size());
      sample_count = static_cast<std::int32_t>(samples->size());
      auto url = upload_lap_telemetry(std::move(blob), client, api_base, token, cloud_id, n);
      if (url) {
        log->info("Uploaded lap {} telemetry", n);
        blob_url = std::move(*url);
      } else {
        log->warn("Failed to upload lap {} telemetry: {}", n, url.error().text);
        if (!first_failure)
          first_failure = fmt::format("Failed to upload lap {} telemetry: {}", n, url.error().text);
        reached = false;
      }
    }
    // Counts laps handled, not laps that arrived, so it reaches the total even when some fail.
    ++progress.uploaded_laps;
    emit_upload_progress(app, progress);
    // A lap whose telemetry did not arrive is left for a later sync, without a row that would
    // then be sent twice.
    if (!reached) continue;
    auto entry = build_lap_upload_entry(lap, std::move(blob_url), blob_size, sample_count, {});
    entry.is_pit_lap = lap.pitted;
    entry.fuel_used = fuel_used(lap, *laps);
    entry.metadata = upload_lap_metadata(lap);
    // The summaries are keyed by 16-bit lap numbers. Without this range check the cast would wrap,
    // and lap 65537 would pick up the summary of lap 1.
    if (n >= 0 && n <= 0xFFFF) {
      if (auto it = summaries.find(static_cast<std::uint16_t>(n)); it != summaries.end())
        entry.extended_summary = it->second;
    }
    entries.push_back(std::move(entry));
  }

  // Maps are an extra: failures in this block are logged and do not fail the upload. best is unset
  // when no lap supplied usable samples.
  if (best && track_map_strategy((*session)->sim)) {
    const TrackMapUpload native =
        load_ac_native_map_for_upload(**session, *best, sync::sync_map_sources());
    // A native centre line of at least 10 points wins; with 9 or fewer the outline is taken from
    // the driven samples, which must then pass the same minimum below.
    const Outline outline =
        native.centerLine.size() >= 10 ? native.centerLine : lap_samples_outline(*best);
    if (outline.size() < 10) {
      log->info(
          "Skipping track map submission for session {} because only {} outline points were "
          "extracted",
          session_id, outline.size());
    } else {
      if (auto r = submit_track_map(client, api_base, token, **session, outline, native.leftEdge,
                                    native.rightEdge, native, false);
          !r)
        log->warn("Failed to submit track map for session {} ({} / {}): {}", session_id,
                  (*session)->trackName, debug_option((*session)->trackConfig), r.error().text);
      // Sent even when the track map submission failed; neither result affects the other.
      if (auto r = submit_session_map(client, api_base, token, cloud_id, outline, native,
                                      native.leftEdge, native.rightEdge);
          !r)
        log->warn("Failed to submit session map for session {} (cloud {}): {}", session_id,
                  cloud_id, r.error().text);
    }
  }

  // One lap that did not arrive fails the whole copy, so no lap rows are sent and the binding to
  // an earlier complete copy is left as it was.
  if (first_failure) {
    drop_partial_copy();
    return std::unexpected(*first_failure);
  }
  // With no failure, an empty list means the session has no laps; the copy is still adopted below.
  if (!entries.empty()) {
    if (auto added = add_laps_batch(client, api_base, token, cloud_id, entries); !added) {
      log->error("Failed to add cloud laps: {}", added.error().text);
      drop_partial_copy();
      return std::unexpected("Failed to add laps: " + added.error().text);
    }
  }
  // Complete: bound to the new copy, every lap synced, the former copy retired, in one step.
  if (auto adopted = db->adopt_complete_cloud_copy(session_id, cloud_id); !adopted)
    return std::unexpected("Failed to mark lap synced: " + adopted.error().text());
  // The list can also hold partial copies left by earlier uploads, so those are cleared here as
  // well. An id is forgotten after its delete succeeded; otherwise it stays listed and a later
  // upload tries it again.
  if (auto retired = db->retired_cloud_ids(session_id)) {
    for (const auto& old : *retired) {
      if (auto deleted = delete_cloud_session(client, api_base, token, old); !deleted) {
        log->warn("Failed to delete replaced cloud session {}: {}", old, deleted.error().text);
        continue;
      }
      (void)db->forget_retired_cloud_id(session_id, old);
    }
  }
  (void)sync::update_cloud_session(app, client, token, api_base, session_id);
  // This call and the next log their own failures and return nothing, so the session counts as
  // uploaded either way.
  upload_generic_grid(client, app, token, api_base, session_id, cloud_id);
  upload_generic_incidents(app, client, token, api_base, cloud_id, **session, *laps);
  // Must follow the adoption above: upload_lmu_results looks up the cloud id in the store and
  // refuses a session that has none.
  if ((*session)->sim == activity_store::Simulator::LeMansUltimate)
    upload_stored_lmu_results(app, *db, session_id);

  progress.state = UploadState::Done;
  emit_upload_progress(app, progress);
  (void)app.emit("sync-session-complete", Value(session_id));
  log->info("Session {} uploaded: {} laps", session_id, progress.total_laps);
  return progress;
}

// Sends the grid first and the incidents once the grid was accepted. A failure in between leaves
// the grid in the cloud without incidents, and calling again sends both anew.
std::expected<void, std::string> upload_lmu_results(const shell::AppHandle& app,
                                                    std::string_view local_session_id,
                                                    const Value& grid, const Value& incidents) {
  auto log = uploader_log();
  auto auth = app.try_state<AuthState>();
  auto token_opt = auth ? auth->token() : std::nullopt;
  if (!token_opt) return std::unexpected(std::string("Not authenticated"));
  const std::string token = *token_opt;
  const std::string api_base = auth->api_base();
  auto db = sync::sync_store(app);
  if (!db) return std::unexpected(db.error());
  auto stored = db->get_session_cloud_id(local_session_id);
  if (!stored) return std::unexpected(stored.error().text());
  std::optional<std::string> time_of_day;
  // The time of day is optional: an unreadable session or unusable metadata merely leaves it out
  // of the grid body.
  if (auto session = db->get_session(local_session_id);
      session && *session && (*session)->metadata) {
    if (auto meta = support::json::parse(*(*session)->metadata); meta && meta->is_object()) {
      if (const Value* t = meta->find("timeOfDay"); t && t->is_string())
        time_of_day = *t->as_string();
    }
  }
  // Results need a cloud session to attach to. Those stored with the session get another chance
  // when upload_session_now has bound a copy.
  if (!*stored)
    return std::unexpected(
        fmt::format("Session {} has not been synced to the cloud yet", local_session_id));
  const std::string cloud_id = **stored;
  const HttpClient client = sync::sync_http_client(app);

  Value grid_body = Value::object();
  grid_body.set("appVersion", Value(kAppVersion));
  grid_body.set("participants", grid);
  grid_body.set("sessionId", Value(cloud_id));
  if (time_of_day) grid_body.set("timeOfDay", Value(*time_of_day));
  log->debug("Calling {} with {} grid entries", trpc_url(api_base, "telemetry.uploadSessionGrid"),
             grid.is_array() ? grid.size() : 0);
  auto grid_reply =
      client.send(trpc_mutation(api_base, "telemetry.uploadSessionGrid", token, grid_body));
  if (!grid_reply)
    return std::unexpected("HTTP error uploading grid: " + redact_token(grid_reply.error(), token));
  const std::string grid_text = failed_reply_body(*grid_reply);
  log->debug("uploadSessionGrid response {}: {}", status_text(grid_reply->status),
             log_body(grid_text, token));
  if (!grid_reply->success())
    return std::unexpected("API error for grid uploading: " + redact_token(grid_text, token));

  Value incidents_body = Value::object();
  incidents_body.set("appVersion", Value(kAppVersion));
  incidents_body.set("incidents", incidents);
  incidents_body.set("sessionId", Value(cloud_id));
  auto reply =
      client.send(trpc_mutation(api_base, "telemetry.uploadIncidents", token, incidents_body));
  if (!reply)
    return std::unexpected("HTTP error uploading incidents: " + redact_token(reply.error(), token));
  if (!reply->success())
    return std::unexpected("API error for incident uploading: " +
                           redact_token(failed_reply_body(*reply), token));
  log->info("Successfully uploaded LMU grid and incidents to cloud in background.");
  return {};
}

}  // namespace pacefold
