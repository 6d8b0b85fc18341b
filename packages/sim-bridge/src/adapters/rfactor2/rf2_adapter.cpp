/*
 * Serves rFactor 2 and Le Mans Ultimate data to the bridge from a background task. connect opens
 * the client and spawns rf2_state_updater, which waits for changed buffers, stores each snapshot
 * in the shared cache and publishes a frame to receivers when telemetry has moved on. The getters
 * never touch shared memory: they copy the cached snapshot through latest and build their answer
 * from it. A generation number ties these together, since moving it is how connect, disconnect and
 * the destructor retire a running task.
 */
#include "sim_bridge/adapters/rfactor2/rf2_adapter.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <optional>

#include "sim_bridge/adapters/common/frame_gaps.hpp"
#include "sim_bridge/adapters/rfactor2/rf2_translate.hpp"
#include "support/log.hpp"

namespace sim_bridge {

using namespace rf2;

// The latest published snapshot, and which update task published it.
struct Rf2Cache {
  // Empty from connect until the task stores a first change; the getters then answer with default
  // values instead of an error.
  std::optional<Rf2Snapshot> snapshot;
  std::uint64_t owner = 0;
};

// What the adapter shares with its update task.
struct Rf2Shared {
  std::atomic<bool> connected{false};
  // The number of the update task that may run; connect and disconnect move it, which ends any
  // older task at its next look.
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::size_t> running{0};
  support::RwLock<Rf2Cache> cache;
  TelemetryPublisher stream{kNativeBroadcastCapacity};
};

namespace {

constexpr std::string_view kNotConnected = "rF2/LMU not connected";
constexpr std::string_view kCachePoisoned = "Lock poisoned: rF2 snapshot cache";

struct UpdaterSettings {
  std::chrono::milliseconds update_interval;
  std::chrono::milliseconds poll_interval;
  Simulator simulator;
};

// Counts the task while it lives; at its end it empties the cache it was the last to fill.
class UpdaterScope {
 public:
  UpdaterScope(std::shared_ptr<Rf2Shared> shared, std::uint64_t generation)
      : shared_(std::move(shared)), generation_(generation) {
    shared_->running.fetch_add(1);
  }
  // Clears the cache before the count drops, so a count of zero means the last task has finished
  // its cleanup. The owner test keeps a replaced task from wiping what its successor stored,
  // because connect has already set owner to the newer number.
  ~UpdaterScope() {
    if (auto cache = shared_->cache.write(); cache && (*cache)->owner == generation_) {
      (*cache)->snapshot.reset();
    }
    shared_->running.fetch_sub(1);
  }
  // A copy would lower the running count a second time without having raised it.
  UpdaterScope(const UpdaterScope&) = delete;
  UpdaterScope& operator=(const UpdaterScope&) = delete;

 private:
  std::shared_ptr<Rf2Shared> shared_;
  std::uint64_t generation_;
};

// Takes its shared pointers by value, so the client and the shared state outlive the adapter for
// as long as the coroutine still runs.
asio::awaitable<void> rf2_state_updater(std::shared_ptr<Rf2Client> client,
                                        std::shared_ptr<Rf2Shared> shared, std::uint64_t generation,
                                        UpdaterSettings settings) {
  // Declared outside the try block so that its cleanup also runs after a caught exception.
  UpdaterScope scope(shared, generation);
  auto live = [&shared, generation] { return shared->generation.load() == generation; };
  try {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::optional<std::uint32_t> last_version;
    FrameGaps gaps(std::string(display_name(settings.simulator)), kRf2LogTarget);
    while (live()) {
      // live is handed down so the client can give up between polls once the generation has moved.
      auto snapshot = co_await client->wait_for_change(live, settings.poll_interval);
      if (!snapshot) {
        // No snapshot means either that the task was retired or that the client lost the mapping.
        // Only a loss in the current task may clear connected; a retired one would otherwise mark
        // its successor's connection as down.
        if (client->lost() && live()) {
          support::log::get(kRf2LogTarget)
              ->error("rF2 shared memory is no longer readable: {}; disconnecting",
                      *client->lost());
          shared->connected.store(false);
        }
        break;
      }
      {
        auto cache = shared->cache.write();
        if (!cache) break;
        // Checked under the lock, so a task that a reconnect replaced never stores again.
        if (!live()) break;
        (*cache)->snapshot = *snapshot;
        (*cache)->owner = generation;
      }
      // A frame is a new telemetry version (the buffer's begin and end counters equal and
      // moved); scoring and the other buffers change on clocks of their own.
      const auto& telemetry = snapshot->telemetry;
      std::uint32_t update_missed = 0;
      // Compared for difference and not for greater, so a counter that wraps past its 32-bit limit
      // still counts as new.
      const bool telemetry_new =
          telemetry && (!last_version || telemetry->version != *last_version);
      if (telemetry) last_version = telemetry->version;
      // Versions that pass while nobody listens must not be reported as missed to the next
      // receiver.
      if (!shared->stream.has_receivers()) gaps.reset();
      if (shared->stream.has_receivers()) {
        // The cache already holds this snapshot, so the getters see a scoring change even though
        // no frame goes out for it.
        if (!telemetry_new) continue;
        update_missed = gaps.step(telemetry->version);
        TelemetryUpdate update;
        update.frame = rf2_build_frame(*snapshot);
        update.published_at_ms = unix_millis(std::chrono::system_clock::now());
        update.simulator = settings.simulator;
        update.frames_missed = update_missed;
        // The player's telemetry runs on the game's clock; scoring's clock steps a few times a
        // second only.
        if (const auto* car = rf2_find_player(*snapshot).telemetry) {
          update.pace_time = car->elapsed_time;
        }
        shared->stream.publish(std::move(update));
        // The poll of the version counters paces the updater while frames are read.
        continue;
      }
      // Reached only without receivers; the task then refreshes the cache at most once per
      // update_interval.
      timer.expires_after(settings.update_interval);
      co_await timer.async_wait(asio::use_awaitable);
    }
  } catch (const std::exception& e) {
    support::log::get(kRf2LogTarget)->error("rF2 update task ended: {}", e.what());
  }
}

std::string display(Simulator simulator) { return std::string(display_name(simulator)); }

// The snapshot while connected (empty before the first one), or the error to answer.
BridgeResult<std::optional<Rf2Snapshot>> latest(Rf2Shared& shared) {
  // Tested before the cache, so a snapshot that a retired task has not yet cleared is not handed
  // out after a disconnect.
  if (!shared.connected.load()) {
    return std::unexpected(BridgeError::not_connected(std::string(kNotConnected)));
  }
  auto cache = shared.cache.read();
  if (!cache) return std::unexpected(BridgeError::internal(std::string(kCachePoisoned)));
  // Returns a copy, so the read lock is released before the caller builds its answer. The decoded
  // buffers sit behind shared pointers, which keeps the copy small.
  return (*cache)->snapshot;
}

}  // namespace

RFactor2Adapter::RFactor2Adapter(RFactor2AdapterOptions options)
    : options_(std::move(options)), shared_(std::make_shared<Rf2Shared>()) {}

// The task is not awaited here: it holds its own references and ends when it next compares the
// generation.
RFactor2Adapter::~RFactor2Adapter() {
  shared_->connected.store(false);
  shared_->generation.fetch_add(1);
}

Simulator RFactor2Adapter::simulator() const { return options_.simulator; }

Capabilities RFactor2Adapter::capabilities() const {
  Capabilities c;
  // Any simulator other than Le Mans Ultimate is reported as rFactor 2.
  const bool lmu = options_.simulator == Simulator::LeMansUltimate;
  c.simulator = lmu ? Simulator::LeMansUltimate : Simulator::RFactor2;
  c.adapterName = lmu ? "Le Mans Ultimate (rivlet/rF2)" : "rFactor 2 (rivlet)";
  c.telemetryRate = 60;
  c.liveTelemetry = c.extendedTelemetry = c.sessionInfo = c.standings = true;
  c.sectorTimes = c.driverInfo = c.carInfo = c.fuelCalculations = true;
  return c;
}

BridgeTask<void> RFactor2Adapter::connect() {
  auto log = support::log::get(kRf2LogTarget);
  const std::string name = display(options_.simulator);
  log->info("Attempting to connect to {} via rivlet rF2...", name);
  const auto deadline = std::chrono::steady_clock::now() + options_.connect_timeout;
  // A null client means the deadline passed before all the buffers could be opened.
  auto client = co_await Rf2Client::open(options_.client, deadline);
  if (!client) {
    shared_->connected.store(false);
    co_return std::unexpected(
        BridgeError::not_connected(name + " not running or shared memory plugin not installed"));
  }
  log->info("Connected to {} via rivlet rF2", name);

  // Whatever task a previous connect started ends now; the new one starts from an empty cache.
  std::uint64_t generation = 0;
  {
    auto cache = shared_->cache.write();
    if (!cache) co_return std::unexpected(BridgeError::internal(std::string(kCachePoisoned)));
    // The number moves under the same lock that the updater holds when it checks live, so an old
    // task either stored before the reset below or sees the new number. From 0 the first connect
    // starts task 1, a disconnect moves on to 2, and the next connect starts task 3.
    generation = shared_->generation.fetch_add(1) + 1;
    (*cache)->snapshot.reset();
    (*cache)->owner = generation;
  }
  client_ = client;
  shared_->connected.exchange(true);
  // Detached, so nothing awaits the task; moving the generation is how the adapter ends it.
  asio::co_spawn(co_await asio::this_coro::executor,
                 rf2_state_updater(std::move(client), shared_, generation,
                                   UpdaterSettings{options_.update_interval, options_.poll_interval,
                                                   options_.simulator}),
                 asio::detached);
  co_return BridgeResult<void>{};
}

BridgeTask<void> RFactor2Adapter::disconnect() {
  // Getters refuse from this point, before the task notices the new generation and clears the
  // cache.
  shared_->connected.exchange(false);
  shared_->generation.fetch_add(1);
  // Drops just the adapter's reference; the task's own keeps the client alive until it finishes.
  client_.reset();
  co_return BridgeResult<void>{};
}

SimConnection RFactor2Adapter::connection_status() const {
  const bool connected = shared_->connected.load();
  SimConnection c;
  c.simulator = options_.simulator;
  c.detected = c.connected = connected;
  c.quality = connected ? 1.0f : 0.0f;
  c.adapter = display(options_.simulator) + " (rivlet/rF2)";
  return c;
}

bool RFactor2Adapter::is_connected() const { return shared_->connected.load(); }

BridgeTask<TelemetryFrame> RFactor2Adapter::get_telemetry() const {
  auto s = latest(*shared_);
  if (!s) co_return std::unexpected(s.error());
  co_return *s ? rf2_build_frame(**s) : TelemetryFrame{};
}

BridgeTask<ExtendedTelemetry> RFactor2Adapter::get_extended_telemetry() const {
  auto s = latest(*shared_);
  if (!s) co_return std::unexpected(s.error());
  co_return *s ? rf2_build_extended(**s) : ExtendedTelemetry{};
}

BridgeTask<TelemetryReceiver> RFactor2Adapter::subscribe_telemetry() {
  co_return shared_->stream.subscribe();
}

BridgeTask<void> RFactor2Adapter::unsubscribe_telemetry() {
  shared_->stream.unsubscribe();
  co_return BridgeResult<void>{};
}

BridgeTask<SessionInfo> RFactor2Adapter::get_session() const {
  auto s = latest(*shared_);
  if (!s) co_return std::unexpected(s.error());
  co_return *s ? rf2_build_session(**s) : rf2_default_session();
}

BridgeTask<Standings> RFactor2Adapter::get_standings() const {
  auto s = latest(*shared_);
  if (!s) co_return std::unexpected(s.error());
  if (!*s) co_return Standings{};
  // Stamped with the time of the call, not the time the snapshot was stored.
  co_return rf2_build_standings(**s, unix_millis(std::chrono::system_clock::now()));
}

BridgeTask<Driver> RFactor2Adapter::get_driver(std::int32_t car_idx) const {
  auto s = latest(*shared_);
  if (!s) co_return std::unexpected(s.error());
  co_return *s ? rf2_driver_by_id(**s, car_idx) : rf2_empty_driver();
}

// Finds the player's id in one snapshot and then looks the driver up in the latest one, which may
// be newer or, after a disconnect in between, an error.
BridgeTask<Driver> RFactor2Adapter::get_player() const {
  std::optional<std::int32_t> player;
  {
    auto s = latest(*shared_);
    if (!s) co_return std::unexpected(s.error());
    if (*s) {
      const Rf2Player p = rf2_find_player(**s);
      if (p.scoring) player = p.id;
    }
  }  // the cache is released before get_driver takes it again
  // Having no snapshot, or no scoring entry for the player, ends here; the empty driver is still
  // marked as the player.
  if (!player) {
    Driver placeholder = rf2_empty_driver();
    placeholder.isPlayer = true;
    co_return placeholder;
  }
  co_return co_await get_driver(*player);
}

BridgeTask<SimExtras> RFactor2Adapter::get_extras() const {
  auto s = latest(*shared_);
  if (!s) co_return std::unexpected(s.error());
  co_return SimExtras{*s ? rf2_build_extras(**s) : rf2_default_extras()};
}

// Can exceed one for a moment after a reconnect, while the replaced task has not yet looked at the
// generation.
std::size_t RFactor2Adapter::running_update_tasks() const { return shared_->running.load(); }

std::unique_ptr<SimAdapter> make_rfactor2_adapter(RFactor2AdapterOptions options) {
  return std::make_unique<RFactor2Adapter>(std::move(options));
}

}  // namespace sim_bridge
