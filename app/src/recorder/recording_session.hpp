// One recording session's private state and phases: connection, session start, sample loop with
// the lap tracker and side channels, session end. Everything here lives on the recorder's task
// and is dropped when the session returns.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <sim_bridge/provider/provider.hpp>
#include <sim_bridge/types/driver.hpp>
#include <sim_bridge/types/extended.hpp>
#include <string>
#include <support/json.hpp>
#include <vector>

#include "pacefold/recorder/ac_sector_times.hpp"
#include "pacefold/recorder/lap_record.hpp"
#include "pacefold/recorder/recorder_services.hpp"
#include "pacefold/recorder/recorder_status.hpp"
#include "pacefold/recorder/sample_pacing.hpp"
#include "pacefold/recorder/setup_detection.hpp"
#include "task_waits.hpp"

namespace pacefold::detail {

using Clock = std::chrono::steady_clock;
using Instant = support::time::SteadyTime;

struct PendingLap {
  // The session the lap was driven in, when an earlier recording of the same driving left it
  // waiting (empty: this one).
  std::string session_id;
  // The lap's row was stored, in its forced form, when the lap became pending, and the status
  // counted it then.
  bool stored_at_line = false;
  std::optional<double> captured_last_lap_time;
  // The lap's own time already showed on the frame it ended (the recorder skipped the frames
  // between): it is the lap's time, and nothing more is waited for.
  bool time_shown_at_end = false;
  std::uint64_t samples_at_deferral = 0;
  std::uint64_t frames_at_deferral = 0;  // game frames the tracker had seen at the line
  std::int32_t counter_at_end = 0;       // the frame's lap counter on the frame the lap ended
  std::int32_t lap_number = 0;
  LapSnapshot snapshot;
  LapEnd end;
  std::optional<std::string> tire_compound;
  std::optional<DetectedSetup> setup;
  // The player's position when the lap ended (0: unknown). The row is written later, when the
  // standings may already show the session's end or another recording's start.
  std::int32_t position = 0;
  // Samples of the lap are missing (a recording died during it): its row says so.
  bool incomplete = false;
  // Taken up after a recording died: whether its lap file covers it is asked once its time is in.
  bool check_coverage = false;
};

// Frames a lap counter may fall for and still be a glitch rather than a reset.
inline constexpr std::uint32_t kCounterGlitchFrames = 5;

struct SimLapTracker {
  bool started = false;
  std::uint32_t counter_glitch_frames = 0;  // consecutive frames whose counter fell
  std::int32_t lap = 0;
  std::int32_t src_counter = 0;
  std::int32_t active_lap = 1;
  std::int32_t completed_lap = 0;
  std::optional<double> prev_last_lap_time;
  std::optional<double> boundary_lap_time;
  LapSnapshot snap;
  bool was_off_track = false;
  bool lap_boundary = false;
  bool counter_advanced = false;   // the lap counter moved on this frame
  bool last_lap_time_new = false;  // the last lap time changed on this frame
  // Joined after a lap was driven, before the game showed that lap's time: the first time to
  // appear is the earlier lap's and ends nothing.
  bool time_before_recording_due = false;
  // The last lap time of the frame before this one, once a frame was taken.
  bool seen_last_lap_time = false;
  std::optional<double> previous_last_lap_time;
  std::optional<PendingLap> pending;
  // Games whose scoring shows each lap's time together with the count of completed laps it
  // belongs to: how far the frame's counter runs ahead of that count once the scoring has caught
  // up (the least difference seen), and whether the first frame's count was asked for.
  std::optional<std::int32_t> scoring_count_lag;
  bool scoring_count_asked = false;
};

// A lap row the store refused (a full disk, a folder made read-only), kept to be written again,
// and what follows its writing.
struct UnwrittenRow {
  activity_store::LapTime row;
  bool announce = false;         // announced, counted and queued for upload once written
  bool count_in_status = false;  // the status then also shows the next lap
  bool already_counted = false;
};

struct LastEnergy {
  sim_bridge::EnergyTelemetry energy;
  sim_bridge::StrategyTelemetry strategy;
  sim_bridge::TimingGapTelemetry gaps;
};

// The bridge's read locks of one iteration: the provider, then the active adapter.
struct AdapterAccess {
  sim_bridge::ReadGuard<sim_bridge::SimProvider> provider;
  sim_bridge::ReadGuard<sim_bridge::SimAdapter> adapter;
};

class RecordingSession {
 public:
  RecordingSession(const RecorderContext& ctx, RecorderState status);
  ~RecordingSession();
  RecordingSession(const RecordingSession&) = delete;
  RecordingSession& operator=(const RecordingSession&) = delete;
  asio::awaitable<std::expected<void, std::string>> run();

 private:
  enum class Phase { Continue, EndNormally };
  using PhaseResult = std::expected<Phase, std::string>;

  // Connection and session start.
  asio::awaitable<PhaseResult> connect_phase();
  asio::awaitable<PhaseResult> start_phase();
  asio::awaitable<std::expected<AdapterAccess, std::string>> lock_active();
  std::string build_session_metadata() const;

  // Sample loop.
  asio::awaitable<void> sample_loop();
  asio::awaitable<bool> five_second_block(AdapterAccess& access);  // false: end the session
  // After a session the game's vanished process ended: the adapter lets go of the objects the
  // game left, so that the next session cannot take them up again.
  asio::awaitable<void> release_vanished_game();
  asio::awaitable<void> replay_check(AdapterAccess& access);
  asio::awaitable<void> side_channels(AdapterAccess& access, const sim_bridge::TelemetryFrame& f);
  void checkpoint();
  asio::awaitable<void> wait_stream_frame();
  std::string stream_name() const;  // the game's name in the stream's log lines
  // Push, count, and the status on every 60th.
  asio::awaitable<void> store_sample(const activity_store::TelemetrySample& sample);
  bool stopping() const { return ctx_.stop && ctx_.stop->requested(); }
  void end_condition(const std::string& text);

  // Lap tracker.
  // False for a frame of a lap-counter glitch: it goes no further.
  bool tracker_counter(const sim_bridge::TelemetryFrame& f);
  asio::awaitable<void> tracker_update(const sim_bridge::TelemetryFrame& f);
  void tracker_boundary(const sim_bridge::TelemetryFrame& f);
  asio::awaitable<void> tracker_laps(AdapterAccess& access, const sim_bridge::TelemetryFrame& f);
  void lap_start_snapshot(const sim_bridge::TelemetryFrame& f, bool first);
  asio::awaitable<void> finalise_immediate(AdapterAccess& access,
                                           const sim_bridge::TelemetryFrame& f);
  asio::awaitable<void> deferred_boundary(const sim_bridge::TelemetryFrame& f);
  // The scoring's count of the player's completed laps (absent when the session cannot be read);
  // every answer also refines `scoring_count_lag`.
  asio::awaitable<std::optional<std::int32_t>> scoring_count(AdapterAccess& access,
                                                             const sim_bridge::TelemetryFrame& f);
  asio::awaitable<void> finalise_deferred(AdapterAccess& access,
                                          const sim_bridge::TelemetryFrame& f);
  void flush_lap(std::int32_t lap);
  // Writes a lap row; one the store refuses is kept and written again by retry_unwritten().
  bool store_lap_row(UnwrittenRow pending, const std::string& failure_text);
  // Writes again the lap files and rows that failed, in the order they came.
  asio::awaitable<void> retry_unwritten();
  void storage_failed(const std::string& text);
  LapRowContext row_context(const std::optional<std::string>& compound,
                            const DetectedSetup* setup) const;
  asio::awaitable<void> after_lap_row(std::int32_t lap_number, bool count_in_status,
                                      bool already_counted = false);
  // A lap an earlier recording of this driving stored while it waited for its scoring time (the
  // recorder stopped before the time came): it waits again, for the time the game shows now.
  void take_up_waiting_lap(const sim_bridge::TelemetryFrame& f,
                           std::optional<std::int32_t> scoring_count);
  // The first lap of a recording that continues a session whose recording died, joined after
  // the lap's start: the samples from before the join are at most what the journal kept.
  bool joined_after_crash(const LapSnapshot& lap, std::int32_t lap_number) const;
  // Whether the lap's file holds samples for all but 0.4 s of `lap_time`.
  bool lap_file_covers(const std::string& session_id, std::int32_t lap_number,
                       std::optional<double> lap_time);
  // Empty sessions that recordings which died left behind (no lap stored, so nothing journaled
  // either), other than `keep`, are deleted as their session end would have.
  void delete_crashed_empty_sessions(const std::vector<activity_store::RaceSession>& listed,
                                     const std::string& keep);

  // Session end.
  asio::awaitable<void> session_end();

  // Helpers.
  Instant now() const;
  support::time::SystemTime wall_now() const;
  asio::awaitable<void> sleep(std::chrono::nanoseconds d) const;
  void emit(std::string_view event, support::json::Value payload) const;
  void debug_event(const std::string& text) const;
  template <class F>
  asio::awaitable<void> update_status(F&& change) {
    auto guard = co_await status_.status.write();
    change(*guard);
    emit("recorder-status", to_json_value(*guard));
  }

  const RecorderContext& ctx_;
  RecorderState status_;
  mutable std::optional<TaskWaits> waits_;
  bool recording_begun_ = false;
  sim_bridge::SimBridgeState* bridge_ = nullptr;
  std::shared_ptr<RecorderStore> store_;

  // Connection.
  sim_bridge::Simulator sim_ = sim_bridge::Simulator::Unknown;
  std::string sim_display_;
  bool game_vanished_ = false;  // the process check found the game gone

  // Session start values.
  sim_bridge::SessionInfo session_;
  sim_bridge::Driver player_;
  std::optional<sim_bridge::SimExtras> start_extras_;
  support::time::SystemTime started_wall_{};
  std::string session_type_word_;
  std::string session_id_;
  bool row_preexisted_ = false;
  // The session continues a row whose recording died before its end.
  bool resumed_after_crash_ = false;
  // The newest session of the same driving started in the last 45 minutes, open or closed.
  std::optional<std::string> previous_drive_id_;
  std::string car_name_;
  std::optional<DetectedSetup> setup_;
  bool auto_upload_ = false;
  bool completed_lap_counter_ = false;
  bool track_lap_invalid_ = true;
  bool defer_for_scoring_ = false;

  // Sample loop state.
  std::optional<sim_bridge::TelemetryReceiver> frame_receiver_;
  std::optional<sim_bridge::TelemetryFrame> stream_frame_;
  std::optional<double> stream_pace_;      // the stream frame's pacing clock
  std::optional<double> last_game_clock_;  // the clock of the last stream frame
  // A frame came since the frame wait last slept: more are likely on their way.
  bool record_replays_ = false;
  bool is_replay_ = false;
  std::uint64_t samples_recorded_ = 0;
  std::uint64_t frames_seen_ = 0;  // frames that reached the lap tracker
  std::uint64_t heartbeat_at_ = 0;
  SamplePacing pacing_;
  bool meaningful_driving_ = false;
  Instant process_check_at_{};
  Instant extras_check_at_{};
  std::optional<Instant> inactive_since_;
  Instant side_read_at_{};
  Instant checkpoint_at_{};
  std::optional<sim_bridge::SimExtras> iteration_extras_;
  std::optional<AcSectorTimes> ac_sectors_;
  SimLapTracker tracker_;
  std::uint32_t laps_stored_ = 0;
  std::vector<std::int32_t> unwritten_files_;
  std::vector<UnwrittenRow> unwritten_rows_;
  bool storage_failing_ = false;  // one clear error per outage
  std::optional<sim_bridge::ExtendedTelemetry> last_extended_;
  LastEnergy last_energy_;
  bool any_energy_ = false;
  std::optional<std::string> tire_compound_;
  double avg_tire_temp_ = 0.0;
  std::int32_t player_position_ = 0;
};

}  // namespace pacefold::detail
