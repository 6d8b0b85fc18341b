// The sample loop: frame intake, the 5-second checks, replay detection, sample building, side
// channels and checkpoints.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "pacefold/recorder/conversions.hpp"
#include "pacefold/recorder/side_channels.hpp"
#include "recorder_log.hpp"
#include "recording_session.hpp"

namespace pacefold::detail {

namespace sb = sim_bridge;
using namespace std::chrono_literals;

namespace {
// How far a game clock may step back (a replayed or re-sent frame) before it is another session.
constexpr double kClockRunBack = 3.0;
template <class D>
std::int64_t whole_seconds(D d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}
bool replay_flag(const sb::SimExtras& extras) {
  if (auto* ir = std::get_if<sb::IRacingExtras>(&extras.payload)) {
    return ir->replayPlaying.value_or(false);
  }
  if (auto* ac = std::get_if<sb::ACExtras>(&extras.payload)) return ac->isReplay;
  if (auto* rf = std::get_if<sb::RF2Extras>(&extras.payload)) return rf->isReplay;
  return false;
}
}  // namespace

void RecordingSession::end_condition(const std::string& text) {
  recorder_log::logger()->info("{}", text);
  debug_event(text);
}

std::string RecordingSession::stream_name() const {
  return sim_ == sb::Simulator::LeMansUltimate ? std::string("LMU") : sim_display_;
}

asio::awaitable<void> RecordingSession::wait_stream_frame() {
  stream_frame_.reset();
  stream_pace_.reset();
  auto log = recorder_log::logger();
  auto deadline = std::chrono::steady_clock::now() + 500ms;
  while (frame_receiver_) {
    auto item = frame_receiver_->try_recv();
    if (item) {
      stream_frame_ = std::move(item->frame);
      stream_pace_ = item->pace_time;
      tracker_.snap.frames_missed += item->frames_missed;
      co_return;
    }
    using Kind = support::RecvError::Kind;
    if (item.error().kind == Kind::Lagged) {
      log->warn(
          "{} recorder stream lagged by {} frame(s); continuing from the oldest retained frame",
          stream_name(), item.error().missed);
      tracker_.snap.frames_missed += item.error().missed;
      deadline = std::chrono::steady_clock::now() + 500ms;
      continue;
    }
    if (item.error().kind == Kind::Closed) {
      log->warn("{} recorder stream closed; falling back to the latest snapshot", stream_name());
      frame_receiver_.reset();
      co_return;
    }
    const auto at = std::chrono::steady_clock::now();
    if (stopping() || at >= deadline) co_return;
    // The sender's waker ends this as soon as a frame is sent or the stream closes; while frames
    // flow it does so at most once per batch, so that the frames of a game's hundreds a second
    // are taken in one go. The lap tracker still sees every frame, in order.
    co_await waits_->wait_signal(deadline);
  }
}

asio::awaitable<void> RecordingSession::store_sample(
    const activity_store::TelemetrySample& sample) {
  if (auto pushed = store_->push_sample(session_id_, sample); !pushed) {
    recorder_log::logger()->error("Failed to push telemetry sample: {}", pushed.error().text());
  }
  ++samples_recorded_;
  if (samples_recorded_ % 60 == 0) {
    co_await update_status([this](RecorderStatus& s) {
      s.samplesBuffered = samples_recorded_;
      s.currentLap = tracker_.active_lap;
    });
  }
}

asio::awaitable<void> RecordingSession::sample_loop() {
  auto log = recorder_log::logger();
  const Instant start = now();
  tracker_ = SimLapTracker{};
  laps_stored_ = 0;
  tire_compound_.reset();
  avg_tire_temp_ = 0;
  last_energy_ = LastEnergy{};
  any_energy_ = false;
  if (sim_ == sb::Simulator::AssettoCorsa) ac_sectors_.emplace();
  process_check_at_ = start;
  side_read_at_ = start - 2s;
  checkpoint_at_ = start;
  // Subscription to the adapter's frame broadcast: each game frame once, as the game made it.
  {
    auto provider = co_await bridge_->provider.read();
    if (auto active = provider->active_adapter()) {
      auto adapter = co_await active->write();
      auto rx = co_await adapter->subscribe_telemetry();
      if (rx) {
        frame_receiver_.emplace(std::move(*rx));
        frame_receiver_->set_waker(
            ctx_.frame_batch.count() > 0 ? waits_->paced_waker(ctx_.frame_batch) : waits_->waker());
      } else {
        log->warn("{} event stream unavailable; falling back to snapshot polling: {}",
                  stream_name(), rx.error().display());
      }
    }
  }
  // Replay settings.
  is_replay_ = false;
  extras_check_at_ = now() - 1s;
  record_replays_ = ctx_.preferences && ctx_.preferences->load().recordReplays;
  co_await update_status([this](RecorderStatus& s) { s.recordReplays = record_replays_; });
  defer_for_scoring_ = sim_ == sb::Simulator::LeMansUltimate || sim_ == sb::Simulator::RFactor2;
  tracker_.pending.reset();
  player_position_ = 0;

  for (;;) {
    iteration_extras_.reset();
    // Frame wait, without any lock.
    if (frame_receiver_) {
      co_await wait_stream_frame();
    } else {
      stream_frame_.reset();
    }
    if (stopping()) {
      end_condition("Pacefold is shutting down, ending recording");
      co_return;
    }
    // The provider's and the active adapter's read locks for the whole iteration.
    auto locked = co_await lock_active();
    if (!locked) co_return;
    AdapterAccess& access = *locked;
    // Connection.
    if (!access.adapter->is_connected()) {
      end_condition("Sim disconnected, ending recording");
      co_return;
    }
    // The 5-second block.
    if (whole_seconds(now() - process_check_at_) >= 5) {
      if (!co_await five_second_block(access)) co_return;
    }
    // Frame intake.
    sb::TelemetryFrame frame;
    const bool from_stream = stream_frame_.has_value();
    const std::optional<double> pace = stream_pace_;
    if (stream_frame_) {
      frame = std::move(*stream_frame_);
      stream_frame_.reset();
    } else {
      auto snapshot = co_await access.adapter->get_telemetry();
      if (!snapshot) {
        log->warn("Telemetry read error: {}", snapshot.error().display());
        locked = std::unexpected(std::string());
        co_await sleep(100ms);
        continue;
      }
      frame = std::move(*snapshot);
    }
    // A game clock that runs back by more than a few seconds is another game session (a game
    // relaunched on the same objects): this one ends, its lap unfinished.
    if (from_stream) {
      const double clock = pace.value_or(frame.sessionTime);
      if (std::isfinite(clock)) {
        if (last_game_clock_ && clock < *last_game_clock_ - kClockRunBack) {
          // A change the checks can name (another session type or track) ends with its text.
          if (!co_await five_second_block(access)) co_return;
          end_condition(fmt::format(
              "Game clock ran back ({:.1f} s -> {:.1f} s): a new game session. Ending recording.",
              *last_game_clock_, clock));
          co_return;
        }
        last_game_clock_ = clock;
      }
    }
    // Lap counter regression; a glitch's frames go no further.
    if (!tracker_counter(frame)) {
      locked = std::unexpected(std::string());
      if (!frame_receiver_) co_await sleep(16ms);
      continue;
    }
    // Meaningful driving.
    if (frame_is_meaningful_driving(frame)) meaningful_driving_ = true;
    // Assetto Corsa: extras on every frame feed the sector table.
    if (ac_sectors_) {
      auto extras = co_await access.adapter->get_extras();
      if (extras) {
        iteration_extras_ = std::move(*extras);
        if (auto* ac = std::get_if<sb::ACExtras>(&iteration_extras_->payload)) {
          ac_sectors_->update_from_extras(ac->currentSector, ac->lastSectorTime, ac->splitTime,
                                          ac->sectorCount);
        }
      } else {
        log->debug("Extras read error: {}", extras.error().display());
      }
    }
    // Replay check.
    if (now() - extras_check_at_ >= 500ms) co_await replay_check(access);
    // Replay filter.
    if (is_replay_ && !record_replays_) {
      locked = std::unexpected(std::string());
      co_await sleep(100ms);
      continue;
    }
    // Tracker update and boundary flag.
    co_await tracker_update(frame);
    tracker_boundary(frame);
    // Heartbeat, once per multiple of 600 (in stream mode the count stays on one for several
    // frames).
    if (samples_recorded_ != 0 && samples_recorded_ % 600 == 0 &&
        heartbeat_at_ != samples_recorded_) {
      heartbeat_at_ = samples_recorded_;
      const std::string text = fmt::format(
          "[heartbeat] lap={}, src_counter={}, active_lap={}, last_time={}, lap_invalid={}, "
          "frame.lap_invalid={}, cutting={}, off_track={}, speed={:.0f}, samples={}",
          tracker_.lap, tracker_.src_counter, tracker_.active_lap,
          debug_optional_seconds(frame.lastLapTime), tracker_.snap.lap_invalid, frame.lapInvalid,
          tracker_.snap.cutting, tracker_.snap.off_track, double(frame.speedKph),
          samples_recorded_);
      log->debug("{}", text);
      debug_event(text);
    }
    // Pending lap and lap detection.
    co_await tracker_laps(access, frame);
    // The sample; it is counted (and every 60th published) only once stored. A stream can run
    // far faster than the 60 Hz of the lap files: every frame goes through the lap tracker, but
    // only one per 1/60 s of game time becomes a sample, and never two of one moment. The
    // snapshot read while a stream is silent shows a frame already stored (or none new).
    const bool keep =
        from_stream ? pacing_.keep(pace.value_or(frame.sessionTime)) : !frame_receiver_;
    if (keep) {
      co_await store_sample(build_telemetry_sample(frame, tracker_.active_lap, avg_tire_temp_));
    }
    // Side channels and checkpoint.
    if (now() - side_read_at_ >= 1s) co_await side_channels(access, frame);
    if (whole_seconds(now() - checkpoint_at_) > 9) {
      checkpoint();
      co_await retry_unwritten();
    }
    // Release, then pace.
    locked = std::unexpected(std::string());
    if (!frame_receiver_) co_await sleep(16ms);
  }
}

asio::awaitable<void> RecordingSession::release_vanished_game() {
  // The adapter's own monitor lets go only after ten quiet seconds, longer than the pause between
  // sessions: until then the next session would reconnect to the dead game's objects.
  auto provider = co_await bridge_->provider.read();
  auto active = provider->active_adapter();
  if (!active) co_return;
  auto adapter = co_await active->write();
  if (adapter->simulator() != sim_ || !adapter->is_connected()) co_return;
  if (auto released = co_await adapter->disconnect(); !released) {
    recorder_log::logger()->warn("Could not disconnect from {}: {}", sim_display_,
                                 released.error().display());
  }
}

asio::awaitable<bool> RecordingSession::five_second_block(AdapterAccess& access) {
  auto log = recorder_log::logger();
  process_check_at_ = now();
  auto detection = sb::detect_running_sims(access.provider->detection());
  auto detected = co_await std::move(detection);
  // A process list that cannot be read says nothing about the game: only "not running" ends.
  if (detected) {
    bool running = false;
    for (const auto& d : *detected) running |= d.simulator == sim_;
    if (!running) {
      end_condition(fmt::format("{} process no longer running. Ending recording.", sim_display_));
      game_vanished_ = true;
      co_return false;
    }
  }
  auto session = co_await access.adapter->get_session();
  if (session) {
    apply_track_defaults(*session, sim_);
    const std::string new_type(session_type_word(session->sessionType));
    const bool type_changed = new_type != session_type_word_ && new_type != "unknown";
    const bool track_changed =
        !is_blank(session->track.name) && session->track.name != session_.track.name;
    if (type_changed || track_changed) {
      end_condition(fmt::format(
          "Session changed (type: {} \u2192 {}, track: {} \u2192 {}). Ending recording to start "
          "new session.",
          session_type_word_, new_type, session_.track.name, session->track.name));
      co_return false;
    }
    auto frame = co_await access.adapter->get_telemetry();
    const bool active = session->isActive || (frame && frame_shows_driving(*frame));
    if (!active && !inactive_since_) {
      inactive_since_ = now();
      log->debug("Session became inactive, starting inactivity timer");
    } else if (!active) {
      if (whole_seconds(now() - *inactive_since_) > 119) {
        end_condition("Session inactive for 120s (2 minutes), ending recording");
        co_return false;
      }
    } else if (inactive_since_) {
      log->debug("Session became active again, resetting inactivity timer");
      inactive_since_.reset();
    }
  }
  auto player = co_await access.adapter->get_player();
  if (!player) co_return true;
  const std::string new_name = trimmed(player->car.name);
  std::optional<std::string> new_id;
  if (player->car.id && !trimmed(*player->car.id).empty()) new_id = trimmed(*player->car.id);
  if (player_.car.id && !trimmed(*player_.car.id).empty() && new_id &&
      trimmed(*player_.car.id) != *new_id) {
    end_condition(fmt::format("Car changed ({} -> {}), ending recording", *player_.car.id,
                              player->car.id.value_or("")));
    co_return false;
  }
  if (!new_name.empty() && new_name != car_name_) {
    log->info("Refined car display name for session {}: '{}' -> '{}'", session_id_, car_name_,
              new_name);
    car_name_ = new_name;
    auto row = store_->get_session(session_id_);
    if (row && *row) {
      auto updated = **row;
      updated.carName = new_name;
      if (auto r = store_->upsert_session(updated); !r) {
        log->warn("Failed to persist refined car name for session {}: {}", session_id_,
                  r.error().text());
      }
    }
    co_await update_status([this](RecorderStatus& s) { s.carName = car_name_; });
  }
  co_return true;
}

asio::awaitable<void> RecordingSession::replay_check(AdapterAccess& access) {
  extras_check_at_ = now();
  if (!iteration_extras_) {
    auto extras = co_await access.adapter->get_extras();
    if (extras) iteration_extras_ = std::move(*extras);
  }
  const bool flag = iteration_extras_ && replay_flag(*iteration_extras_);
  if (flag == is_replay_) co_return;
  is_replay_ = flag;
  const std::string text = flag ? "Replay detected" : "Replay ended, resuming live session";
  recorder_log::logger()->info("{}", text);
  debug_event(text);
  co_await update_status([this](RecorderStatus& s) { s.isReplay = is_replay_; });
}

asio::awaitable<void> RecordingSession::side_channels(AdapterAccess& access,
                                                      const sb::TelemetryFrame& frame) {
  auto log = recorder_log::logger();
  auto extended = co_await access.adapter->get_extended_telemetry();
  if (!extended) {
    log->debug("Extended telemetry read error: {}", extended.error().display());
    side_read_at_ = now();
    co_return;
  }
  last_extended_ = std::move(*extended);
  const auto& x = *last_extended_;
  last_energy_ = LastEnergy{x.energy, x.strategy, x.timingGaps};
  for (const auto* t :
       {&x.tires.frontLeft, &x.tires.frontRight, &x.tires.rearLeft, &x.tires.rearRight}) {
    if (t->compound && !t->compound->empty()) {
      tire_compound_ = *t->compound;
      break;
    }
  }
  const double avg = (double(x.tires.frontLeft.tempAvg) + x.tires.frontRight.tempAvg +
                      x.tires.rearLeft.tempAvg + x.tires.rearRight.tempAvg) *
                     0.25;
  if (avg > 0) avg_tire_temp_ = avg;
  std::optional<sb::SimExtras> read_extras;
  const sb::SimExtras* extras = iteration_extras_ ? &*iteration_extras_ : nullptr;
  if (!extras) {
    auto e = co_await access.adapter->get_extras();
    if (e) {
      read_extras = std::move(*e);
      extras = &*read_extras;
    }
  }
  // From the full-precision start where the tracker has it, as the lap's row takes its fuel.
  double fuel_used = 0;
  if (tracker_.snap.fuel_at_start_liters) {
    fuel_used = std::max(0.0, *tracker_.snap.fuel_at_start_liters - double(frame.fuelLiters));
  } else if (tracker_.snap.fuel_at_start_dl) {
    fuel_used = std::max(0.0, *tracker_.snap.fuel_at_start_dl / 10.0 - double(frame.fuelLiters));
  }
  auto standings = co_await access.adapter->get_standings();
  if (!standings) {
    log->debug("Standings read error: {}", standings.error().display());
    player_position_ = 0;
  } else if (standings->standings.empty()) {
    player_position_ = 0;
  } else {
    auto roster = build_standings_roster(*standings);
    auto snapshot = build_standings_snapshot(*standings, frame.sessionTime);
    if (auto r = store_->push_standings(session_id_, roster, std::move(snapshot)); !r) {
      log->debug("Failed to push standings: {}", r.error().text());
    }
    player_position_ = player_position_of(*standings);
  }
  ExtendedInputs in;
  in.extended = &x;
  in.frame = &frame;
  in.session = &session_;
  in.extras = extras;
  in.fuel_used_l = fuel_used;
  in.player_position = player_position_;
  in.lap = tracker_.active_lap;
  if (auto r = store_->push_extended_sample(session_id_, build_extended_sample(in)); !r) {
    log->debug("Failed to push extended telemetry sample: {}", r.error().text());
  }
  side_read_at_ = now();
}

void RecordingSession::checkpoint() {
  auto log = recorder_log::logger();
  if (auto n = store_->flush_active_samples(session_id_); !n) {
    log->debug("Failed to checkpoint active telemetry: {}", n.error().text());
  } else if (*n > 0) {
    log->debug("Checkpointed {} active telemetry samples for session {}", *n, session_id_);
  }
  if (auto n = store_->flush_active_extended(session_id_); !n) {
    log->debug("Failed to checkpoint extended telemetry: {}", n.error().text());
  } else if (*n > 0) {
    log->debug("Checkpointed {} extended telemetry samples for session {}", *n, session_id_);
  }
  if (auto n = store_->flush_active_standings(session_id_); !n) {
    log->debug("Failed to checkpoint standings: {}", n.error().text());
  } else if (*n > 0) {
    log->debug("Checkpointed {} standings snapshots for session {}", *n, session_id_);
  }
  checkpoint_at_ = now();
}

}  // namespace pacefold::detail
