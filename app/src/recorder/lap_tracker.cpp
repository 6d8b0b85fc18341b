// Lap detection and finalisation: the tracker follows the simulator's lap counter and last lap
// time; a finished lap is written to its lap file and its lap_times row, and only a written row
// is announced, counted and queued for upload.
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "pacefold/recorder/conversions.hpp"
#include "recorder_log.hpp"
#include "recording_session.hpp"

namespace pacefold::detail {

namespace sb = sim_bridge;
using support::json::Value;

namespace {
bool differ(double a, double b) { return std::fabs(a - b) > 0.001; }
// A lap time the frame may show: an infinite one is no time (it would be stored as a valid lap
// and spoil every average), whatever the game sent.
std::optional<double> positive(const std::optional<double>& v) {
  return v && std::isfinite(*v) && *v > 0 ? v : std::nullopt;
}
// Assetto Corsa EVO's frames carry the lap being driven (its completed laps plus one), although,
// as with the counters of completed laps, only the counter ends one of its laps.
bool counter_is_lap_being_driven(sb::Simulator sim, bool completed_lap_counter) {
  return !completed_lap_counter || sim == sb::Simulator::AssettoCorsaEvo;
}
// Forza Horizon 6 sends the lap number and the last lap time in one datagram: the datagram whose
// lap number moved on already carries the finished lap's time, even one equal to the lap before.
// iRacing shows LapLastLapTime a few frames after its counter moved; nothing but the value tells
// the new time from the old one there.
bool time_comes_with_counter(sb::Simulator sim) { return sim == sb::Simulator::ForzaHorizon6; }
}  // namespace

bool RecordingSession::tracker_counter(const sb::TelemetryFrame& f) {
  // A counter that falls for a frame or two and comes back is a glitch of the game's own
  // (iRacing publishes a record with lap 0 at lap distance 0 mid-lap): those frames end no lap
  // and are no samples. One that stays down is a reset.
  if (tracker_.started && f.lap < tracker_.src_counter &&
      tracker_.counter_glitch_frames < kCounterGlitchFrames) {
    ++tracker_.counter_glitch_frames;
    return false;
  }
  if (tracker_.counter_glitch_frames > 0 && f.lap >= tracker_.src_counter) {
    recorder_log::logger()->debug("Lap counter fell for {} frame(s) and came back; ignored",
                                  tracker_.counter_glitch_frames);
  }
  tracker_.counter_glitch_frames = 0;
  tracker_.lap = f.lap;
  if (tracker_.started && tracker_.lap < tracker_.src_counter) {
    const std::string text = fmt::format(
        "Lap counter regressed ({} -> {}), active_lap={}. Assuming session reset or teleport. "
        "Resetting sim lap tracker.",
        tracker_.src_counter, tracker_.lap, tracker_.active_lap);
    recorder_log::logger()->info("{}", text);
    debug_event(text);
    tracker_.src_counter = std::max(tracker_.lap, 0);
  }
  return true;
}

void RecordingSession::lap_start_snapshot(const sb::TelemetryFrame& f, bool first) {
  LapSnapshot& s = tracker_.snap;
  const auto first_lap = s.first_lap;
  s = LapSnapshot{};
  s.first_lap = first_lap;
  if (frame_reports_fuel(f)) {
    s.fuel_at_start_liters = double(f.fuelLiters);
    s.fuel_at_start_dl = fuel_decilitres(f.fuelLiters);
  }
  s.incidents_at_start = f.incidents;
  s.lap_invalid = track_lap_invalid_ && f.lapInvalid;
  tracker_.was_off_track = false;
  if (first && iteration_extras_) {
    if (auto* ac = std::get_if<sb::ACExtras>(&iteration_extras_->payload)) {
      s.cutting = ac->penaltyCutting;
      if (ac->numberOfTyresOut > 2) {
        s.off_track = true;
        s.off_track_events.push_back(f.trackPct);
        tracker_.was_off_track = true;
      }
    }
  }
  s.pitted = f.inPits || f.onPitRoad || f.pitLimiter;
  s.start_track_pct = f.trackPct;
  s.started_mid_lap = f.trackPct >= 0.05f && f.trackPct < 0.95f;
}

asio::awaitable<void> RecordingSession::tracker_update(const sb::TelemetryFrame& f) {
  SimLapTracker& t = tracker_;
  ++frames_seen_;
  if (!t.started) {
    t.src_counter = std::max(t.lap, 0);
    t.active_lap = t.lap <= 0                                                  ? 1
                   : counter_is_lap_being_driven(sim_, completed_lap_counter_) ? t.lap
                                                                               : t.lap + 1;
    t.prev_last_lap_time = positive(f.lastLapTime);
    t.time_before_recording_due = !completed_lap_counter_ && t.lap > 1 && !t.prev_last_lap_time;
    lap_start_snapshot(f, true);
    t.snap.first_lap = t.active_lap;
    t.started = true;
    co_await update_status([this](RecorderStatus& s) { s.currentLap = tracker_.active_lap; });
    co_return;
  }
  if (track_lap_invalid_) t.snap.lap_invalid = t.snap.lap_invalid || f.lapInvalid;
  if (iteration_extras_) {
    if (auto* ac = std::get_if<sb::ACExtras>(&iteration_extras_->payload)) {
      if (ac->penaltyCutting) t.snap.cutting = true;
      if (ac->numberOfTyresOut > 2) {
        t.snap.off_track = true;
        if (!t.was_off_track) t.snap.off_track_events.push_back(f.trackPct);
      }
      t.was_off_track = ac->numberOfTyresOut >= 3;
    }
  }
  t.snap.pitted = t.snap.pitted || f.inPits || f.onPitRoad || f.pitLimiter;
}

void RecordingSession::tracker_boundary(const sb::TelemetryFrame& f) {
  SimLapTracker& t = tracker_;
  const auto x = positive(f.lastLapTime);
  bool is_new = false;
  t.boundary_lap_time = x;
  if (x) {
    is_new = t.prev_last_lap_time ? differ(*t.prev_last_lap_time, *x) : samples_recorded_ > 0;
  }
  t.counter_advanced = t.lap > t.src_counter;
  if (t.counter_advanced) {
    t.time_before_recording_due = false;
  } else if (t.time_before_recording_due && is_new) {
    t.time_before_recording_due = false;
    t.prev_last_lap_time = x;
    is_new = false;
  }
  t.last_lap_time_new = is_new;
  t.lap_boundary = t.counter_advanced || (!completed_lap_counter_ && is_new);
}

asio::awaitable<std::optional<std::int32_t>> RecordingSession::scoring_count(
    AdapterAccess& access, const sb::TelemetryFrame& f) {
  auto session = co_await access.adapter->get_session();
  if (!session) co_return std::nullopt;
  const std::int32_t count = session->lapsCompleted;
  // The scoring never runs ahead of the telemetry's counter; it lags by one more lap only from a
  // line until it shows that lap.
  const std::int64_t lag = std::int64_t{f.lap} - count;
  if (lag >= INT32_MIN && lag <= INT32_MAX &&
      (!tracker_.scoring_count_lag || lag < *tracker_.scoring_count_lag)) {
    tracker_.scoring_count_lag = static_cast<std::int32_t>(lag);
  }
  co_return count;
}

asio::awaitable<void> RecordingSession::tracker_laps(AdapterAccess& access,
                                                     const sb::TelemetryFrame& f) {
  SimLapTracker& t = tracker_;
  if (defer_for_scoring_ && !t.scoring_count_asked) {
    // Mostly taken mid-lap, where the scoring has caught up with the counter.
    t.scoring_count_asked = true;
    const auto counted = co_await scoring_count(access, f);
    take_up_waiting_lap(f, counted);
  }
  if (t.pending) {
    const auto& captured = t.pending->captured_last_lap_time;
    const auto& now_time = f.lastLapTime;
    bool changed = false;
    if (captured && now_time) {
      changed = differ(*captured, *now_time);
    } else if (!captured && now_time) {
      changed = *now_time > 0;
    } else if (captured && !now_time) {
      changed = true;
    }
    const std::uint64_t waited = samples_recorded_ >= t.pending->samples_at_deferral
                                     ? samples_recorded_ - t.pending->samples_at_deferral
                                     : 0;
    if (t.lap > t.src_counter || changed || waited > 120 || t.pending->time_shown_at_end) {
      co_await finalise_deferred(access, f);
      // A game whose counter is the lap being driven shows the finished lap's time a few frames
      // after the line (iRacing): that time belonged to the lap just finalised and starts none.
      if (!defer_for_scoring_ && !t.counter_advanced) t.lap_boundary = false;
    }
  }
  if (t.lap_boundary) {
    // The counter moved while the last lap time still shows the lap before: the lap waits for
    // its own time, as a scored lap does, instead of taking its predecessor's.
    const bool time_to_come = !completed_lap_counter_ && t.counter_advanced &&
                              !t.last_lap_time_new && !time_comes_with_counter(sim_);
    if (defer_for_scoring_ || time_to_come) {
      co_await deferred_boundary(f);
    } else {
      co_await finalise_immediate(access, f);
    }
  }
  t.seen_last_lap_time = true;
  t.previous_last_lap_time = positive(f.lastLapTime);
}

void RecordingSession::storage_failed(const std::string& text) {
  auto log = recorder_log::logger();
  if (storage_failing_) {
    log->debug("{}", text);
    return;
  }
  storage_failing_ = true;
  log->error("{}", text);
  log->error(
      "Storage is refusing writes; the laps stay in memory and are written again every "
      "10 s");
}

bool RecordingSession::store_lap_row(UnwrittenRow pending, const std::string& failure_text) {
  const std::string id = pending.row.id;
  if (auto written = store_->upsert_lap(pending.row); !written) {
    storage_failed(fmt::format("{}{}", failure_text, written.error().text()));
    std::erase_if(unwritten_rows_, [&](const UnwrittenRow& u) {
      if (u.row.id != id) return false;
      pending.announce = pending.announce || u.announce;
      pending.already_counted = pending.already_counted || u.already_counted;
      return true;
    });
    unwritten_rows_.push_back(std::move(pending));
    return false;
  }
  // A newer row of the same lap supersedes one still waiting.
  std::erase_if(unwritten_rows_, [&](const UnwrittenRow& u) { return u.row.id == id; });
  return true;
}

asio::awaitable<void> RecordingSession::retry_unwritten() {
  if (unwritten_files_.empty() && unwritten_rows_.empty()) co_return;
  auto log = recorder_log::logger();
  std::size_t written = 0;
  for (auto it = unwritten_files_.begin(); it != unwritten_files_.end();) {
    auto file = store_->flush_lap_file(session_id_, *it);
    if (!file) {
      log->debug("Failed to flush lap {} telemetry: {}", *it, file.error().text());
      ++it;
      continue;
    }
    if (*file) {
      log->info("Lap {} telemetry saved: {} samples, {:.0f} KB", *it, (*file)->sampleCount,
                double((*file)->fileSize) / 1024.0);
    }
    ++written;
    it = unwritten_files_.erase(it);
  }
  auto rows = std::move(unwritten_rows_);
  unwritten_rows_.clear();
  for (auto& u : rows) {
    if (auto r = store_->upsert_lap(u.row); !r) {
      log->debug("Failed to record lap time: {}", r.error().text());
      unwritten_rows_.push_back(std::move(u));
      continue;
    }
    ++written;
    if (u.announce && u.row.sessionId == session_id_) {
      co_await after_lap_row(u.row.lapNumber, u.count_in_status, u.already_counted);
    }
  }
  if (written > 0 && unwritten_files_.empty() && unwritten_rows_.empty()) {
    storage_failing_ = false;
    log->info("Storage accepts writes again; every lap kept in memory is stored");
  }
}

void RecordingSession::flush_lap(std::int32_t lap) {
  auto log = recorder_log::logger();
  auto file = store_->flush_lap_file(session_id_, lap);
  if (!file) {
    storage_failed(fmt::format("Failed to flush lap {} telemetry: {}", lap, file.error().text()));
    if (std::find(unwritten_files_.begin(), unwritten_files_.end(), lap) ==
        unwritten_files_.end()) {
      unwritten_files_.push_back(lap);
    }
  } else if (!*file) {
    log->warn("Lap {} had no telemetry data", lap);
  } else {
    log->info("Lap {} telemetry saved: {} samples, {:.0f} KB", lap, (*file)->sampleCount,
              double((*file)->fileSize) / 1024.0);
  }
}

LapRowContext RecordingSession::row_context(const std::optional<std::string>& compound,
                                            const DetectedSetup* setup) const {
  LapRowContext ctx;
  ctx.session_id = session_id_;
  ctx.driver_name = player_.name;
  ctx.tire_compound = compound;
  ctx.player_position = player_position_;
  ctx.setup = setup;
  ctx.completed_at = support::time::format_rfc3339(wall_now());
  return ctx;
}

asio::awaitable<void> RecordingSession::after_lap_row(std::int32_t lap_number, bool count_in_status,
                                                      bool already_counted) {
  ++laps_stored_;
  if (!already_counted) {
    co_await update_status([&](RecorderStatus& s) {
      s.lapsRecorded += 1;
      if (count_in_status) s.currentLap = lap_number + 1;
    });
  }
  emit("lap-completed", Value(std::int64_t{lap_number}));
  if (auto_upload_ && ctx_.sync) {
    // The job is built in its own statement: g++ 12 destroys temporaries of a co_await
    // expression twice.
    auto task = ctx_.sync->enqueue(UploadLap{session_id_, lap_number});
    co_await std::move(task);
  }
}

asio::awaitable<void> RecordingSession::finalise_immediate(AdapterAccess& access,
                                                           const sb::TelemetryFrame& f) {
  auto log = recorder_log::logger();
  SimLapTracker& t = tracker_;
  t.completed_lap = t.active_lap;
  const std::int32_t lap_number = t.completed_lap;
  // 2. Sector times.
  LapSectors sectors;
  std::optional<sb::SimExtras> read_extras;
  if (ac_sectors_) {
    const sb::ACExtras* ac =
        iteration_extras_ ? std::get_if<sb::ACExtras>(&iteration_extras_->payload) : nullptr;
    sectors = assemble_ac_sectors(*ac_sectors_, ac, t.boundary_lap_time);
  } else {
    auto extras = co_await access.adapter->get_extras();
    if (extras) read_extras = std::move(*extras);
    sectors = sectors_from_extras(read_extras ? &*read_extras : nullptr);
  }
  // 3. A pit visit may have changed the setup.
  if (t.snap.pitted) {
    bool detected = false;
    std::optional<DetectedSetup> found;
    if (sim_ == sb::Simulator::AssettoCorsa) {
      detected = true;
      found = detect_setup_file(sim_, ctx_.find_ac_setup, player_.car.name, player_.car.id,
                                session_.track.id, session_.track.config, started_wall_);
      if (!found && iteration_extras_) found = setup_from_extras(*iteration_extras_, started_wall_);
    } else if (read_extras) {
      detected = true;
      found = setup_from_extras(*read_extras, started_wall_);
    }
    if (detected) {
      setup_ = std::move(found);
      if (setup_) log->info("Setup re-detected after pit: '{}'", setup_->name);
    }
  }
  // 4./5. Derived values and the lap file.
  const LapEnd end{f.fuelLiters, f.incidents};
  const std::int32_t delta = lap_incident_delta(t.snap, end);
  const bool valid = lap_is_valid(t.snap, delta, t.boundary_lap_time);
  const bool out_lap = lap_is_out_lap(t.snap, lap_number, t.boundary_lap_time);
  flush_lap(lap_number);
  // 6. The row; only a written row is announced.
  auto row = completed_lap_row(lap_number, t.boundary_lap_time, t.snap, end, sectors,
                               ac_sectors_.has_value(),
                               row_context(tire_compound_, setup_ ? &*setup_ : nullptr));
  if (joined_after_crash(t.snap, lap_number)) mark_incomplete(row);
  if (!store_lap_row(UnwrittenRow{row, true, true, false}, "Failed to record lap time: ")) {
    co_await update_status([&](RecorderStatus& s) { s.currentLap = lap_number + 1; });
  } else {
    const std::string text = fmt::format(
        "Lap {} recorded (time={}, valid={}, outlap={}, cutting_penalty={}, off_track={}, "
        "incidents={}, src_counter={}->{}, active_lap={}->{})",
        lap_number, debug_optional_seconds(t.boundary_lap_time), valid, out_lap, t.snap.cutting,
        t.snap.off_track, delta, t.src_counter, t.lap, t.active_lap, lap_number + 1);
    log->info("{}", text);
    debug_event(text);
    co_await after_lap_row(lap_number, true);
  }
  // 12. The next lap.
  t.active_lap = lap_number + 1;
  t.src_counter = t.lap;
  t.prev_last_lap_time = t.boundary_lap_time;
  lap_start_snapshot(f, false);
}

asio::awaitable<void> RecordingSession::deferred_boundary(const sb::TelemetryFrame& f) {
  SimLapTracker& t = tracker_;
  const std::int32_t lap_number = t.active_lap;
  PendingLap p;
  // The lap's row, as the session end would write it now, goes before its file; its time replaces
  // it when the scoring shows it. A recorder that stops in between leaves the lap stored.
  {
    const auto row = forced_lap_row(lap_number, t.snap, LapEnd{f.fuelLiters, f.incidents},
                                    row_context(tire_compound_, setup_ ? &*setup_ : nullptr));
    p.stored_at_line = store_lap_row(UnwrittenRow{row}, "Failed to record lap time: ");
  }
  flush_lap(lap_number);
  p.captured_last_lap_time = f.lastLapTime;
  if (const auto shown = positive(f.lastLapTime); shown && t.seen_last_lap_time) {
    p.time_shown_at_end = !t.previous_last_lap_time || differ(*shown, *t.previous_last_lap_time);
  }
  p.samples_at_deferral = samples_recorded_;
  p.frames_at_deferral = frames_seen_;
  p.counter_at_end = t.lap;
  p.lap_number = lap_number;
  p.snapshot = std::move(t.snap);
  p.end = LapEnd{f.fuelLiters, f.incidents};
  p.tire_compound = tire_compound_;
  p.setup = setup_;
  p.position = player_position_;
  p.incomplete = joined_after_crash(p.snapshot, lap_number);
  t.snap = LapSnapshot{};
  t.snap.first_lap = p.snapshot.first_lap;
  t.pending = std::move(p);
  t.active_lap = lap_number + 1;
  t.src_counter = t.lap;
  lap_start_snapshot(f, false);
  // The lap is counted once its row is written; the status shows the next lap at once.
  const std::int32_t next = lap_number + 1;
  const bool counted = t.pending->stored_at_line;
  co_await update_status([next, counted](RecorderStatus& s) {
    s.currentLap = next;
    if (counted) s.lapsRecorded += 1;
  });
  recorder_log::logger()->info("Lap {} pending deferred finalization", lap_number);
  debug_event(fmt::format("Lap {} detected, deferring for scoring", lap_number));
}

asio::awaitable<void> RecordingSession::finalise_deferred(AdapterAccess& access,
                                                          const sb::TelemetryFrame& f) {
  auto log = recorder_log::logger();
  PendingLap p = std::move(*tracker_.pending);
  tracker_.pending.reset();
  // A time that did not move from the one seen when the lap ended, or from the one shown when it
  // began, belongs to the lap before; unless the lap's own time already showed as it ended.
  std::optional<double> scoring =
      p.time_shown_at_end ? positive(p.captured_last_lap_time) : positive(f.lastLapTime);
  const auto& captured = p.captured_last_lap_time;
  const auto& before = tracker_.prev_last_lap_time;
  const bool same_as_captured = scoring && captured && !differ(*scoring, *captured);
  const bool same_as_before = scoring && before && !differ(*scoring, *before);
  if ((same_as_captured && !p.time_shown_at_end) || same_as_before) {
    // The value alone cannot tell a lap driven in the same time as the one before from a time
    // still to come: the scoring's count of completed laps can, once it counts this lap.
    std::optional<std::int32_t> counted;
    if (defer_for_scoring_) counted = co_await scoring_count(access, f);
    const auto& lag = tracker_.scoring_count_lag;
    const bool own_time =
        counted && lag && std::int64_t{*counted} >= std::int64_t{p.counter_at_end} - *lag;
    if (!own_time) scoring.reset();
  }
  LapSectors sectors;
  auto extras = co_await access.adapter->get_extras();
  if (extras) {
    if (p.snapshot.pitted) {
      setup_ = setup_from_extras(*extras, started_wall_);
      if (setup_) log->info("Setup re-detected after pit: '{}'", setup_->name);
    }
    sectors = sectors_from_extras(&*extras);
  }
  const std::int32_t delta = lap_incident_delta(p.snapshot, p.end);
  const bool valid = lap_is_valid(p.snapshot, delta, scoring);
  const bool out_lap = lap_is_out_lap(p.snapshot, p.lap_number, scoring);
  // The game frames the lap waited for its time, whatever share of them became samples.
  const std::uint64_t waited =
      frames_seen_ >= p.frames_at_deferral ? frames_seen_ - p.frames_at_deferral : 0;
  auto row_ctx = row_context(p.tire_compound, p.setup ? &*p.setup : nullptr);
  row_ctx.player_position = p.position;
  const bool own_session = p.session_id.empty();
  if (!own_session) row_ctx.session_id = p.session_id;
  auto row = deferred_lap_row(p.lap_number, scoring, p.snapshot, p.end, sectors, waited, row_ctx);
  if (p.incomplete ||
      (p.check_coverage && !lap_file_covers(row_ctx.session_id, p.lap_number, scoring))) {
    mark_incomplete(row);
  }
  // Without a time of its own the lap leaves the shown one as the reference, so that a game
  // counting the lap being driven does not take that old time for a new lap.
  tracker_.prev_last_lap_time = scoring || defer_for_scoring_ ? scoring : positive(f.lastLapTime);
  if (!store_lap_row(UnwrittenRow{row, own_session, false, p.stored_at_line},
                     "Failed to record lap time: ")) {
    co_return;
  }
  const std::string text = fmt::format(
      "Lap {} recorded [deferred +{}f] (time={}, valid={}, outlap={}, cutting={}, off_track={}, "
      "incidents={})",
      p.lap_number, waited, debug_optional_seconds(scoring), valid, out_lap, p.snapshot.cutting,
      p.snapshot.off_track, delta);
  log->info("{}", text);
  debug_event(text);
  // A lap of an earlier recording belongs to that session: this one neither counts nor announces
  // it.
  if (own_session) co_await after_lap_row(p.lap_number, false, p.stored_at_line);
}

void RecordingSession::take_up_waiting_lap(const sb::TelemetryFrame& f,
                                           std::optional<std::int32_t> counted) {
  SimLapTracker& t = tracker_;
  const std::int32_t lap_number = t.active_lap - 1;
  if (!previous_drive_id_ || t.pending || lap_number < 1 || t.lap != lap_number) return;
  auto laps = store_->get_laps(*previous_drive_id_);
  if (!laps) return;
  const auto numbered = [&](std::int32_t n) {
    return std::find_if(laps->begin(), laps->end(),
                        [&](const auto& l) { return l.lapNumber == n; });
  };
  const auto it = numbered(lap_number);
  const bool forced = it != laps->end() && !it->lapTime && it->metadata &&
                      it->metadata->find("\"forcedAtSessionEnd\":true") != std::string::npos;
  // A recording of this session died before the game's scoring counted this lap: its line
  // passed while none ran (the lap then has no row, or the untimed one its recovered samples
  // got), or inside the wait for its time before its row. The game still shows the lap's time.
  const bool continued = resumed_after_crash_ && *previous_drive_id_ == session_id_;
  const bool recovered =
      continued && it != laps->end() && !it->lapTime && activity_store::is_incomplete(*it);
  const bool unstored = continued && it == laps->end() && numbered(lap_number - 1) != laps->end();
  if (!forced && !recovered && !unstored) return;
  PendingLap p;
  if (*previous_drive_id_ != session_id_) p.session_id = *previous_drive_id_;
  // A lap this recording did not store is counted and announced once its row is written.
  p.stored_at_line = forced;
  p.check_coverage = continued;
  p.incomplete = recovered || unstored;
  // Where the deferral starts from; when the scoring already counts the lap, the time shown now
  // is its own.
  p.captured_last_lap_time = f.lastLapTime;
  const auto shown = positive(f.lastLapTime);
  p.time_shown_at_end = counted && *counted >= t.lap && shown.has_value();
  // A fresh recording does not yet know how far the counter runs ahead of the scoring, but a
  // shown time other than the stored one of the lap before can only be this lap's: it is taken
  // at once, so that another early end cannot catch the lap still waiting.
  if (const auto before = numbered(lap_number - 1); !forced && shown && before != laps->end() &&
                                                    before->lapTime &&
                                                    differ(*shown, *before->lapTime)) {
    p.time_shown_at_end = true;
  }
  p.samples_at_deferral = samples_recorded_;
  p.frames_at_deferral = frames_seen_;
  p.counter_at_end = t.lap;
  p.lap_number = lap_number;
  if (!forced) {
    recorder_log::logger()->info(
        "Lap {} of session {} ended while no recording ran; it waits for "
        "its scoring time",
        lap_number, session_id_);
    p.tire_compound = tire_compound_;
    p.setup = setup_;
    p.position = player_position_;
    t.pending = std::move(p);
    return;
  }
  const activity_store::LapTime& row = *it;
  // What the forced row kept of the lap; it began at the line.
  if (row.fuelAtStart) {
    p.snapshot.fuel_at_start_dl = fuel_decilitres(*row.fuelAtStart);
    p.snapshot.fuel_at_start_liters = *row.fuelAtStart;
  }
  p.snapshot.pitted = row.pitted;
  p.end.incidents = row.incidentCount;
  if (row.fuelAtStart) {
    double used = 0;
    if (auto meta = support::json::parse(*row.metadata)) {
      if (const auto* v = meta->find("fuelUsed"); v && v->as_f64()) used = *v->as_f64();
    }
    p.end.fuel_liters = static_cast<float>(*row.fuelAtStart - used);
  }
  p.tire_compound = row.tireCompound;
  p.setup = setup_;
  p.position = row.position.value_or(0);
  recorder_log::logger()->info("Lap {} of session {} waits for its scoring time again", lap_number,
                               p.session_id.empty() ? session_id_ : p.session_id);
  t.pending = std::move(p);
}

bool RecordingSession::joined_after_crash(const LapSnapshot& lap, std::int32_t lap_number) const {
  return resumed_after_crash_ && lap.first_lap && *lap.first_lap == lap_number &&
         lap.start_track_pct >= 0.05f;
}

bool RecordingSession::lap_file_covers(const std::string& session_id, std::int32_t lap_number,
                                       std::optional<double> lap_time) {
  if (!lap_time) return false;
  auto files = store_->list_telemetry_files(session_id);
  if (!files) return false;
  const auto it = std::find_if(files->begin(), files->end(),
                               [&](const auto& f) { return f.lap == lap_number; });
  return it != files->end() && double(it->sampleCount) >= (*lap_time - 0.4) * 60.0;
}

}  // namespace pacefold::detail
