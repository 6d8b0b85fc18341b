/*
 * Presents the running game to the bridge as a SimAdapter fed from shared memory. Connecting opens
 * the shared objects, takes a first snapshot and starts a capture thread that keeps replacing the
 * snapshot in a shared cache, while a monitor coroutine watches for the game going away. Data
 * queries work on the cached snapshot they get through latest(), and subscribers read a stream the
 * thread publishes to. The connected flag decides whether queries answer, and the thread and the
 * monitor can clear it too.
 */
#include "sim_bridge/adapters/lmu/lmu_adapter.hpp"

#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <system_error>
#include <thread>

#include "lmu_capture.hpp"
#include "sim_bridge/adapters/lmu/lmu_dump.hpp"
#include "sim_bridge/adapters/lmu/lmu_setups.hpp"
#include "sim_bridge/adapters/lmu/lmu_translate.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace sim_bridge {
namespace {

using namespace lmu;

constexpr std::string_view kNotConnected = "LMU not connected";
constexpr std::string_view kNoSnapshot = "LMU has not published telemetry yet";
constexpr std::string_view kCachePoisoned = "LMU snapshot cache is poisoned";
constexpr std::string_view kLookupWarning =
    "Vehicle lookup not loaded — car names will be unknown. The lookup will be fetched from cloud "
    "automatically.";

// Counts successful session queries of the whole process; queries 0, 60 and 240 dump.
std::atomic<std::uint32_t> g_shm_dump_counter{0};

class LeMansUltimateAdapter final : public SimAdapter {
 public:
  explicit LeMansUltimateAdapter(LmuAdapterOptions options)
      : options_(std::move(options)), shared_(std::make_shared<LmuShared>()) {
    if (!options_.process_lister) {
      // The system lister is handed out by reference and isn't owned here, so the deleter does
      // nothing.
      options_.process_lister = std::shared_ptr<const platform::ProcessLister>(
          &platform::system_process_lister(), [](const platform::ProcessLister*) {});
    }
    if (options_.open_attempts < 1) options_.open_attempts = 1;
  }

  ~LeMansUltimateAdapter() override {
    // The monitor may still be waiting on its timer with its own reference to the shared state.
    // Clearing the flag makes it end at its next check, after this object is gone.
    shared_->connected.store(false);
    stop_capture_worker();
  }

  Simulator simulator() const override { return Simulator::LeMansUltimate; }

  Capabilities capabilities() const override {
    Capabilities c;
    c.simulator = Simulator::LeMansUltimate;
    c.adapterName = "Le Mans Ultimate (rivlet/rF2)";
    c.liveTelemetry = true;
    c.telemetryRate = 60;
    c.extendedTelemetry = true;
    c.sessionInfo = true;
    c.standings = true;
    c.sectorTimes = true;
    c.driverInfo = true;
    c.carInfo = true;
    c.fuelCalculations = true;
    return c;
  }

  BridgeTask<void> connect() override {
    auto log = support::log::get(kLmuLogTarget);
    log->info("Attempting to connect to LMU via native shared memory (LMU_Data)...");
    auto executor = co_await asio::this_coro::executor;

    std::optional<LmuSharedObjects> objects;
    // Waits only between attempts, so three attempts mean two waits. The timer suspends the
    // coroutine and leaves the executor free for other work.
    for (int attempt = 1;; ++attempt) {
      auto opened = lmu_open_shared_objects(options_.names);
      if (opened) {
        objects = std::move(*opened);
        break;
      }
      if (attempt >= options_.open_attempts) {
        shared_->connected.store(false);
        if (opened.error() == LmuOpenFailure::too_small) {
          co_return std::unexpected(BridgeError::not_connected(
              "LMU shared memory (LMU_Data) is smaller than the " + std::to_string(kSnapshotSize) +
              " bytes this adapter reads (unsupported game version?)"));
        }
        co_return std::unexpected(
            BridgeError::not_connected("LMU shared memory (LMU_Data) not available"));
      }
      asio::steady_timer timer(executor, options_.open_retry_interval);
      co_await timer.async_wait(asio::use_awaitable);
    }

    // Taken before the old worker is stopped, so a failed first copy leaves an earlier worker and
    // its cache as they were.
    auto initial = lmu_copy_snapshot(*objects, options_.lock_timing);
    if (!initial) {
      co_return std::unexpected(
          BridgeError::not_connected("Could not take initial LMU snapshot: " + initial.error()));
    }

    // The order matters. Stopping raises the stop flag and empties the cache, so the flag is
    // lowered only afterwards, or the new worker would leave its loop at once, and the first
    // snapshot is stored only afterwards, or it would be wiped.
    stop_capture_worker();
    shared_->stop.store(false);
    // Gives the worker a starting point for comparison: if its first copy shows the same player id
    // and elapsed time, it isn't published as new telemetry.
    const LmuPlayerRecord start = lmu_player_record(**initial);
    {
      auto cache = shared_->cache.write();
      if (!cache) co_return std::unexpected(BridgeError::parse_error(std::string(kCachePoisoned)));
      **cache = *initial;
    }

    try {
      // The shared objects move into the thread, which releases them when it ends. The thread
      // holds its own reference to the shared state.
      worker_ = std::jthread([objects = std::move(*objects), start, shared = shared_,
                              timing = options_.lock_timing]() mutable {
        pthread_setname_np(pthread_self(), "lmu-capture");
        try {
          lmu_capture_worker(std::move(objects), start, shared, timing);
        } catch (...) {
          // An exception leaving a thread's function would end the whole process. It becomes a
          // flag instead, which is logged when the worker is next joined.
          shared->worker_panicked.store(true);
          shared->connected.store(false);
        }
      });
    } catch (const std::system_error& e) {
      co_return std::unexpected(BridgeError::not_connected(
          std::string("Failed to start LMU capture worker: ") + e.what()));
    }

    log->info("Connected to LMU native shared memory using event-driven locked snapshots");
    shared_->connected.store(true);
    // The monitor ends at the first check that finds the connected flag down, so the flag is
    // raised before it is spawned. It shares ownership of the state and the lister and can outlive
    // the adapter.
    asio::co_spawn(executor,
                   lmu_state_monitor(shared_, options_.monitor_interval, options_.process_lister),
                   asio::detached);

    const std::size_t entries = vehicle_lookup_size(shared_->lookup);
    if (entries == 0) {
      log->info(
          "LMU vehicle lookup is empty — car names will be unknown until lookup is loaded from "
          "cloud");
    } else {
      log->info("LMU vehicle lookup has {} entries", entries);
    }
    co_return BridgeResult<void>{};
  }

  BridgeTask<void> disconnect() override {
    // Cleared before the join, so queries made meanwhile report "not connected". The worker looks
    // at the stop flag between event waits of up to 250 ms, so the join can block the caller for
    // about that long.
    shared_->connected.store(false);
    stop_capture_worker();
    co_return BridgeResult<void>{};
  }

  SimConnection connection_status() const override {
    SimConnection c;
    c.simulator = Simulator::LeMansUltimate;
    c.adapter = "LMU (native shared memory)";
    if (shared_->connected.load()) {
      c.detected = true;
      c.connected = true;
      c.quality = 1.0f;
      if (vehicle_lookup_size(shared_->lookup) == 0) c.warnings.emplace_back(kLookupWarning);
    }
    return c;
  }

  bool is_connected() const override { return shared_->connected.load(); }

  BridgeTask<TelemetryFrame> get_telemetry() const override {
    auto snapshot = latest();
    if (!snapshot) co_return std::unexpected(snapshot.error());
    co_return lmu_build_frame(**snapshot);
  }

  BridgeTask<ExtendedTelemetry> get_extended_telemetry() const override {
    auto snapshot = latest();
    if (!snapshot) co_return std::unexpected(snapshot.error());
    std::optional<std::string> setup;
    if (auto found = lmu_scan_setups(**snapshot)) setup = found->name;
    co_return lmu_build_extended(**snapshot, std::move(setup));
  }

  BridgeTask<TelemetryReceiver> subscribe_telemetry() override {
    co_return shared_->stream.subscribe();
  }

  BridgeTask<void> unsubscribe_telemetry() override {
    shared_->stream.unsubscribe();
    co_return BridgeResult<void>{};
  }

  BridgeTask<SessionInfo> get_session() const override {
    auto snapshot = latest();
    if (!snapshot) co_return std::unexpected(snapshot.error());
    // fetch_add returns the count before the increment, so the first successful query is number 0
    // and is dumped.
    const std::uint32_t number = g_shm_dump_counter.fetch_add(1);
    if (lmu_dump_due(number)) dump(number, **snapshot);
    co_return lmu_build_session(**snapshot);
  }

  BridgeTask<Standings> get_standings() const override {
    auto snapshot = latest();
    if (!snapshot) co_return std::unexpected(snapshot.error());
    co_return lmu_build_standings(**snapshot, shared_->lookup,
                                  unix_millis(std::chrono::system_clock::now()));
  }

  BridgeTask<Driver> get_driver(std::int32_t car_idx) const override {
    co_return driver_by_id(car_idx);
  }

  BridgeTask<Driver> get_player() const override {
    auto snapshot = latest();
    if (!snapshot) co_return std::unexpected(snapshot.error());
    const auto flagged = find_flagged_slot(**snapshot);
    // With no car flagged as the player this is still a success: the caller gets an empty driver
    // marked as the player.
    if (!flagged) {
      Driver d = lmu_empty_driver();
      d.isPlayer = true;
      co_return d;
    }
    // Passes on the id and not the slot, because driver_by_id fetches the cached snapshot again
    // and may get a newer one.
    co_return driver_by_id((*snapshot)->scoring[*flagged].id);
  }

  BridgeTask<SimExtras> get_extras() const override {
    auto snapshot = latest();
    if (!snapshot) co_return std::unexpected(snapshot.error());
    std::optional<LmuSetupName> setup;
    if (auto found = lmu_scan_setups(**snapshot)) {
      setup = LmuSetupName{found->name, support_path_text(found->path)};
    }
    co_return lmu_build_extras(**snapshot, setup);
  }

  void configure(std::string_view key, std::string_view value) override {
    auto log = support::log::get(kLmuLogTarget);
    if (key != "vehicle_lookup") {
      log->debug("LMU: unknown config key '{}'", key);
      return;
    }
    auto parsed = parse_vehicle_lookup(value);
    // Parsing finishes before the shared lookup is touched, so bad JSON leaves the earlier lookup
    // in place.
    if (!parsed) {
      log->warn("Failed to parse vehicle_lookup JSON: {}", parsed.error());
      return;
    }
    // Read before the move below, after which the size of the parsed table can't be relied on.
    const std::size_t entries = parsed->size();
    if (auto guard = shared_->lookup.lock()) **guard = std::move(*parsed);
    log->info("LMU vehicle lookup loaded: {} entries", entries);
  }

 private:
  // Returns a shared pointer to the snapshot, so the read lock is held only for the copy of that
  // pointer. A caller can go on reading its snapshot while the worker publishes newer ones, since
  // the worker reuses a buffer only once nobody else holds it.
  BridgeResult<LmuSnapshot> latest() const {
    if (!shared_->connected.load()) {
      return std::unexpected(BridgeError::not_connected(std::string(kNotConnected)));
    }
    auto cache = shared_->cache.read();
    if (!cache) return std::unexpected(BridgeError::parse_error(std::string(kCachePoisoned)));
    if (!**cache) return std::unexpected(BridgeError::not_connected(std::string(kNoSnapshot)));
    return **cache;
  }

  BridgeResult<Driver> driver_by_id(std::int32_t id) const {
    auto snapshot = latest();
    if (!snapshot) return std::unexpected(snapshot.error());
    return lmu_build_driver_by_id(**snapshot, shared_->lookup, id);
  }

  void dump(std::uint32_t number, const LmuData& data) const {
    auto log = support::log::get(kLmuLogTarget);
    // Saves formatting lines that would be dropped. The query has already been counted, so a dump
    // skipped here isn't made up for later.
    if (!log->should_log(spdlog::level::info)) return;
    std::optional<std::size_t> entries;
    if (auto guard = shared_->lookup.lock()) entries = (*guard)->size();
    for (const std::string& line : lmu_shm_dump_lines(number, data, entries)) {
      log->info("{}", line);
    }
  }

  static std::string support_path_text(const std::filesystem::path& path);

  // Can be called with no worker running, as on a first connect: it then only raises the stop flag
  // and empties the cache.
  void stop_capture_worker() {
    shared_->stop.store(true);
    if (worker_.joinable()) {
      worker_.join();
      // Read after the join, when the worker can no longer set it. The exchange also clears it, so
      // one failure is logged once and doesn't carry over to the next connection.
      if (shared_->worker_panicked.exchange(false)) {
        support::log::get(kLmuLogTarget)->warn("LMU capture worker stopped after a panic");
      }
    }
    // Emptied only after the join, since a worker still running could fill the cache again.
    if (auto cache = shared_->cache.write()) (*cache)->reset();
  }

  LmuAdapterOptions options_;
  std::shared_ptr<LmuShared> shared_;
  // Asked to end through the shared stop flag and not the thread's own stop token, which the
  // worker's body doesn't take. Joining without raising that flag first could wait for as long as
  // the game runs.
  std::jthread worker_;
};

std::string LeMansUltimateAdapter::support_path_text(const std::filesystem::path& path) {
  return support::text::decode_utf8_lossy(path.string());
}

}  // namespace

std::unique_ptr<SimAdapter> make_lmu_adapter(LmuAdapterOptions options) {
  return std::make_unique<LeMansUltimateAdapter>(std::move(options));
}

}  // namespace sim_bridge
