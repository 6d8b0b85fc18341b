/*
 * Connects to Assetto Corsa through an AcClient and answers the bridge's questions from the latest
 * snapshot. connect opens the client and starts one update task, which waits for changes, stores
 * each snapshot in the shared AcState and publishes frames to subscribers; the getters read that
 * state and do not use the client. Each task has its own UpdaterRun, and a new connect or a
 * disconnect stops the old run and waits for its end before going on. Car and track details come
 * from the game's content folder through caches of one entry each.
 */
#include "sim_bridge/adapters/assetto_corsa/ac_adapter.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "platform/process_list.hpp"
#include "sim_bridge/adapters/assetto_corsa/ac_setups.hpp"
#include "sim_bridge/adapters/assetto_corsa/ac_translate.hpp"
#include "sim_bridge/adapters/common/frame_gaps.hpp"
#include "sim_bridge/types/standings.hpp"
#include "support/log.hpp"
#include "support/sync.hpp"
#include "support/text.hpp"

namespace sim_bridge {
namespace {

using namespace ac;
namespace fs = std::filesystem;

constexpr std::string_view kNotConnected = "AC not connected";
constexpr std::string_view kContentWarning =
    "Car/track name resolution unavailable. In Settings, set the AC install directory to the "
    "folder containing 'content/' (e.g. D:\\SteamLibrary\\steamapps\\common\\assettocorsa).";

// What the adapter shares with its update task.
struct AcState {
  // Decides whether the getters answer at all. connect sets it; disconnect, a failed connect and
  // give_up clear it.
  std::atomic<bool> connected{false};
  support::RwLock<std::optional<AcSnapshot>> snapshot;
  // Taken to end a run or to give up, so a run that ends by itself never clears a newer
  // connection's state.
  std::mutex lifecycle;
  // Part of the state and not of a run, so one publisher serves the runs that follow each other
  // across reconnects.
  TelemetryPublisher stream{kNativeBroadcastCapacity};
};

// One update task's run: asked to stop by disconnect or the next connect, which then wait for it.
struct UpdaterRun {
  // stop is set from outside the task and read by it; ended is set by the task's EndMark and read
  // by stop_updater.
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
};

// stale_deadline limits the wait for a change, off_retry is the pause after a status-Off read, and
// off_limit counts such reads in a row. With a limit of 5 and a retry of 100 ms the task gives up
// on the fifth read, after four pauses or about 400 ms.
struct UpdaterSettings {
  std::chrono::milliseconds stale_deadline, off_retry, publish_interval;
  std::uint32_t off_limit;
};

// Suspends the calling coroutine only; the executor's thread stays free for other work.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Clears the connection unless this run was told to stop (then someone else owns the state).
void give_up(AcState& state, const UpdaterRun& run) {
  // Makes the stop test and the clearing one step. stop_updater sets the flag under the same lock,
  // so the state is either cleared before the stop or left alone after it.
  std::lock_guard lock(state.lifecycle);
  if (run.stop.load()) return;
  state.connected.store(false);
  if (auto snap = state.snapshot.write()) (*snap)->reset();
}

// Loops until stopped, or until the memory is lost, stale or Off for too long. The shared pointers
// are taken by value, so client, state and run stay alive in the coroutine even after the adapter
// is gone.
asio::awaitable<void> ac_state_updater(std::shared_ptr<AcClient> client,
                                       std::shared_ptr<AcState> state,
                                       std::shared_ptr<UpdaterRun> run, UpdaterSettings s) {
  // Also when the runtime drops the task unfinished, so a waiting disconnect never hangs.
  struct EndMark {
    UpdaterRun& run;
    ~EndMark() { run.ended.store(true); }
  } end_mark{*run};
  auto log = support::log::get(kAcLogTarget);
  std::uint32_t off_reads = 0;
  // Empty until a physics packet has been seen, so the first one counts as new even if its id is
  // 0.
  std::optional<std::int32_t> last_physics_id;
  FrameGaps gaps("AC", kAcLogTarget);
  // Zero point of pace_time, which therefore starts again with each run.
  const auto started = std::chrono::steady_clock::now();
  while (!run->stop.load()) {
    // Set anew on each pass, so it limits the time without a change and not the length of the run.
    const auto limit = std::chrono::steady_clock::now() + s.stale_deadline;
    // The stop flag goes along so that a wait can end as cancelled instead of lasting to the
    // deadline.
    const AcChange change = co_await client->wait_for_change(limit, &run->stop);
    if (change == AcChange::cancelled) break;
    if (change == AcChange::lost) {
      log->error("AC shared memory was cut short while connected; disconnecting");
      give_up(*state, *run);
      break;
    }
    if (change == AcChange::timed_out) {
      log->warn("AC state updater: no new data for {}s (stale shared memory). Disconnecting.",
                std::chrono::duration_cast<std::chrono::seconds>(s.stale_deadline).count());
      give_up(*state, *run);
      break;
    }
    if (change == AcChange::status_off) {
      // before is the count without this read, so it is 0 only for the first Off in a row; that
      // keeps the debug line below to one per series.
      const std::uint32_t before = off_reads++;
      if (off_reads >= s.off_limit) {
        log->warn("AC connection lost ({} consecutive status-Off reads, giving up)", off_reads);
        give_up(*state, *run);
        break;
      }
      if (before == 0) {
        log->debug("AC shared memory status Off — retrying ({}/{})", off_reads, s.off_limit);
      }
      // This pause does not watch the stop flag. A disconnect made meanwhile waits for it to
      // finish, which bounds how large off_retry may sensibly be.
      co_await sleep_for(s.off_retry);
      continue;
    }
    if (off_reads > 0) {
      log->info("AC state updater recovered after {} transient disconnects", off_reads);
      // Only Off reads in a row count towards the limit, so one good read starts the count over.
      off_reads = 0;
    }
    AcSnapshot snapshot = client->snapshot();
    {
      // Stop may have been set since the wait returned. Testing it again under the lock keeps a
      // stopped run from storing a snapshot once stop_updater has set the flag.
      std::lock_guard lock(state->lifecycle);
      if (run->stop.load()) break;
      // When the write lock cannot be had the old snapshot stays, and the loop goes on to publish
      // the new one all the same.
      if (auto snap = state->snapshot.write()) **snap = snapshot;
    }
    // The game shows no clock of its own: each new physics packet is placed by when it was seen.
    // While somebody reads the frames the poll of the packet counters is the only pace.
    const bool physics_new =
        snapshot.physics && (!last_physics_id || snapshot.physics->packet_id != *last_physics_id);
    if (physics_new && state->stream.has_receivers()) {
      const auto id = static_cast<std::uint32_t>(snapshot.physics->packet_id);
      TelemetryUpdate update;
      update.frame = ac_build_frame(snapshot);
      // Wall-clock time for the reader, while pace_time below uses the steady clock, which does
      // not jump when the system time is changed.
      update.published_at_ms = unix_millis(std::chrono::system_clock::now());
      update.simulator = Simulator::AssettoCorsa;
      update.pace_time =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      update.frames_missed = gaps.step(id);
      state->stream.publish(std::move(update));
      last_physics_id = snapshot.physics->packet_id;
      continue;
    }
    // Remembered without readers too, so that a new subscriber's first frame comes from a packet
    // not seen before it joined.
    if (snapshot.physics) last_physics_id = snapshot.physics->packet_id;
    // Packets passed over while nobody reads were not missed by anyone, so the gap count starts
    // afresh.
    if (!state->stream.has_receivers()) gaps.reset();
    // Reached when there are no readers or the physics packet is not new, for instance after a
    // change in another page.
    co_await sleep_for(s.publish_interval);
  }
  // Released before end_mark is destroyed, so whoever sees ended after a normal finish knows that
  // this task has let go of the client.
  client.reset();
}

// Holds the options, the content settings and the caches, while everything the update task needs
// lives in AcState, AcClient and UpdaterRun. The task has no pointer back to the adapter, so it
// can outlast it.
class AssettoCorsaAdapter final : public SimAdapter {
 public:
  explicit AssettoCorsaAdapter(AcAdapterOptions options)
      : options_(std::move(options)),
        discovery_(options_.discovery.value_or(AcDiscovery::system())),
        state_(std::make_shared<AcState>()),
        car_cache_(std::make_shared<support::Mutex<std::optional<CarMeta>>>()),
        track_cache_(std::make_shared<support::Mutex<std::optional<TrackMeta>>>()),
        stream_(state_->stream) {}

  ~AssettoCorsaAdapter() override {
    // A destructor cannot await the task, so it only asks it to stop. The task finishes later on
    // its own shared pointers.
    if (run_) run_->stop.store(true);
  }

  Simulator simulator() const override { return Simulator::AssettoCorsa; }
  Capabilities capabilities() const override { return ac_capabilities(); }

  BridgeTask<void> connect() override {
    auto log = support::log::get(kAcLogTarget);
    log->info("Attempting to connect to Assetto Corsa via rivlet...");
    // A fixed point in time, not a duration, so it covers the whole of opening the client.
    const auto give_up_at = std::chrono::steady_clock::now() + options_.connect_deadline;
    auto opened = co_await AcClient::open(options_.names, options_.timing, give_up_at);
    if (!opened) {
      state_->connected.store(false);
      // Running out of time gets its own message; other failures carry the client's text.
      if (opened.error().kind == AcOpenFailure::timed_out) {
        co_return std::unexpected(BridgeError::not_connected("AC connection timed out"));
      }
      co_return std::unexpected(BridgeError::not_connected(
          "AC not running or shared memory version mismatch: " + opened.error().text));
    }
    log->info("Connected to Assetto Corsa via rivlet");
    // The earlier run must have ended before client_ and run_ are replaced, or two tasks would
    // write the same snapshot and stream.
    co_await stop_updater();
    client_ = std::make_shared<AcClient>(std::move(*opened));
    run_ = std::make_shared<UpdaterRun>();
    // Set before the task is spawned. Set afterwards, it could overwrite the false of a run that
    // gave up straight away.
    state_->connected.store(true);
    asio::co_spawn(co_await asio::this_coro::executor,
                   ac_state_updater(client_, state_, run_,
                                    UpdaterSettings{options_.stale_deadline, options_.off_retry,
                                                    options_.publish_interval, options_.off_limit}),
                   asio::detached);
    // A missing content folder costs only the names, so it leads to a warning and the connection
    // stands.
    content_available_ = has_content_folder(resolve());
    if (!content_available_) {
      log->warn(
          "AC content directory not found — car/track name resolution unavailable. Set AC "
          "install directory in Settings.");
    }
    co_return BridgeResult<void>{};
  }

  BridgeTask<void> disconnect() override {
    // Cleared first, so the getters refuse while the task is still winding down.
    state_->connected.store(false);
    co_await stop_updater();
    client_.reset();
    co_return BridgeResult<void>{};
  }

  SimConnection connection_status() const override {
    const bool connected = state_->connected.load();
    SimConnection c;
    c.simulator = Simulator::AssettoCorsa;
    c.detected = c.connected = connected;
    c.quality = connected ? 1.0f : 0.0f;
    c.adapter = std::string(kAcAdapterName);
    // Uses the result stored by connect or configure_status, so asking for the status does not
    // search for the folder.
    if (connected && !content_available_) c.warnings.emplace_back(kContentWarning);
    return c;
  }

  bool is_connected() const override { return state_->connected.load(); }

  BridgeTask<TelemetryFrame> get_telemetry() const override {
    // Two levels are tested here and in the getters below: an empty outer value is an error such
    // as not connected, an empty inner one means no snapshot yet and gives a default answer.
    auto snap = latest();
    if (!snap) co_return std::unexpected(snap.error());
    if (!*snap) co_return TelemetryFrame{};
    co_return ac_build_frame(**snap);
  }

  BridgeTask<ExtendedTelemetry> get_extended_telemetry() const override {
    auto snap = latest();
    if (!snap) co_return std::unexpected(snap.error());
    if (!*snap) co_return ExtendedTelemetry{};
    // The setup is asked for on each call and not kept in the adapter, unlike car and track
    // details.
    co_return ac_build_extended(**snap, setup_for(**snap));
  }

  BridgeTask<TelemetryReceiver> subscribe_telemetry() override { co_return stream_.subscribe(); }

  BridgeTask<void> unsubscribe_telemetry() override {
    stream_.unsubscribe();
    co_return BridgeResult<void>{};
  }

  BridgeTask<SessionInfo> get_session() const override {
    auto snap = latest();
    if (!snap) co_return std::unexpected(snap.error());
    if (!*snap) co_return SessionInfo{};
    co_return ac_build_session(
        **snap, track_meta((*snap)->statics->track, (*snap)->statics->track_configuration));
  }

  BridgeTask<Standings> get_standings() const override {
    auto snap = latest();
    if (!snap) co_return std::unexpected(snap.error());
    if (!*snap) co_return Standings{};
    co_return ac_build_standings(**snap, car_meta((*snap)->statics->car_model),
                                 unix_millis(std::chrono::system_clock::now()));
  }

  BridgeTask<Driver> get_driver(std::int32_t car_idx) const override {
    auto snap = latest();
    if (!snap) co_return std::unexpected(snap.error());
    if (!*snap) co_return Driver{};
    co_return driver(**snap, car_idx);
  }

  BridgeTask<Driver> get_player() const override {
    auto snap = latest();
    if (!snap) co_return std::unexpected(snap.error());
    if (!*snap) {
      Driver empty;
      // Marked as the player even before the first snapshot, when nothing else is known.
      empty.isPlayer = true;
      co_return empty;
    }
    // Passing the snapshot's own player id makes driver() take its player branch, with the car
    // details.
    co_return driver(**snap, (*snap)->graphics->player_car_id);
  }

  BridgeTask<SimExtras> get_extras() const override {
    auto snap = latest();
    if (!snap) co_return std::unexpected(snap.error());
    if (!*snap) co_return SimExtras{ACExtras{}};
    co_return SimExtras{ac_build_extras(**snap, setup_for(**snap))};
  }

  void configure(std::string_view key, std::string_view value) override {
    auto log = support::log::get(kAcLogTarget);
    if (key != "install_dir") {
      log->debug("AC: unknown config key '{}'", key);
      return;
    }
    // An empty value removes the override, and resolve() then relies on discovery. Caches and the
    // content flag keep their old values until configure_status runs.
    install_dir_override_ =
        value.empty() ? std::nullopt : std::optional<std::string>(std::string(value));
    log->info("AC install_dir override set to: {}",
              install_dir_override_
                  ? "Some(" + support::text::debug_quoted(*install_dir_override_) + ")"
                  : std::string("None"));
  }

  std::optional<std::string> get_config(std::string_view key) const override {
    if (key != "detected_install_dir") return std::nullopt;
    // Resolved on the spot, so the answer follows an override set by configure even before
    // configure_status.
    auto folder = resolve();
    if (!folder) return std::nullopt;
    return platform::utf8_lossy(folder->string());
  }

  asio::awaitable<SimConnection> configure_status() override {
    support::log::get(kAcLogTarget)
        ->info("Applying AC config change — clearing resolved content...");
    // The entries were loaded from the former folder and are matched by name only, so without this
    // the same car or track would go on showing the old details.
    if (auto car = car_cache_->lock()) (*car)->reset();
    if (auto track = track_cache_->lock()) (*track)->reset();
    // Must come before connection_status, which reads this flag for its warning.
    content_available_ = has_content_folder(resolve());
    co_return connection_status();
  }

 private:
  // Not connected: the error. Connected: the snapshot, or nothing before the first one.
  BridgeResult<std::optional<AcSnapshot>> latest() const {
    if (!state_->connected.load()) {
      return std::unexpected(BridgeError::not_connected(std::string(kNotConnected)));
    }
    auto snap = state_->snapshot.read();
    // A failed read lock is treated like a missing snapshot, not as an error.
    if (!snap) return std::optional<AcSnapshot>{};
    // Returns a copy, so the lock is held for the copying only and not while a caller builds its
    // answer.
    return **snap;
  }

  std::optional<fs::path> resolve() const {
    return resolve_ac_content_dir(install_dir_override_, discovery_);
  }

  // Keeps the details of the last car. The cache stays locked while loading, so a second caller
  // waits and then finds the entry.
  std::optional<CarMeta> car_meta(const std::string& car) const {
    auto cache = car_cache_->lock();
    if (!cache) return std::nullopt;
    auto& entry = **cache;
    if (entry && entry->car == car) return entry;
    // Dropped before the checks below, so a name that is refused or not found does not leave
    // another car's details behind.
    entry.reset();
    // The name is used to look inside the content folder, so anything but a plain component is
    // turned away before that.
    if (!is_plain_component(car)) return std::nullopt;
    // Without a folder the entry stays empty, and the next call tries again.
    if (auto folder = resolve()) entry = load_car_meta(*folder, car);
    return entry;
  }

  std::optional<TrackMeta> track_meta(const std::string& track, const std::string& layout) const {
    auto cache = track_cache_->lock();
    if (!cache) return std::nullopt;
    auto& entry = **cache;
    // Track and layout must both match; the same track with another layout is loaded anew and
    // replaces the entry.
    if (entry && entry->track == track && entry->config == layout) return entry;
    entry.reset();
    // An empty layout is allowed, for tracks without one; an empty or otherwise unusual track name
    // is left to is_plain_component.
    if (!is_plain_component(track) || (!layout.empty() && !is_plain_component(layout))) {
      return std::nullopt;
    }
    if (auto folder = resolve()) entry = load_track_meta(*folder, track, layout);
    return entry;
  }

  std::optional<AcSetupFile> setup_for(const AcSnapshot& snap) const {
    const AcStatic& st = *snap.statics;
    // A profile given in the options takes the place of the default search location.
    if (options_.setups_profile) {
      return find_latest_ac_setup_in(*options_.setups_profile, st.car_model, st.track,
                                     st.track_configuration);
    }
    return find_latest_ac_setup(st.car_model, st.track, st.track_configuration);
  }

  Driver driver(const AcSnapshot& snap, std::int32_t car_idx) const {
    // The shared pages' car details belong to the player, so any other index gets an entry made
    // from the index alone.
    if (car_idx != snap.graphics->player_car_id) return ac_other_driver(car_idx);
    return ac_player_driver(snap, car_meta(snap.statics->car_model));
  }

  // Asks the running update task to end and waits until it has.
  asio::awaitable<void> stop_updater() {
    // Nothing to stop before the first connect or after an earlier stop, so calling it again does
    // no harm.
    if (!run_) co_return;
    {
      // Held only to set the flag. The wait below must not hold it, because the task may need this
      // lock in order to finish.
      std::lock_guard lock(state_->lifecycle);
      run_->stop.store(true);
    }
    while (!run_->ended.load()) co_await sleep_for(std::chrono::milliseconds(1));
    run_.reset();
  }

  // Members are built in the order declared here: discovery_ reads options_, and stream_ refers
  // into *state_, so each must stay below what it uses.
  AcAdapterOptions options_;
  AcDiscovery discovery_;
  std::shared_ptr<AcState> state_;
  std::shared_ptr<support::Mutex<std::optional<CarMeta>>> car_cache_;
  std::shared_ptr<support::Mutex<std::optional<TrackMeta>>> track_cache_;
  // Refers into *state_; stays valid because state_ is never pointed at another object.
  TelemetryPublisher& stream_;
  std::shared_ptr<AcClient> client_;
  // Null when there is no run to wait for; a run that gave up by itself stays here until
  // stop_updater clears it.
  std::shared_ptr<UpdaterRun> run_;
  std::optional<std::string> install_dir_override_;
  bool content_available_ = false;
};

}  // namespace

std::unique_ptr<SimAdapter> make_ac_adapter(AcAdapterOptions options) {
  return std::make_unique<AssettoCorsaAdapter>(std::move(options));
}

}  // namespace sim_bridge
