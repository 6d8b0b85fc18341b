/*
 * Presents the game's UDP output as a simulator adapter. A listener started by connect works on a
 * state object shared with the adapter, and the getters take the latest sample from that state and
 * translate it on demand. Being bound and being heard are kept apart: the socket can be open while
 * the game sends nothing, and the adapter then counts as detected but not connected. Changing the
 * port stops the listener, and a new connect is needed to listen again.
 */
#include "sim_bridge/adapters/forza_horizon_6/fh6_adapter.hpp"

#include <fmt/format.h>

#include <mutex>

#include "fh6_listener.hpp"
#include "sim_bridge/adapters/forza_horizon_6/fh6_translate.hpp"

namespace sim_bridge {
namespace {

using fh6::Fh6Listener;
using fh6::Fh6Shared;
using fh6::SampleRef;

// How recent the last packet must be for connection_status to report full quality.
constexpr std::uint64_t kFreshMs = 2000;
// Data Out goes on in menus and pauses: a game silent this long has it switched off or is gone,
// and no longer holds the bridge against another running game that has data.
constexpr std::uint64_t kQuietMs = 30'000;

// "+5301" and "05301" are ports; " 5301", "5301 ", "-5301", "+", "" and 65536 are not.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Only one sign is dropped, so "++5301" fails on its second plus.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so a long run of digits is refused before the 32-bit value can
    // overflow.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// The state is held through a shared pointer because the listener is handed it as well. Whatever
// replaces or ends the listener goes through stop_listener.
class ForzaHorizon6Adapter final : public SimAdapter {
 public:
  explicit ForzaHorizon6Adapter(Fh6AdapterOptions options)
      : shared_(std::make_shared<Fh6Shared>(
            options.clock ? *options.clock : support::time::real_system_clock(),
            options.repeated_warning_interval)),
        port_(options.udp_port) {}

  ~ForzaHorizon6Adapter() override { stop_listener(); }

  Simulator simulator() const override { return Simulator::ForzaHorizon6; }

  Capabilities capabilities() const override {
    Capabilities c;
    c.simulator = Simulator::ForzaHorizon6;
    c.adapterName = "Forza Horizon 6 (Data Out UDP)";
    c.liveTelemetry = true;
    c.telemetryRate = 60;
    c.extendedTelemetry = true;
    c.sessionInfo = true;
    c.driverInfo = true;
    c.carInfo = true;
    return c;
  }

  BridgeTask<void> connect() override {
    // A listener that still runs is kept: binding again would drop what the game sends in the
    // gap and forget that it was heard, so a game connected on every auto-connect pass would
    // never count as heard where a bind takes longer than a datagram's interval.
    if (listener_ && shared_->connected.load()) co_return BridgeResult<void>{};
    // The old listener goes first, so that it does not still hold the port that is about to be
    // bound.
    stop_listener();
    const std::uint16_t port = port_.load();
    auto started = Fh6Listener::start(port, shared_);
    if (!started) {
      // Nothing listens any more: say so instead of passing the old sample off as live.
      std::string message =
          fmt::format("Cannot bind FH6 Data Out UDP port {}: {}", port, started.error());
      shared_->connected.store(false);
      // Passed as a copy, since the message is moved into the returned error next.
      set_bind_error(message);
      co_return std::unexpected(BridgeError::not_connected(std::move(message)));
    }
    set_bind_error(std::nullopt);
    listener_ = std::move(*started);
    co_return BridgeResult<void>{};
  }

  // Lowers the connected flag first, so status calls stop reporting a connection while the rest is
  // taken down. The cache is emptied after the stop; the other way round, a running listener could
  // fill it again.
  BridgeTask<void> disconnect() override {
    shared_->connected.store(false);
    stop_listener();
    empty_cache();
    set_bind_error(std::nullopt);
    co_return BridgeResult<void>{};
  }

  SimConnection connection_status() const override {
    const std::uint16_t port = port_.load();
    SimConnection c;
    c.simulator = Simulator::ForzaHorizon6;
    // Detected means that the port is bound; connected also needs a packet from the game within
    // the quiet limit.
    c.detected = shared_->connected.load();
    c.connected = c.detected && heard_lately();
    c.adapter = "FH6 (Data Out UDP)";
    const std::uint64_t last = shared_->last_packet_ms.load();
    if (last != 0) c.lastUpdate = last;
    const std::int64_t now = support::time::unix_millis(shared_->clock.now());
    bool fresh = false;
    // A clock before the epoch, or a last packet dated ahead of now, counts as fresh. Otherwise
    // the age decides: 1,999 ms is fresh and 2,000 ms is not.
    if (last != 0) {
      if (now < 0) {
        fresh = true;
      } else {
        const auto now_ms = static_cast<std::uint64_t>(now);
        fresh = (now_ms > last ? now_ms - last : 0) < kFreshMs;
      }
    }
    if (fresh) {
      c.quality = 1.0f;
    } else {
      c.quality = 0.25f;
      c.error = fmt::format("Listening on UDP {}. Set FH6 Data Out to 127.0.0.1:{}", port, port);
    }
    // Applied last so that a failed bind overrides the quality and hint set above. The lock is
    // needed because the text can be replaced by connect, disconnect or configure.
    std::lock_guard guard(bind_error_mutex_);
    if (bind_error_) {
      c.quality = 0.0f;
      c.error = *bind_error_;
    }
    return c;
  }

  bool is_connected() const override { return shared_->connected.load() && heard_lately(); }

  // A datagram taken since the bind, and the last one less than kQuietMs ago (a wall clock set
  // back counts as recent).
  bool heard_lately() const {
    if (!shared_->heard.load()) return false;
    const std::uint64_t last = shared_->last_packet_ms.load();
    const std::int64_t now = support::time::unix_millis(shared_->clock.now());
    if (now < 0 || static_cast<std::uint64_t>(now) <= last) return true;
    // A game silent for 29,999 ms still counts as connected and one silent for 30,000 ms does not,
    // although the reported quality has dropped long before.
    return static_cast<std::uint64_t>(now) - last < kQuietMs;
  }

  // The first star unwraps the result and the second reaches the sample. The local handle is kept
  // while the frame is built; the other getters follow the same pattern.
  BridgeTask<TelemetryFrame> get_telemetry() const override {
    auto s = latest_sample();
    if (!s) co_return std::unexpected(s.error());
    co_return fh6::fh6_build_frame(**s);
  }

  BridgeTask<ExtendedTelemetry> get_extended_telemetry() const override {
    auto s = latest_sample();
    if (!s) co_return std::unexpected(s.error());
    co_return fh6::fh6_build_extended(**s);
  }

  BridgeTask<TelemetryReceiver> subscribe_telemetry() override {
    co_return shared_->stream.subscribe();
  }

  BridgeTask<void> unsubscribe_telemetry() override {
    shared_->stream.unsubscribe();
    co_return BridgeResult<void>{};
  }

  BridgeTask<SessionInfo> get_session() const override {
    auto s = latest_sample();
    if (!s) co_return std::unexpected(s.error());
    co_return fh6::fh6_build_session(**s);
  }

  BridgeTask<Standings> get_standings() const override {
    auto s = latest_sample();
    if (!s) co_return std::unexpected(s.error());
    co_return fh6::fh6_build_standings(**s, shared_->now_ms());
  }

  // Index 0 is the player, the one driver the data describes.
  BridgeTask<Driver> get_driver(std::int32_t car_idx) const override {
    if (car_idx != 0) {
      co_return std::unexpected(
          BridgeError::feature_unavailable("FH6 Data Out does not include opponent identities"));
    }
    co_return player();
  }

  BridgeTask<Driver> get_player() const override { co_return player(); }

  BridgeTask<SimExtras> get_extras() const override {
    auto s = latest_sample();
    if (!s) co_return std::unexpected(s.error());
    co_return fh6::fh6_build_extras(**s);
  }

  // Unknown keys, invalid ports, port 0 and the port already in use are ignored without a report,
  // leaving a running listener alone. A real change clears everything learned on the old port, so
  // that an old sample or error is not shown for the new one.
  void configure(std::string_view key, std::string_view value) override {
    if (key != "udp_port") return;
    const auto port = parse_port(value);
    if (!port || *port == 0 || *port == port_.load()) return;
    stop_listener();
    shared_->connected.store(false);
    shared_->last_packet_ms.store(0);
    empty_cache();
    set_bind_error(std::nullopt);
    port_.store(*port);
  }

  std::optional<std::string> get_config(std::string_view key) const override {
    if (key != "udp_port") return std::nullopt;
    return std::to_string(port_.load());
  }

 private:
  // Separates two failures: an unreadable cache is an internal error, while an empty one means
  // that no packet has come yet. The handle is copied out, so callers translate the sample after
  // the cache guard is gone.
  BridgeResult<SampleRef> latest_sample() const {
    auto cache = shared_->latest.read();
    if (!cache) return std::unexpected(BridgeError::internal("FH6 sample cache is poisoned"));
    if (!**cache) {
      return std::unexpected(BridgeError::not_connected(
          fmt::format("Waiting for FH6 Data Out packets on UDP {}", port_.load())));
    }
    return **cache;
  }

  BridgeResult<Driver> player() const {
    auto s = latest_sample();
    if (!s) return std::unexpected(s.error());
    return fh6::fh6_player_driver(**s);
  }

  // Does nothing without a listener, so connect, disconnect, configure and the destructor can call
  // it in any state.
  void stop_listener() {
    if (listener_) {
      listener_->stop();
      listener_.reset();
    }
  }

  // If write access is refused the cache stays as it is.
  void empty_cache() {
    if (auto cache = shared_->latest.write()) (*cache)->reset();
  }

  void set_bind_error(std::optional<std::string> error) {
    std::lock_guard guard(bind_error_mutex_);
    bind_error_ = std::move(error);
  }

  std::shared_ptr<Fh6Shared> shared_;
  std::atomic<std::uint16_t> port_;
  // Has no lock of its own, unlike the bind error, so connect, disconnect and configure must not
  // overlap.
  std::unique_ptr<Fh6Listener> listener_;
  mutable std::mutex bind_error_mutex_;
  std::optional<std::string> bind_error_;
};

}  // namespace

// Leaves the clock and warning interval at their option defaults; the constructor uses the system
// clock when none is given.
std::unique_ptr<SimAdapter> make_fh6_adapter(std::uint16_t udp_port) {
  Fh6AdapterOptions options;
  options.udp_port = udp_port;
  return make_fh6_adapter(options);
}

std::unique_ptr<SimAdapter> make_fh6_adapter(Fh6AdapterOptions options) {
  return std::make_unique<ForzaHorizon6Adapter>(options);
}

SharedAdapter make_shared_fh6_adapter(std::uint16_t udp_port) {
  return SharedAdapter::adopt(make_fh6_adapter(udp_port));
}

}  // namespace sim_bridge
