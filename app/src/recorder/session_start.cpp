// The connection phase and the session start of a recording session.
#include <fmt/format.h>

#include <array>
#include <asio/this_coro.hpp>
#include <cmath>
#include <span>

#include "pacefold/recorder/conversions.hpp"
#include "recorder_log.hpp"
#include "recording_session.hpp"

namespace pacefold::detail {

namespace sb = sim_bridge;
namespace as = activity_store;
using support::json::Value;

namespace {
// The list auto_connect is given while the experimental preference is off, which is also the case
// when there is no preference source.
constexpr std::array<sb::Simulator, 3> kDefaultEnabled = {
    sb::Simulator::LeMansUltimate, sb::Simulator::RFactor2, sb::Simulator::AssettoCorsa};
// Holds the whole default list plus three more, so turning the preference on never drops a
// simulator that was detected before.
constexpr std::array<sb::Simulator, 6> kExperimentalEnabled = {
    sb::Simulator::LeMansUltimate, sb::Simulator::RFactor2,        sb::Simulator::AssettoCorsa,
    sb::Simulator::IRacing,        sb::Simulator::AssettoCorsaEvo, sb::Simulator::ForzaHorizon6};

// A missing reading and a non-finite one must both stay out of the metadata as numbers: the first
// becomes an empty Value, the second goes through finite_or_null.
Value opt_f32(const std::optional<float>& v) { return v ? finite_or_null(double(*v)) : Value(); }
Value opt_i32(const std::optional<std::int32_t>& v) {
  return v ? Value(std::int64_t{*v}) : Value();
}
Value opt_text(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }
}  // namespace

RecordingSession::RecordingSession(const RecorderContext& ctx, RecorderState status)
    : ctx_(ctx), status_(std::move(status)) {}

// The waker is taken off first, so the stop object no longer calls into this session's waits.
// end_recording answers only a begin_recording that was granted; the flag covers the early error
// returns of start_phase as well as a normal end.
RecordingSession::~RecordingSession() {
  if (!ctx_.stop) return;
  ctx_.stop->set_waker({});
  if (recording_begun_) ctx_.stop->end_recording();
}

Instant RecordingSession::now() const {
  return ctx_.steady ? ctx_.steady->now() : support::time::real_steady_clock().now();
}
support::time::SystemTime RecordingSession::wall_now() const {
  return ctx_.system ? ctx_.system->now() : support::time::real_system_clock().now();
}
// A sleep supplied by the context replaces the timer. Without one, waits_ must already exist,
// which holds because run() creates it before anything else.
asio::awaitable<void> RecordingSession::sleep(std::chrono::nanoseconds d) const {
  if (ctx_.sleep) {
    co_await ctx_.sleep(d);
  } else {
    co_await waits_->sleep(d);
  }
}
void RecordingSession::emit(std::string_view event, Value payload) const {
  if (ctx_.emit) ctx_.emit(event, std::move(payload));
}
void RecordingSession::debug_event(const std::string& text) const {
  emit("sim-debug-log", Value(text));
}

// Runs one attempt from connection to session end. EndNormally from either phase is reported as
// success, since finding no simulator or being told to stop is no error; only an unexpected value
// carries text to the caller. sample_loop and session_end run only after start_phase returned
// Continue, so the store row and session id exist by then.
asio::awaitable<std::expected<void, std::string>> RecordingSession::run() {
  // The timers and the signal channel are bound to this coroutine's executor. This has to come
  // before the waker is handed out and before any call of sleep().
  waits_.emplace(co_await asio::this_coro::executor);
  if (ctx_.stop) ctx_.stop->set_waker(waits_->waker());
  bridge_ = ctx_.bridge ? ctx_.bridge() : nullptr;
  if (!bridge_) co_return std::unexpected(std::string("sim-bridge not initialized"));
  // Another process recording into the same data folder records alone.
  if (ctx_.instance_lock && !ctx_.instance_lock->hold()) {
    co_return std::expected<void, std::string>{};
  }
  auto connected = co_await connect_phase();
  if (!connected) co_return std::unexpected(connected.error());
  if (*connected == Phase::EndNormally) co_return std::expected<void, std::string>{};
  auto started = co_await start_phase();
  if (!started) co_return std::unexpected(started.error());
  if (*started == Phase::EndNormally) co_return std::expected<void, std::string>{};
  co_await sample_loop();
  co_await session_end();
  if (game_vanished_) co_await release_vanished_game();
  co_return std::expected<void, std::string>{};
}

// Makes a single detection attempt and does not loop. Nothing found and found but not connectable
// both go back to Idle and return EndNormally; only a real connection sets sim_ and sim_display_,
// which start_phase depends on.
asio::awaitable<RecordingSession::PhaseResult> RecordingSession::connect_phase() {
  auto log = recorder_log::logger();
  {
    // While a simulator that cannot be connected is shown, each new try is not announced.
    auto guard = co_await status_.status.write();
    // go_idle leaves the reason of the last failed try in the warnings, and they are looked at
    // here. The state still changes to Connecting when quiet; only the event is held back.
    const bool quiet = holds_connection_warning(*guard);
    guard->state = RecordingState::Connecting;
    if (!quiet) emit("recorder-status", to_json_value(*guard));
  }
  // Loaded once for this attempt: the same copy selects the simulator list and later supplies the
  // Assetto Corsa folder.
  const RecorderPreferences prefs =
      ctx_.preferences ? ctx_.preferences->load() : RecorderPreferences{};
  std::span<const sb::Simulator> enabled =
      prefs.experimentalSimAutoDetect ? std::span<const sb::Simulator>(kExperimentalEnabled)
                                      : std::span<const sb::Simulator>(kDefaultEnabled);
  sb::BridgeResult<sb::SimConnection> result;
  {
    // The write lock lives only in this block. It has to be gone before the read lock on the same
    // provider is requested further down, or that request would wait on this coroutine itself.
    auto provider = co_await bridge_->provider.write();
    result = co_await provider->auto_connect(enabled);
  }
  // Idle again; the reason why a running simulator cannot be connected goes to the warnings, and
  // leaves them once nothing is detected.
  auto go_idle = [this](std::optional<std::string> reason) -> asio::awaitable<void> {
    auto guard = co_await status_.status.write();
    guard->state = RecordingState::Idle;
    if (reason) {
      // The list is replaced rather than extended, so repeated failed tries leave one reason and
      // not a growing pile.
      guard->warnings = {*reason};
    } else {
      guard->warnings.clear();
    }
  };
  // A failed call and an answer with nothing detected are handled alike: no event and no log line,
  // only Idle with the warnings cleared.
  if (!result || (!result->connected && !result->detected)) {
    co_await go_idle(std::nullopt);
    co_return Phase::EndNormally;
  }
  if (!result->connected) {
    const std::string d(sb::display_name(result->simulator));
    std::string message;
    // An error text means the connection was refused for a stated reason and is logged as a
    // warning. Without one the simulator is taken to be still starting, which is only information.
    // Both texts end up in the status warnings through go_idle.
    if (result->error) {
      message = d + " detected but not connectable: " + *result->error;
      log->warn("{}", message);
    } else {
      message = d + " detected, waiting for shared memory...";
      log->info("{}", message);
    }
    debug_event(message);
    co_await go_idle(message);
    co_return Phase::EndNormally;
  }
  sim_ = result->simulator;
  sim_display_ = std::string(sb::display_name(sim_));
  log->info("Connected to {}", sim_display_);
  for (const auto& w : result->warnings) log->warn("Sim warning: {}", w);
  if (!result->warnings.empty()) {
    Value list = Value::array();
    for (const auto& w : result->warnings) list.push(Value(w));
    emit("sim-warnings", std::move(list));
  }
  {
    auto guard = co_await status_.status.write();
    // Overwrites what earlier tries left, so a "not connectable" reason disappears once the
    // connection stands.
    guard->warnings = result->warnings;
    if (sim_ == sb::Simulator::AssettoCorsa) {
      // A folder set in the preferences wins; the adapter's own detected folder is asked for only
      // when none is set. If neither exists, acInstallDir is cleared.
      std::optional<std::string> folder = prefs.acInstallDir;
      if (!folder) {
        // The provider and adapter read locks are taken while the status write lock is held. Code
        // that needs both must keep this order, because waiting for the status while holding the
        // provider could deadlock.
        auto provider = co_await bridge_->provider.read();
        for (const auto& handle : provider->adapters()) {
          auto adapter = co_await handle.read();
          if (adapter->simulator() == sb::Simulator::AssettoCorsa) {
            folder = adapter->get_config("detected_install_dir");
            break;
          }
        }
      }
      log->info("AC install dir for diagnostics: {}", debug_optional_text(folder));
      guard->acInstallDir = folder;
    }
    // Sent while the guard is still held, so the event shows exactly the warnings and folder just
    // stored.
    emit("recorder-status", to_json_value(*guard));
  }
  co_await update_status([this](RecorderStatus& s) {
    s.state = RecordingState::WaitingForSession;
    s.simName = sim_display_;
  });
  co_return Phase::Continue;
}

// Takes the provider lock first and the adapter lock second, and returns both guards in one
// object. The caller therefore keeps both locks until that object is destroyed or overwritten, so
// it should live in a narrow scope and not across a pause.
asio::awaitable<std::expected<AdapterAccess, std::string>> RecordingSession::lock_active() {
  AdapterAccess access;
  access.provider = co_await bridge_->provider.read();
  auto active = access.provider->active_adapter();
  if (!active) co_return std::unexpected(std::string("No active provider"));
  access.adapter = co_await active->read();
  co_return access;
}

// Gathers session, player, extras and setup first, and touches the store only afterwards, so a
// failure while reading the simulator leaves no row. The order matters: the setup search needs the
// player's car, the metadata needs the setup, and the row needs the metadata. A stop ends the
// phase normally; a failed read or store call ends it with an error text, except for extras, which
// are optional.
asio::awaitable<RecordingSession::PhaseResult> RecordingSession::start_phase() {
  auto log = recorder_log::logger();
  // 1. Wait until the session is really driven.
  for (;;) {
    auto access = co_await lock_active();
    if (!access) co_return std::unexpected(access.error());
    // Checked on each pass, because the game can be closed while the driver is still in the menus.
    if (!access->adapter->is_connected()) {
      co_return std::unexpected(std::string("Sim disconnected while waiting for session"));
    }
    auto session = co_await access->adapter->get_session();
    // An unreadable session ends the recording attempt, whereas a failed telemetry read below
    // merely counts as not driving.
    if (!session) co_return std::unexpected(session.error().display());
    auto frame = co_await access->adapter->get_telemetry();
    const bool driven = frame && frame_shows_driving(*frame);
    apply_track_defaults(*session, sim_);
    // Either sign is enough: telemetry that shows driving, or the simulator itself calling the
    // session active. The session is stored with the track defaults already applied.
    if (driven || session->isActive) {
      session_ = std::move(*session);
      break;
    }
    access = std::unexpected(std::string());  // releases both locks before the pause
    // Looked at before the pause, so a stop that arrives during the 500 ms is noticed on the next
    // pass.
    if (stopping()) co_return Phase::EndNormally;
    co_await sleep(std::chrono::milliseconds(500));
  }
  // 2. Player, 3. extras.
  {
    auto access = co_await lock_active();
    if (!access) co_return std::unexpected(access.error());
    auto player = co_await access->adapter->get_player();
    if (!player) co_return std::unexpected(player.error().display());
    player_ = std::move(*player);
  }
  {
    auto access = co_await lock_active();
    if (!access) co_return std::unexpected(access.error());
    auto extras = co_await access->adapter->get_extras();
    // Failure is tolerated here: extras only serve as a second source for the setup, which is
    // checked for presence before use.
    if (extras) start_extras_ = std::move(*extras);
  }
  // The reference time for the age of the setup file, taken after the waiting is over and not when
  // the connection was made.
  started_wall_ = wall_now();
  car_name_ = player_.car.name;
  // 4. Assetto Corsa content check.
  if (sim_ == sb::Simulator::AssettoCorsa) {
    // An id that equals the display name shows that no readable name was found and the raw id was
    // used in its place. With id "my_track" and name "my_track" this is true; with name "My Track"
    // it is false.
    auto unresolved = [](const std::optional<std::string>& id, const std::string& name) {
      return id && !id->empty() && *id == name;
    };
    const bool track = unresolved(session_.track.id, session_.track.name);
    const bool car = unresolved(player_.car.id, player_.car.name);
    if (track || car) {
      const char* w = track && car ? "car and track names" : (track ? "track name" : "car name");
      const std::string text = fmt::format(
          "AC content found but {} could not be resolved (raw ID used). This usually means the "
          "mod is not in the AC content folder, or the ui_car.json / ui_track.json file is "
          "missing.",
          w);
      log->warn("{}", text);
      auto guard = co_await status_.status.write();
      bool present = false;
      // The phrase searched for is part of the text built above, so the two must be changed
      // together. Matching the phrase and not the whole text keeps a second warning out even when
      // the first one named the car and this one the track.
      for (const auto& e : guard->warnings) present |= e.find("could not be resolved") != e.npos;
      if (!present) {
        guard->warnings.push_back(text);
        Value list = Value::array();
        for (const auto& e : guard->warnings) list.push(Value(e));
        emit("sim-warnings", std::move(list));
      }
      emit("recorder-status", to_json_value(*guard));
    }
  }
  // 5. Car setup.
  setup_ = detect_setup_file(sim_, ctx_.find_ac_setup, player_.car.name, player_.car.id,
                             session_.track.id, session_.track.config, started_wall_);
  // The extras are tried only if the finder gave nothing, so a setup found on disk by the finder
  // wins.
  if (!setup_ && start_extras_) setup_ = setup_from_extras(*start_extras_, started_wall_);
  if (!setup_) {
    log->info("No setup detected at session start");
    debug_event("No setup detected at session start");
  } else {
    const std::string text = fmt::format("Setup detected: '{}' (data: {}, content: {} bytes)",
                                         setup_->name, setup_->data ? "yes" : "no",
                                         setup_->fileContent ? setup_->fileContent->size() : 0);
    log->info("{}", text);
    debug_event(text);
  }
  // 7. Type word.
  session_type_word_ = std::string(session_type_word(session_.sessionType));
  log->info("Session active: {} [{}] @ {} ({}) team={}", player_.car.name,
            player_.car.carClass.value_or("-"), session_.track.name, session_type_word_,
            debug_optional_text(player_.team));
  // Built only now because it reads session_, player_ and setup_; a setup assigned later would be
  // absent from the stored row.
  const std::string metadata = build_session_metadata();
  // 9. Store.
  store_ = ctx_.store ? ctx_.store() : nullptr;
  if (!store_) co_return std::unexpected(std::string("Store not initialized"));
  // A shutdown that came first leaves no row behind; from here on it waits for the session end.
  if (ctx_.stop && !ctx_.stop->begin_recording()) co_return Phase::EndNormally;
  // Remembers that a claim was granted, so the destructor gives it back on each way out from here
  // on. Without a stop object there is nothing to give back.
  recording_begun_ = ctx_.stop != nullptr;
  // 10. Reuse of a recent open row of the same driving.
  const auto n = wall_now();
  // One listing serves two purposes: the search for a row to continue and the clean-up of empty
  // crashed rows further down.
  auto listed = store_->list_sessions(50);
  if (!listed) co_return std::unexpected(listed.error().text());
  const as::Simulator code = store_simulator(sim_);
  std::optional<as::RaceSession> reused;
  previous_drive_id_.reset();
  for (const auto& row : *listed) {
    // Simulator, track, car, session type and source must all agree. A row without a car name
    // cannot match.
    if (row.sim != code || row.trackName != session_.track.name || !row.carName ||
        *row.carName != player_.car.name || row.sessionType != session_type_word_ ||
        row.source != as::ActivitySource::Hangar) {
      continue;
    }
    // A start time that cannot be parsed gives no age, so the row is passed over without failing
    // the start.
    auto started = support::time::parse_rfc3339(row.startedAt);
    if (!started) continue;
    // The window is 45 minutes, counted from the row's start and not from its last lap. A row
    // started 40 minutes ago (2400 s) qualifies, one started 50 minutes ago (3000 s) does not.
    if (n - *started < std::chrono::seconds(2700)) {
      // Keeps the first matching row in list order, even one that ended normally and is not
      // reopened. The search then goes on for a row that can be reused.
      if (!previous_drive_id_) previous_drive_id_ = row.id;
      // A row the start-up closed because its recording died is still this driving's session.
      if (row.endedAt && !as::closed_after_crash(row)) continue;
      reused = row;
      break;
    }
  }
  resumed_after_crash_ = reused.has_value();
  // 11. Session id: a simulator id names a folder only when it is one plain safe component, in
  // lower case as the store makes its ids (Windows folders do not tell case apart, so the store
  // refuses any other).
  std::optional<std::string> sim_id = session_.sessionId;
  if (sim_id) {
    // Only ASCII letters are changed, without the locale: "Race-A1" becomes "race-a1" and other
    // bytes stay as they are.
    for (char& c : *sim_id) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  // A reused row decides the id first, then a usable simulator id, and a fresh UUID is the last
  // resort. Laps of a continued session thus stay under the id they started with.
  if (reused) {
    session_id_ = reused->id;
  } else if (sim_id && !is_blank(*sim_id) && is_safe_session_id(*sim_id)) {
    session_id_ = *sim_id;
  } else {
    // Warns only when a real id was refused; a missing or blank one leads to a new id without a
    // message.
    if (session_.sessionId && !is_blank(*session_.sessionId)) {
      log->warn("Simulator session id {} is not a plain folder name; using a new id",
                debug_optional_text(session_.sessionId));
    }
    session_id_ = new_uuid_v4();
  }
  // Has to know the final id: the reused row may itself be one closed after a crash with no laps
  // yet, and without the exception it would be deleted just before being continued.
  delete_crashed_empty_sessions(*listed, session_id_);
  // A row that existed before this run is never deleted by this run's end.
  row_preexisted_ = reused.has_value();
  if (!row_preexisted_) {
    auto existing = store_->get_session(session_id_);
    // A failed lookup counts as an existing row. In doubt the row is kept, since taking it for new
    // would allow the end of this run to delete it.
    row_preexisted_ = !existing || existing->has_value();
  }
  as::RaceSession row;
  row.id = session_id_;
  row.sim = code;
  row.trackName = session_.track.name;
  row.trackInternalId = session_.track.id;
  row.trackConfig = session_.track.config;
  row.trackDisplayName = session_.track.displayName;
  row.trackConfigDisplayName = session_.track.config;
  // A length of zero or less is left unset and not stored as a real track length.
  if (session_.track.length > 0) row.trackLength = double(session_.track.length);
  row.sessionType = session_type_word_;
  row.carName = player_.car.name;
  row.carInternalId = player_.car.id;
  row.carClass = player_.car.carClass;
  // A continued row keeps its first start time, so the 45-minute window is not renewed by each
  // restart.
  row.startedAt = reused ? reused->startedAt : support::time::format_rfc3339(n);
  row.source = store_->source();
  row.metadata = metadata;
  if (auto r = store_->upsert_session(row); !r) co_return std::unexpected(r.error().text());
  if (auto r = store_->init_session_telemetry(session_id_); !r) {
    co_return std::unexpected(r.error().text());
  }
  if (reused) {
    log->info("Reusing existing session {} for {} @ {} ({})", session_id_, player_.car.name,
              session_.track.name, session_type_word_);
  }
  // 15. Per-simulator switches and preferences.
  completed_lap_counter_ =
      sim_ == sb::Simulator::LeMansUltimate || sim_ == sb::Simulator::AssettoCorsa ||
      sim_ == sb::Simulator::AssettoCorsaEvo || sim_ == sb::Simulator::RFactor2;
  track_lap_invalid_ = sim_ != sb::Simulator::LeMansUltimate && sim_ != sb::Simulator::RFactor2;
  // Read afresh and not taken from the connection phase, because the wait for driving can be long
  // and the user may have changed the setting meanwhile.
  auto_upload_ = ctx_.preferences && ctx_.preferences->load().autoUpload;
  tracker_.active_lap = 1;
  // Recording is announced only after both the row and its telemetry were set up, so a reader of
  // the status can count on the session id. The lap agrees with tracker_.active_lap, set to 1 just
  // above.
  co_await update_status([this](RecorderStatus& s) {
    s.state = RecordingState::Recording;
    s.sessionId = session_id_;
    s.trackName = session_.track.name;
    s.trackInternalId = session_.track.id;
    s.carName = player_.car.name;
    s.carInternalId = player_.car.id;
    s.currentLap = 1;
  });
  co_return Phase::Continue;
}

// Removes rows that a dead recording left without laps. It works on the listing made earlier, so
// only rows in that listing are considered, and rows from another source than this store's are
// left alone.
void RecordingSession::delete_crashed_empty_sessions(const std::vector<as::RaceSession>& listed,
                                                     const std::string& keep) {
  auto log = recorder_log::logger();
  for (const auto& row : listed) {
    if (row.id == keep || row.source != store_->source() || !as::closed_after_crash(row)) {
      continue;
    }
    // Every lap file a dead recording left has its row by now, so no row means nothing kept.
    auto laps = store_->get_laps(row.id);
    // A failed lap query is treated like a row with laps: nothing is deleted unless the store
    // clearly answered that there are none.
    if (!laps || !laps->empty()) continue;
    // A failed deletion is only logged; the start of the new session does not depend on this
    // clean-up.
    if (auto r = store_->delete_session_cascade(row.id); r) {
      log->info("Deleted empty session {} left by a recording that stopped", row.id);
    } else {
      log->warn("Error deleting empty session {}: {}", row.id, r.error().text());
    }
  }
}

// Turns the state collected by start_phase into the JSON text stored with the row. Each key is
// written even when its value is missing, so a reader finds the same set of keys for every session
// and has to test values, not presence.
std::string RecordingSession::build_session_metadata() const {
  const auto& w = session_.weather;
  const auto& p = session_.properties;
  Value m = Value::object();
  m.set("airTemp", finite_or_null(double(w.ambientTemp)));
  m.set("trackTemp", finite_or_null(double(w.trackTemp)));
  m.set("airDensity", opt_f32(w.airDensity));
  // Zero is treated as not reported, unlike for the temperatures and wind, where zero is a normal
  // reading. NaN and negative values are dropped too.
  m.set("humidity",
        std::isfinite(w.humidity) && w.humidity > 0 ? Value(double(w.humidity)) : Value());
  m.set("windSpeed", finite_or_null(double(w.windSpeed)));
  m.set("windDir", finite_or_null(double(w.windDirection)));
  m.set("weather", opt_text(w.description));
  m.set("rain", finite_or_null(double(w.rain)));
  m.set("trackWetness", finite_or_null(double(w.trackWetness)));
  const std::string tod = time_of_day_text(p.timeOfDaySeconds);
  m.set("timeOfDay", tod.empty() ? Value() : Value(tod));
  // The optional is tested, not its content, so a reported false stays distinct from not reported.
  m.set("isFixedSetup", p.isFixedSetup ? Value(*p.isFixedSetup) : Value());
  m.set("trackGripLevel", opt_i32(p.trackGripLevel));
  m.set("cloudCoverage", opt_i32(p.cloudCoverage));
  m.set("trackLimitsStepsPerPenalty", opt_i32(p.trackLimitsStepsPerPenalty));
  m.set("trackLimitsStepsPerPoint", opt_i32(p.trackLimitsStepsPerPoint));
  m.set("setupName", setup_ ? Value(setup_->name) : Value());
  m.set("gameVersion", opt_text(session_.gameVersion));
  m.set("carVersion", opt_text(session_.carVersion));
  // A setup may carry a name alone, for instance when its file was over the size limit, so data
  // and content are checked separately from the setup itself.
  m.set("setupData", setup_ && setup_->data ? *setup_->data : Value());
  m.set("setupFileContent", setup_ ? opt_text(setup_->fileContent) : Value());
  m.set("teamName", opt_text(player_.team));
  m.set("driverName", Value(player_.name));
  // The driver details are written out by the bridge's own JSON writer and parsed back, which
  // makes them a nested object and not a quoted string. If the text does not parse, the key gets
  // an empty value and the rest of the metadata is unaffected.
  if (player_.meta) {
    std::string text;
    support::json::Writer writer(text);
    sb::write_json(writer, *player_.meta);
    auto parsed = support::json::parse(text);
    m.set("driverMeta", parsed ? support::json::normalized(*parsed) : Value());
  } else {
    m.set("driverMeta", Value());
  }
  m.set("telemetryContractVersion", Value(std::int64_t{1}));
  return json_text(m);
}

}  // namespace pacefold::detail
