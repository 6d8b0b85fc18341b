/*
 * Implements the AC EVO adapter on top of three shared memory pages. Connecting opens the pages,
 * decodes one sample to prove they are usable, caches it and starts a capture thread, which then
 * refreshes the cache and publishes frames. Query methods that need data translate whichever
 * sample is cached at the moment of the call. Adapter and thread meet in one AcEvoShared block
 * that holds the stop and connected flags, the locked cache and the telemetry stream.
 */
#include "sim_bridge/adapters/ac_evo/acevo_adapter.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "acevo_capture.hpp"
#include "sim_bridge/adapters/ac_evo/acevo_translate.hpp"

namespace sim_bridge {
namespace {

using namespace acevo;

constexpr std::string_view kUnavailable =
    "AC EVO shared memory is unavailable; enter a driving session and ensure the SDK is enabled";
constexpr std::string_view kNoSample = "AC EVO has not published telemetry";
constexpr std::string_view kCachePoisoned = "AC EVO sample cache is poisoned";

// A page that cannot be opened and one of size zero give the same empty result, so the caller
// reports both with one message.
std::optional<platform::SharedMemory> open_page(const std::string& name) {
  auto view = platform::open_readonly(name);
  if (!view || view->size() == 0) return std::nullopt;
  return std::move(*view);
}

class AssettoCorsaEvoAdapter final : public SimAdapter {
 public:
  explicit AssettoCorsaEvoAdapter(AcEvoAdapterOptions options)
      : options_(std::move(options)), shared_(std::make_shared<AcEvoShared>()) {
    if (!options_.process_lister) {
      // The default lister is obtained by reference and is not owned here, so the deleter does
      // nothing; an ordinary deleter would destroy it along with the last copy of the pointer.
      options_.process_lister = std::shared_ptr<const platform::ProcessLister>(
          &platform::system_process_lister(), [](const platform::ProcessLister*) {});
    }
  }

  // The capture loop watches the shared stop flag, not the jthread's own stop token. Leaving the
  // work to the jthread destructor would therefore join a thread that was never told to end.
  ~AssettoCorsaEvoAdapter() override { stop_capture(); }

  Simulator simulator() const override { return Simulator::AssettoCorsaEvo; }
  Capabilities capabilities() const override { return acevo_capabilities(); }

  // The whole connect runs without suspending, so it is a plain function.
  BridgeTask<void> connect() override { co_return open_and_start(); }

  BridgeTask<void> disconnect() override {
    // Cleared before the join, so callers see the adapter as disconnected while the thread is
    // still finishing its last pass.
    shared_->connected.store(false);
    stop_capture();
    co_return BridgeResult<void>{};
  }

  SimConnection connection_status() const override {
    // Read once, so the fields below agree with each other even if the capture thread clears the
    // flag meanwhile.
    const bool connected = shared_->connected.load();
    SimConnection c;
    c.simulator = Simulator::AssettoCorsaEvo;
    c.detected = c.connected = connected;
    c.quality = connected ? 1.0f : 0.0f;
    if (connected) c.lastUpdate = wall_clock_ms();
    c.adapter = "AC EVO (native shared memory)";
    return c;
  }

  bool is_connected() const override { return shared_->connected.load(); }

  BridgeTask<TelemetryFrame> get_telemetry() const override {
    // The result holds a shared reference to an immutable sample. The frame is built from it
    // without the cache lock, and the capture thread may store a newer sample in the meantime.
    auto s = latest();
    if (!s) co_return std::unexpected(s.error());
    co_return acevo_build_frame(**s, wall_clock_ms());
  }

  BridgeTask<ExtendedTelemetry> get_extended_telemetry() const override {
    auto s = latest();
    if (!s) co_return std::unexpected(s.error());
    co_return acevo_build_extended(**s, wall_clock_ms());
  }

  BridgeTask<TelemetryReceiver> subscribe_telemetry() override {
    // Needs no connection: the stream lives in shared_, which is created once in the constructor
    // and kept across reconnects.
    co_return shared_->stream.subscribe();
  }

  BridgeTask<void> unsubscribe_telemetry() override {
    shared_->stream.unsubscribe();
    co_return BridgeResult<void>{};
  }

  BridgeTask<SessionInfo> get_session() const override {
    auto s = latest();
    if (!s) co_return std::unexpected(s.error());
    co_return acevo_build_session(**s);
  }

  BridgeTask<Standings> get_standings() const override {
    auto s = latest();
    if (!s) co_return std::unexpected(s.error());
    co_return acevo_build_standings(**s, wall_clock_ms());
  }

  BridgeTask<Driver> get_driver(std::int32_t car_idx) const override {
    // Index 0 is the player. The check comes before the cache lookup, so index 3 gives
    // feature-unavailable even when nothing is connected.
    if (car_idx != 0) {
      co_return std::unexpected(BridgeError::feature_unavailable(
          "AC EVO opponent identity is not exposed by this SDK page"));
    }
    auto s = latest();
    if (!s) co_return std::unexpected(s.error());
    co_return acevo_player_driver(**s);
  }

  BridgeTask<Driver> get_player() const override {
    auto s = latest();
    if (!s) co_return std::unexpected(s.error());
    co_return acevo_player_driver(**s);
  }

  BridgeTask<SimExtras> get_extras() const override { co_return acevo_build_extras(); }

 private:
  BridgeResult<void> open_and_start() {
    AcEvoPages pages;
    auto physics = open_page(options_.names.physics);
    // Each page is opened only if the one before it was, so the single test of statics covers all
    // three and makes the dereferences below valid.
    auto graphics = physics ? open_page(options_.names.graphics) : std::nullopt;
    auto statics = graphics ? open_page(options_.names.statics) : std::nullopt;
    if (!statics) return std::unexpected(BridgeError::not_connected(std::string(kUnavailable)));
    pages.physics = std::move(*physics);
    pages.graphics = std::move(*graphics);
    pages.statics = std::move(*statics);

    // Pages are copied and decoded before the running capture is touched, so a reconnect that
    // fails up to here leaves the old thread and its sample in place.
    auto snapshot = acevo_stable_snapshot(pages.views(), options_.copy_hooks);
    if (!snapshot && snapshot.error() == AcEvoCopyFailure::page_lost) {
      return std::unexpected(BridgeError::not_connected(std::string(kUnavailable)));
    }
    if (!snapshot) {
      return std::unexpected(BridgeError::parse_error("Could not obtain a stable AC EVO snapshot"));
    }
    auto sample = acevo_decode_sample(snapshot->physics, snapshot->graphics, snapshot->statics);
    if (!sample) {
      return std::unexpected(
          BridgeError::parse_error("AC EVO SDK page size/version is unsupported"));
    }

    // The old thread must be joined before the stop flag is cleared, because old and new loops
    // share that flag and the old one could otherwise carry on. This call also empties the cache,
    // so the new sample is stored afterwards.
    stop_capture();
    shared_->stop.store(false);
    {
      // Storing the verified sample lets queries succeed as soon as connect returns, without
      // waiting for the first pass. The block releases the write lock before the thread starts.
      auto cache = shared_->latest.write();
      if (!cache) return std::unexpected(BridgeError::internal(std::string(kCachePoisoned)));
      **cache = std::make_shared<const AcEvoSample>(std::move(*sample));
    }

    AcEvoCaptureSettings settings;
    settings.pass_interval = options_.pass_interval;
    settings.idle_before_check = options_.idle_before_check;
    settings.check_interval = options_.check_interval;
    settings.lister = options_.process_lister;
    settings.hooks = options_.copy_hooks;
    try {
      // The closure takes over the pages and holds its own reference to the shared block. It is
      // mutable because both are moved on into the loop.
      capture_ = std::jthread(
          [pages = std::move(pages), shared = shared_, settings = std::move(settings)]() mutable {
            // Linux allows 15 characters in a thread name; this one has 13.
            pthread_setname_np(pthread_self(), "acevo-capture");
            acevo_capture_loop(std::move(pages), std::move(shared), std::move(settings));
          });
    } catch (const std::system_error& e) {
      return std::unexpected(
          BridgeError::internal(std::string("Could not start AC EVO capture: ") + e.what()));
    }
    shared_->connected.store(true);
    return BridgeResult<void>{};
  }

  BridgeResult<SampleRef> latest() const {
    auto cache = shared_->latest.read();
    if (!cache) return std::unexpected(BridgeError::internal(std::string(kCachePoisoned)));
    // The first star unwraps the lock result and the second reaches the stored pointer, which is
    // null before a successful connect and after stop_capture. Returning copies the pointer, so
    // the read lock is held only briefly.
    if (!**cache) return std::unexpected(BridgeError::not_connected(std::string(kNoSample)));
    return **cache;
  }

  // Works in any state, since joinable is false when no thread was started. The sample is reset
  // after the join; done earlier, the loop could store another one. A poisoned cache is left as it
  // is.
  void stop_capture() {
    shared_->stop.store(true);
    if (capture_.joinable()) capture_.join();
    capture_ = std::jthread();
    if (auto cache = shared_->latest.write()) (*cache)->reset();
  }

  AcEvoAdapterOptions options_;
  std::shared_ptr<AcEvoShared> shared_;
  std::jthread capture_;
};

}  // namespace

AcEvoPageNames AcEvoPageNames::with_prefix(std::string_view prefix) {
  AcEvoPageNames names;
  const std::string p(prefix);
  // The prefix goes between the namespace part and the page name: "x_" gives
  // Local\x_acevo_pmf_physics.
  names.physics = "Local\\" + p + "acevo_pmf_physics";
  names.graphics = "Local\\" + p + "acevo_pmf_graphics";
  names.statics = "Local\\" + p + "acevo_pmf_static";
  return names;
}

std::unique_ptr<SimAdapter> make_ac_evo_adapter(AcEvoAdapterOptions options) {
  return std::make_unique<AssettoCorsaEvoAdapter>(std::move(options));
}

SharedAdapter make_shared_ac_evo_adapter() { return SharedAdapter::adopt(make_ac_evo_adapter()); }

}  // namespace sim_bridge
