// The session end: the laps still open are stored, the telemetry manager writes the session's
// files, the row is closed and an empty session this run created is removed.
#include <fmt/format.h>

#include "pacefold/recorder/conversions.hpp"
#include "recorder_log.hpp"
#include "recording_session.hpp"

namespace pacefold::detail {

using support::json::Value;
namespace as = activity_store;

namespace {
Value f32(const std::optional<float>& v) { return v ? finite_or_null(double(*v)) : Value(); }
Value i32(const std::optional<std::int32_t>& v) { return v ? Value(std::int64_t{*v}) : Value(); }
}  // namespace

asio::awaitable<void> RecordingSession::session_end() {
  auto log = recorder_log::logger();
  log->info("Ending session {} ({} samples recorded)", session_id_, samples_recorded_);
  co_await retry_unwritten();
  // A lap still waiting for its scoring time is stored now; the status counts it once its row is.
  bool count_forced = false;
  if (tracker_.pending) {
    PendingLap p = std::move(*tracker_.pending);
    tracker_.pending.reset();
    log->info("Force-finalizing pending lap {} at session end", p.lap_number);
    auto row_ctx = row_context(p.tire_compound, p.setup ? &*p.setup : nullptr);
    row_ctx.player_position = p.position;
    if (!p.session_id.empty()) row_ctx.session_id = p.session_id;
    auto row = forced_lap_row(p.lap_number, p.snapshot, p.end, row_ctx);
    if (p.incomplete) mark_incomplete(row);
    if (store_lap_row(UnwrittenRow{row}, "Failed to record pending lap at session end: ")) {
      if (p.session_id.empty()) {
        ++laps_stored_;
        count_forced = !p.stored_at_line;
      }
    }
  }
  // The unfinished lap; a car that never drove (a game standing on its results screen) made
  // none.
  if (samples_recorded_ > 0 && meaningful_driving_) {
    auto file = store_->flush_lap_file(session_id_, tracker_.active_lap);
    if (!file) {
      log->debug("Failed to flush incomplete lap telemetry: {}", file.error().text());
    } else if (*file && (*file)->sampleCount > 59) {
      log->info("Saving incomplete lap {} ({} samples, {:.0f} KB)", tracker_.active_lap,
                (*file)->sampleCount, double((*file)->fileSize) / 1024.0);
      const auto row = incomplete_lap_row(tracker_.active_lap, tracker_.snap,
                                          row_context(tire_compound_, nullptr));
      if (auto r = store_->upsert_lap(row); r) {
        ++laps_stored_;
      } else {
        log->error("Failed to record incomplete lap: {}", r.error().text());
      }
    }
  }
  // 4. The session's files.
  if (auto files = store_->end_session_telemetry(session_id_); !files) {
    log->error("Error ending telemetry session: {}", files.error().text());
  } else if (!files->empty()) {
    log->info("Flushed {} incomplete lap files", files->size());
  }
  // 5. The final energy summary.
  const auto& e = last_energy_.energy;
  const auto& st = last_energy_.strategy;
  const auto& g = last_energy_.gaps;
  const bool has_energy = e.batteryChargeFraction || e.stateOfChargePercent || e.regenKw ||
                          e.virtualEnergyFraction || e.motorMap;
  const bool has_strategy = st.liftAndCoastProgress || st.trackLimitsSteps;
  const bool has_gaps = g.gapCarAhead || g.gapCarBehind || g.gapPlaceAhead || g.gapPlaceBehind;
  if (has_energy || has_strategy || has_gaps) {
    auto row = store_->get_session(session_id_);
    if (!row) {
      log->warn("Failed to load session {} for energy summary: {}", session_id_,
                row.error().text());
    } else if (*row) {
      Value meta = Value::object();
      if ((*row)->metadata) {
        auto parsed = support::json::parse(*(*row)->metadata);
        if (parsed && parsed->is_object()) meta = support::json::normalized(*parsed);
      }
      if (has_energy) {
        Value v = Value::object();
        v.set("batteryChargeFraction", f32(e.batteryChargeFraction));
        v.set("motorMap", i32(e.motorMap));
        v.set("regenKw", f32(e.regenKw));
        v.set("stateOfChargePercent", f32(e.stateOfChargePercent));
        v.set("virtualEnergyFraction", f32(e.virtualEnergyFraction));
        meta.set("energy", std::move(v));
      }
      if (has_strategy) {
        Value v = Value::object();
        v.set("liftAndCoastProgress", i32(st.liftAndCoastProgress));
        v.set("trackLimitsSteps", i32(st.trackLimitsSteps));
        meta.set("strategy", std::move(v));
      }
      if (has_gaps) {
        Value v = Value::object();
        v.set("gapCarAhead", f32(g.gapCarAhead));
        v.set("gapCarBehind", f32(g.gapCarBehind));
        v.set("gapPlaceAhead", f32(g.gapPlaceAhead));
        v.set("gapPlaceBehind", f32(g.gapPlaceBehind));
        meta.set("timingGaps", std::move(v));
      }
      auto updated = **row;
      updated.metadata = json_text(meta);
      updated.source = store_->source();
      if (auto r = store_->upsert_session(updated); !r) {
        log->warn("Failed to persist final energy summary for session {}: {}", session_id_,
                  r.error().text());
      }
    }
  }
  // A start-up of another process beside this recording may have taken the live row for one
  // whose recording died; ending it here makes it a session that ended.
  if (auto row = store_->get_session(session_id_); row && *row && as::closed_after_crash(**row)) {
    auto ended = **row;
    ended.metadata = as::metadata_without_crash_mark(ended.metadata);
    if (auto r = store_->upsert_session(ended); !r) {
      log->warn("Failed to clear the crash mark of session {}: {}", session_id_, r.error().text());
    }
  }
  // 6. Close the row.
  if (auto r = store_->end_session(session_id_, support::time::format_rfc3339(wall_now())); !r) {
    log->error("Error ending session: {}", r.error().text());
  }
  // 7. Keep or delete: the database says whether laps are stored, and a row this run did not
  // create is never deleted.
  bool kept = true;
  if (laps_stored_ == 0) {
    auto laps = store_->get_laps(session_id_);
    if (laps && !laps->empty()) {
      kept = true;
    } else if (meaningful_driving_) {
      log->info(
          "Keeping session {} despite zero kept laps because meaningful on-track driving was "
          "detected",
          session_id_);
    } else if (!laps) {
      log->warn("Keeping session {}: its laps could not be read: {}", session_id_,
                laps.error().text());
    } else if (row_preexisted_) {
      log->info("Keeping session {}: it was stored before this recording", session_id_);
    } else if (auto r = store_->delete_session_cascade(session_id_); r) {
      kept = false;
      log->info("Deleted empty session {} with no recorded laps", session_id_);
    } else {
      log->error("Error deleting empty session {}: {}", session_id_, r.error().text());
    }
  }
  // 8. Cloud sync, only for a session that still exists.
  if (auto_upload_ && kept && ctx_.sync) {
    auto task = ctx_.sync->enqueue(SyncSession{session_id_});
    co_await std::move(task);
  }
  // 9. Replay recording is switched off again after the session.
  if (record_replays_ && ctx_.preferences) {
    if (auto saved = ctx_.preferences->disable_record_replays(); saved) {
      log->info("Auto-disabled replay recording after session ended");
    } else {
      log->warn("Failed to save preferences after disabling replay recording: {}", saved.error());
    }
  }
  // 10. Idle, then "session-ended".
  auto guard = co_await status_.status.write();
  guard->state = RecordingState::Idle;
  guard->sessionId.reset();
  guard->warnings.clear();
  guard->recordReplays = false;
  if (count_forced) guard->lapsRecorded += 1;
  emit("recorder-status", to_json_value(*guard));
  emit("session-ended", Value(session_id_));
}

}  // namespace pacefold::detail
