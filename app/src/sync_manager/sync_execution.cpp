/*
 * Runs one sync job from the queue against the cloud. execute_sync_job opens the store, makes sure
 * the session has a cloud copy and gathers everything in a SyncRun, which the function for the
 * job's kind then works through. Per lap, the telemetry blob is uploaded first and its address
 * cached; then the lap entries go out in one batch, and laps are marked synced only after that
 * batch was accepted. A job that stops halfway therefore leaves its laps unsynced, and the next
 * run repeats the batch but not the uploads whose address was cached.
 */
#include "pacefold/sync_manager/sync_execution.hpp"

#include <fmt/format.h>

#include <activity_store/telemetry_file/extended_file.hpp>
#include <activity_store/telemetry_file/layout.hpp>
#include <activity_store/telemetry_file/telemetry_manager.hpp>
#include <filesystem>
#include <map>
#include <pacefold/sync_manager/cloud_binding.hpp>
#include <pacefold/sync_manager/cloud_runtime.hpp>
#include <pacefold/uploader/car_settings.hpp>
#include <pacefold/uploader/lap_batch.hpp>
#include <pacefold/uploader/map_outline.hpp>
#include <pacefold/uploader/map_submission.hpp>
#include <pacefold/uploader/telemetry_blob.hpp>
#include <set>
#include <shell/coro.hpp>
#include <support/log.hpp>

namespace pacefold::sync {

namespace {

using activity_store::LapTime;
using activity_store::TelemetrySample;
using Samples = std::vector<TelemetrySample>;
using JobResult = std::expected<void, SyncFailure>;

auto execution_logger() { return support::log::get(kSyncTarget); }

SyncFailure failure_of(const CloudError& e) {
  // The status and the requested pause travel with the text, because the decision to stop or retry
  // is made from them and not from the wording.
  SyncFailure f{e.text, e.status};
  f.retry_after = e.retry_after;
  return f;
}
// The cloud asked for a pause: nothing more is sent in this run.
bool asks_for_pause(const SyncFailure& f) { return cloud_retry_after(f).has_value(); }
SyncFailure failure_of(const activity_store::StoreError& e) { return SyncFailure{e.text(), {}}; }
SyncFailure failure_of(std::string text) { return SyncFailure{std::move(text), {}}; }
// A batch sent without an answer may have reached the cloud; one refused before sending did not.
SyncFailure batch_failure(const CloudError& e) {
  SyncFailure f = failure_of(e);
  // Having no status isn't enough, since a request refused locally has none either; the text
  // prefix tells them apart. "HTTP error: timed out" without a status is uncertain, while the same
  // text with status 500 is a definite answer. The prefix must match the client's wording.
  f.copy_uncertain = !e.status && e.text.starts_with("HTTP error: ");
  return f;
}

// The per-lap summaries of the session's extended samples; empty when there are none.
std::map<std::uint16_t, support::json::Value> lap_summaries(const activity_store::Database& db,
                                                            std::string_view session_id) {
  // A missing root or unreadable file only costs the summaries; the laps are still sent without
  // them.
  auto root = sync_telemetry_root(db);
  if (!root) return {};
  auto extended = activity_store::read_extended_file(*root, session_id);
  if (!extended || extended->empty()) return {};
  return lap_extended_summary_json(*extended);
}

// A lap's stored telemetry: nothing when the lap has no file (or an empty one); an error when a
// file exists but cannot be read or decoded, so the lap is not taken as sent.
std::expected<std::optional<Samples>, std::string> lap_samples(const activity_store::Database& db,
                                                               std::string_view session_id,
                                                               std::int32_t lap_number) {
  auto root = sync_telemetry_root(db);
  if (!root) return std::unexpected(root.error());
  auto path = activity_store::lap_file_path(*root, session_id, lap_number);
  if (!path) return std::unexpected(path.error().text());
  std::error_code ec;
  // Only a clear "not there" counts as no telemetry. If the check itself fails, ec is set and the
  // read below is tried, so the problem surfaces as an error instead of a lap sent without its
  // samples.
  if (!std::filesystem::exists(*path, ec) && !ec) return std::optional<Samples>{};
  auto samples = activity_store::read_lap_telemetry_at(*root, session_id, lap_number);
  if (!samples) {
    return std::unexpected(
        fmt::format("Failed to read telemetry for lap {}: {}", lap_number, samples.error().text()));
  }
  if (samples->empty()) return std::optional<Samples>{};
  return std::optional<Samples>(std::move(*samples));
}

// The working data of one run.
struct SyncRun {
  // These four are references into execute_sync_job's frame (app into its caller's), so a run must
  // not outlive that coroutine.
  const shell::AppHandle& app;
  const std::string& token;
  const std::string& api_base;
  const std::string& session_id;
  activity_store::Database db;
  HttpClient client;
  std::string cloud_id;
  // Keyed by lap number. Must be filled before lap_step runs, or entries go out without a summary.
  std::map<std::uint16_t, support::json::Value> summaries;
  // Session-level jobs only: the lap the session maps are drawn from.
  bool keep_map_lap = false;
  // Set together with keep_map_lap, since the choice of the map lap depends on the simulator.
  activity_store::Simulator sim{};
  std::optional<Samples> best_samples;
  // Starts below zero and is carried from lap to lap with best_samples, so each lap is compared
  // with the best one so far.
  std::int32_t best_score = -1;

  // The lap's entry, or why its telemetry did not reach the cloud (the lap then stays unsynced).
  // A blob already uploaded to this copy (its address cached) is not uploaded again, whatever
  // the job's kind: a retried whole-session job sends only what is missing.
  asio::awaitable<std::expected<LapUploadEntry, SyncFailure>> lap_step(const LapTime& lap) {
    auto log = execution_logger();
    const std::int32_t n = lap.lapNumber;
    std::optional<std::string> blob_url;
    std::optional<std::int64_t> blob_size;
    std::optional<std::int32_t> sample_count;
    auto samples = lap_samples(db, session_id, n);
    if (!samples) co_return std::unexpected(failure_of(samples.error()));
    if (*samples) {
      // Must come before the samples are released below. Laps whose blob is already cached take
      // part too, so a retried job can still draw its maps.
      if (keep_map_lap) keep_best_map_lap(sim, **samples, best_samples, best_score);
      std::string blob = pack_telemetry_blob(**samples);
      // Both sizes belong in the lap's entry, so the blob is packed even when a cached address
      // makes the upload unnecessary.
      sample_count = static_cast<std::int32_t>((*samples)->size());
      blob_size = static_cast<std::int64_t>(blob.size());
      // From here on only the packed blob is needed; dropping the samples now keeps both from
      // being held in memory during the upload and its retry wait.
      samples->reset();
      std::optional<std::string> cached;
      // A failed cache lookup is treated like an empty cache: the blob is uploaded again.
      if (auto got = db.get_lap_blob_url(session_id, n); got) cached = *got;
      if (cached) {
        log->debug("Reusing cached telemetry blob for lap {} of session {}", n, session_id);
        blob_url = std::move(cached);
      } else {
        auto url = co_await upload_lap_with_retry(app, client, api_base, token, cloud_id, n, blob);
        if (!url) {
          log->warn("Failed to upload lap {} telemetry after retry: {}", n, url.error().text);
          co_return std::unexpected(failure_of(url.error()));
        }
        // The upload itself succeeded, so this is only a warning. The entry still gets the
        // address, but a later retry of this lap would upload it again.
        if (auto saved = db.set_lap_blob_url(session_id, n, *url); !saved)
          log->warn("Failed to cache blob URL for lap {}: {}", n, saved.error().text());
        blob_url = std::move(*url);
      }
    }
    std::optional<support::json::Value> summary;
    // The check must come before the cast: 65536 would wrap to 0 and -1 to 65535, and the lap
    // would get another lap's summary.
    if (n >= 0 && n <= 0xFFFF) {
      if (auto it = summaries.find(static_cast<std::uint16_t>(n)); it != summaries.end())
        summary = it->second;
    }
    // A lap without telemetry gets here with no address and no sizes; it is still sent, with its
    // lap data alone.
    co_return build_lap_upload_entry(lap, std::move(blob_url), blob_size, sample_count,
                                     std::move(summary));
  }

  void emit_complete() const {
    (void)app.emit("sync-session-complete", support::json::Value(session_id));
  }
};

// Sends a single lap and marks it, without maps, a metadata update or the completion event; those
// belong to the session-level jobs.
asio::awaitable<JobResult> run_upload_lap(SyncRun& run, std::int32_t lap_number) {
  auto laps = run.db.get_laps(run.session_id);
  if (!laps) co_return std::unexpected(failure_of(laps.error()));
  auto it = std::find_if(laps->begin(), laps->end(),
                         [&](const LapTime& l) { return l.lapNumber == lap_number; });
  // Checked against all laps first, so an unknown number is an error while a lap that is merely
  // synced already ends as a success below.
  if (it == laps->end()) {
    co_return std::unexpected(
        failure_of(fmt::format("Lap {} not found in session {}", lap_number, run.session_id)));
  }
  // A lap already in the cloud is not sent again (the same job queued twice, or a retry after
  // the session moved to a new copy that already took it).
  auto unsynced = run.db.get_unsynced_laps(run.session_id);
  if (!unsynced) co_return std::unexpected(failure_of(unsynced.error()));
  if (std::none_of(unsynced->begin(), unsynced->end(),
                   [&](const LapTime& l) { return l.lapNumber == lap_number; })) {
    execution_logger()->info("Lap {} of session {} is already in the cloud", lap_number,
                             run.session_id);
    co_return JobResult{};
  }
  // The run keeps these in a member because lap_step looks its lap up there.
  run.summaries = lap_summaries(run.db, run.session_id);
  auto entry = co_await run.lap_step(*it);
  if (!entry) co_return std::unexpected(entry.error());
  const LapUploadEntry entries[] = {std::move(*entry)};
  if (auto added = add_laps_batch(run.client, run.api_base, run.token, run.cloud_id, entries);
      !added)
    co_return std::unexpected(batch_failure(added.error()));
  // Here a failed mark fails the job, unlike in send_laps. The lap stays unsynced and a retry
  // sends its entry again, normally with the cached blob address.
  if (auto marked = run.db.mark_lap_synced(run.session_id, lap_number); !marked)
    co_return std::unexpected(failure_of(marked.error()));
  execution_logger()->info("Synced lap {} for session {}", lap_number, run.session_id);
  co_return JobResult{};
}

// The laps' steps, the batch of those that reached the cloud, the maps and the marks; a lap
// that did not reach the cloud fails the job after the others are sent and marked.
asio::awaitable<JobResult> send_laps(SyncRun& run, const activity_store::RaceSession& session,
                                     const std::vector<const LapTime*>& laps,
                                     std::string_view map_label) {
  auto log = execution_logger();
  // entries and sent grow together, so the laps marked at the end are exactly those in the batch.
  std::vector<LapUploadEntry> entries;
  std::vector<std::int32_t> sent;
  std::optional<SyncFailure> first_failure;
  for (const LapTime* lap : laps) {
    auto entry = co_await run.lap_step(*lap);
    if (!entry) {
      // A requested pause ends the run before the batch, even if earlier laps are ready. Those
      // stay unmarked, but their cached addresses spare most of the work next time.
      if (asks_for_pause(entry.error())) co_return std::unexpected(entry.error());
      // Only the first failure is kept for the result; the remaining laps still get their chance.
      if (!first_failure) first_failure = entry.error();
      continue;
    }
    entries.push_back(std::move(*entry));
    sent.push_back(lap->lapNumber);
  }
  // When no lap got through there is nothing to batch, and the maps are skipped as well.
  if (!entries.empty()) {
    if (auto added = add_laps_batch(run.client, run.api_base, run.token, run.cloud_id, entries);
        !added)
      co_return std::unexpected(batch_failure(added.error()));
    // Maps follow an accepted batch only. run.best_samples was collected by lap_step while the
    // entries were built.
    submit_session_maps(run.client, run.api_base, run.token, session, map_label, run.best_samples,
                        run.cloud_id, sync_map_sources());
    for (std::int32_t n : sent) {
      // A failed mark doesn't undo the batch, so the other laps are still marked; this one is sent
      // again by a later job.
      if (auto marked = run.db.mark_lap_synced(run.session_id, n); !marked)
        log->warn("Failed to mark lap {} of session {} synced: {}", n, run.session_id,
                  marked.error().text());
    }
  }
  // With laps 4, 5 and 6 where 5 fails, 4 and 6 are sent and marked before the failure of 5 is
  // returned, so a retry has only lap 5 left.
  if (first_failure) co_return std::unexpected(*first_failure);
  co_return JobResult{};
}

// The last step after laps were sent. Listeners hear of completion only if the metadata update
// succeeded; otherwise the failure is returned although the laps are already marked.
JobResult finish_session(SyncRun& run) {
  if (auto updated =
          update_cloud_session(run.app, run.client, run.token, run.api_base, run.session_id);
      !updated)
    return std::unexpected(failure_of(updated.error()));
  run.emit_complete();
  return {};
}

// Sends every unsynced lap in one batch, or just updates the session when none is left.
asio::awaitable<JobResult> run_sync_session(SyncRun& run) {
  auto log = execution_logger();
  auto session = run.db.get_session(run.session_id);
  if (!session) co_return std::unexpected(failure_of(session.error()));
  if (!*session) co_return std::unexpected(failure_of(std::string("Session not found")));
  auto unsynced = run.db.get_unsynced_laps(run.session_id);
  if (!unsynced) co_return std::unexpected(failure_of(unsynced.error()));
  const std::size_t k = unsynced->size();
  if (k == 0) {
    log->info("Session {} fully synced laps already, syncing only metadata and grid",
              run.session_id);
    // The laps may sit in a cloud session the cloud no longer has: the update is the only call
    // that finds out, so its failure goes to the worker like any other (a 404 moves the session
    // to a new copy and sends every lap again).
    if (auto updated =
            update_cloud_session(run.app, run.client, run.token, run.api_base, run.session_id);
        !updated) {
      log->warn("Session update of fully synced session {} failed: {}", run.session_id,
                updated.error().text);
      co_return std::unexpected(failure_of(updated.error()));
    }
    run.emit_complete();
    co_return JobResult{};
  }
  log->info("Bulk syncing {} unsynced laps for session {}", k, run.session_id);
  // All of this must be set before send_laps, as lap_step reads it for each lap.
  run.keep_map_lap = true;
  run.sim = (*session)->sim;
  run.summaries = lap_summaries(run.db, run.session_id);
  std::vector<const LapTime*> laps;
  // The pointers refer to elements of the unsynced list, which stays in this coroutine's frame and
  // isn't changed while send_laps runs.
  for (const auto& lap : *unsynced) laps.push_back(&lap);
  // A failure of one lap also ends here, so the metadata update and the event wait for a run in
  // which all laps got through.
  if (auto sent = co_await send_laps(run, **session, laps, "bulk sync"); !sent) co_return sent;
  if (auto finished = finish_session(run); !finished) co_return finished;
  log->info("Bulk synced {} laps for session {}", k, run.session_id);
  co_return JobResult{};
}

// Like a whole-session sync, limited to the wanted laps that are still unsynced. It keeps the
// order in which they were asked for.
asio::awaitable<JobResult> run_sync_selected(SyncRun& run,
                                             const std::vector<std::int32_t>& wanted) {
  auto log = execution_logger();
  auto session = run.db.get_session(run.session_id);
  if (!session) co_return std::unexpected(failure_of(session.error()));
  if (!*session) co_return std::unexpected(failure_of(std::string("Session not found")));
  auto all = run.db.get_laps(run.session_id);
  if (!all) co_return std::unexpected(failure_of(all.error()));
  auto unsynced = run.db.get_unsynced_laps(run.session_id);
  if (!unsynced) co_return std::unexpected(failure_of(unsynced.error()));
  // The laps that may still be taken; each one picked is removed, so the set also filters out
  // repeats.
  std::set<std::int32_t> open;
  for (const auto& lap : *unsynced) open.insert(lap.lapNumber);
  run.keep_map_lap = true;
  run.sim = (*session)->sim;
  run.summaries = lap_summaries(run.db, run.session_id);
  std::vector<const LapTime*> laps;
  for (std::int32_t p : wanted) {
    // A number listed twice is sent once.
    if (!open.erase(p)) continue;
    auto it =
        std::find_if(all->begin(), all->end(), [&](const LapTime& l) { return l.lapNumber == p; });
    // Reached only if the two store queries disagree, since the number was just in the unsynced
    // list; the job then fails before anything is sent.
    if (it == all->end()) {
      co_return std::unexpected(
          failure_of(fmt::format("Lap {} not found in session {}", p, run.session_id)));
    }
    laps.push_back(&*it);
  }
  if (laps.empty()) {
    log->info("No selected unsynced laps to upload for session {}", run.session_id);
    // Nothing to do counts as done: the event still goes out, so a window waiting for this job
    // isn't left hanging. The metadata isn't updated on this path.
    run.emit_complete();
    co_return JobResult{};
  }
  if (auto sent = co_await send_laps(run, **session, laps, "selected-lap sync"); !sent)
    co_return sent;
  if (auto finished = finish_session(run); !finished) co_return finished;
  log->info("Synced {} selected laps for session {}", laps.size(), run.session_id);
  co_return JobResult{};
}

}  // namespace

// Tries twice at most. The uploads are ordinary calls that hold the thread until they finish; only
// the wait between them suspends the coroutine. The string parameters are references used again
// after that wait, so the caller must keep them alive, as lap_step does by awaiting directly.
asio::awaitable<CloudResult<std::string>> upload_lap_with_retry(
    const shell::AppHandle& app, const HttpClient& client, const std::string& api_base,
    const std::string& token, const std::string& cloud_session_id, std::int32_t lap_number,
    const std::string& blob) {
  auto first = upload_lap_telemetry(blob, client, api_base, token, cloud_session_id, lap_number);
  if (first) co_return first;
  // Stopped (sign-out, shutdown): a retry would send nothing either.
  if (const auto& abandon = client.options().abandon; abandon && abandon->load()) co_return first;
  // A cloud that asked for a pause gets it: the worker's next attempt waits as long as asked.
  if (first.error().retry_after && first.error().status &&
      (*first.error().status == 429 || *first.error().status == 503))
    co_return first;
  // What is left may pass by itself, such as a dropped connection, or a 429 or 503 that names no
  // waiting time.
  execution_logger()->warn("Telemetry upload failed for lap {}, retrying in 2s: {}", lap_number,
                           first.error().text);
  // The timer belongs to the runtime this task is running on: the cloud runtime when called from
  // one of its threads, the application's otherwise.
  co_await shell::sleep_for(current_cloud_task_runtime(app), std::chrono::seconds(2));
  auto second = upload_lap_telemetry(blob, client, api_base, token, cloud_session_id, lap_number);
  if (second) co_return second;
  // The text is extended, but status and requested pause come from the second attempt unchanged,
  // so callers judge it like a first failure.
  co_return std::unexpected(
      CloudError{fmt::format("Retry also failed for lap {}: {}", lap_number, second.error().text),
                 second.error().status, second.error().retry_after});
}

// The token, address and job are taken by value so that they live in the coroutine's frame across
// its waits; app is a reference and must outlive the job.
asio::awaitable<std::expected<void, SyncFailure>> execute_sync_job(const shell::AppHandle& app,
                                                                   std::string token,
                                                                   std::string api_base,
                                                                   SyncJob job) {
  // One client for the whole job, tied to this token, so raising its flag stops the job's later
  // requests too.
  HttpClient client = sync_http_client(app, token);
  const std::string session_id = job_session_id(job);
  // Handled before ensure_cloud_session on purpose: a mere metadata update must not create a cloud
  // session for one that was never uploaded.
  if (std::holds_alternative<UpdateSession>(job)) {
    auto updated = update_cloud_session(app, client, token, api_base, session_id);
    if (!updated) co_return std::unexpected(failure_of(updated.error()));
    co_return JobResult{};
  }
  auto db = sync_store(app);
  if (!db) co_return std::unexpected(failure_of(db.error()));
  // Lap uploads and batches need the id, so without one the job fails before any telemetry is
  // read.
  auto cloud_id = ensure_cloud_session(*db, client, token, api_base, session_id);
  if (!cloud_id) co_return std::unexpected(failure_of(cloud_id.error()));
  // The store handle and the id move into the run, so db and cloud_id aren't used after this. The
  // run stays in this frame while the job functions are awaited below.
  SyncRun run{.app = app,
              .token = token,
              .api_base = api_base,
              .session_id = session_id,
              .db = std::move(*db),
              .client = client,
              .cloud_id = std::move(*cloud_id),
              .summaries = {},
              .best_samples = {}};
  if (auto* lap = std::get_if<UploadLap>(&job))
    co_return co_await run_upload_lap(run, lap->lap_number);
  if (auto* selected = std::get_if<SyncSelectedLaps>(&job))
    co_return co_await run_sync_selected(run, selected->lap_numbers);
  // Any other job kind is treated as a sync of the whole session.
  co_return co_await run_sync_session(run);
}

SyncExecutor cloud_sync_executor() { return &execute_sync_job; }

}  // namespace pacefold::sync
