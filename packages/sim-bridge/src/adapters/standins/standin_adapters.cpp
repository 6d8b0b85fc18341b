/*
 * Supplies adapters that meet the whole adapter interface with no game behind them. Connecting and
 * the data queries fail with a prepared message, while names, status, disconnecting and
 * subscribing work. A shared template does this from a Profile holding names, errors and channel
 * capacity. Two subclasses add configuration, and one of them builds its messages from the current
 * port. The factories at the end wrap the results in shared adapters.
 */
#include "sim_bridge/adapters/standins/standin_adapters.hpp"

#include <charconv>
#include <memory>
#include <string>

namespace sim_bridge::standins {
namespace {

// Two names are kept because capabilities and connection status may show different texts, as they
// do for Le Mans Ultimate. The factories fill the fields by position, so reordering them would
// break those calls or swap the names or the errors silently.
struct Profile {
  Simulator simulator = Simulator::Unknown;
  std::string capabilities_name;
  std::string connection_name;
  BridgeError connect_error;
  BridgeError data_error;
  std::size_t capacity = kDefaultBroadcastCapacity;
};

// Everything of the contract.
template <class Base>
class StandIn : public Base {
 public:
  explicit StandIn(Profile profile)
      : profile_(std::move(profile)),
        publisher_(std::make_shared<TelemetryPublisher>(profile_.capacity)) {}

  Simulator simulator() const override { return profile_.simulator; }
  Capabilities capabilities() const override {
    Capabilities caps;
    caps.simulator = profile_.simulator;
    caps.adapterName = profile_.capabilities_name;
    return caps;
  }
  // Goes through the virtual hook instead of reading profile_, so a subclass can build the message
  // at call time.
  BridgeTask<void> connect() override { co_return std::unexpected(connect_error()); }
  // There is nothing to undo, so this succeeds even though connect() fails.
  BridgeTask<void> disconnect() override { co_return BridgeResult<void>{}; }
  // Only the identity is filled in; the remaining status fields keep their defaults.
  SimConnection connection_status() const override {
    SimConnection status;
    status.simulator = profile_.simulator;
    status.adapter = profile_.connection_name;
    return status;
  }
  bool is_connected() const override { return false; }
  BridgeTask<TelemetryFrame> get_telemetry() const override { co_return fail<TelemetryFrame>(); }
  BridgeTask<ExtendedTelemetry> get_extended_telemetry() const override {
    co_return fail<ExtendedTelemetry>();
  }
  // Subscribing succeeds without a connection. These classes publish no frames themselves, so the
  // receiver simply stays quiet.
  BridgeTask<TelemetryReceiver> subscribe_telemetry() override {
    co_return publisher_->subscribe();
  }
  BridgeTask<void> unsubscribe_telemetry() override {
    publisher_->unsubscribe();
    co_return BridgeResult<void>{};
  }
  BridgeTask<SessionInfo> get_session() const override { co_return fail<SessionInfo>(); }
  BridgeTask<Standings> get_standings() const override { co_return fail<Standings>(); }
  BridgeTask<Driver> get_driver(std::int32_t) const override { co_return fail<Driver>(); }
  BridgeTask<Driver> get_player() const override { co_return fail<Driver>(); }
  BridgeTask<SimExtras> get_extras() const override { co_return fail<SimExtras>(); }

 protected:
  // The two hooks are the points of variation: one serves connect(), the other reaches the data
  // queries through fail().
  virtual BridgeError connect_error() const { return profile_.connect_error; }
  virtual BridgeError data_error() const { return profile_.data_error; }
  template <class T>
  BridgeResult<T> fail() const {
    // One error serves each result type, because std::unexpected converts to an expected of
    // whatever T the query returns.
    return std::unexpected(data_error());
  }

  // Must stay declared before publisher_. Members are initialised in declaration order, and the
  // publisher takes its capacity from this member, the constructor's parameter having been moved
  // from by then.
  Profile profile_;
  std::shared_ptr<TelemetryPublisher> publisher_;
};

class ForzaHorizon6StandIn final : public StandIn<SimAdapter> {
 public:
  // The two errors are left empty because both hooks are overridden below, so the profile's copies
  // are not read.
  explicit ForzaHorizon6StandIn(std::uint16_t port)
      : StandIn(Profile{Simulator::ForzaHorizon6,
                        "Forza Horizon 6 (Data Out UDP)",
                        "FH6 (Data Out UDP)",
                        {},
                        {},
                        kNativeBroadcastCapacity}),
        port_(port) {}

  // Other keys are ignored without a report. The port changes only if the entire text is a number
  // from 1 to 65535: "5300" is taken, while "53a", "0", "70000" and an empty text leave the old
  // port in place.
  void configure(std::string_view key, std::string_view value) override {
    if (key != "udp_port") return;
    // Parsing goes into a local, so a bad value cannot disturb the port in use.
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    // from_chars stops at the first non-digit and still reports success, so the end pointer has to
    // be compared as well.
    if (ec == std::errc{} && end == value.data() + value.size() && port != 0) port_ = port;
  }
  std::optional<std::string> get_config(std::string_view key) const override {
    if (key == "udp_port") return std::to_string(port_);
    return std::nullopt;
  }

 private:
  // Reads port_ on each call, so the message follows a later configure().
  BridgeError waiting() const {
    return BridgeError::not_connected("Waiting for FH6 Data Out packets on UDP " +
                                      std::to_string(port_));
  }
  BridgeError connect_error() const override { return waiting(); }
  BridgeError data_error() const override { return waiting(); }

  std::uint16_t port_;
};

class AssettoCorsaStandIn final : public StandIn<SimAdapter> {
 public:
  AssettoCorsaStandIn()
      : StandIn(Profile{Simulator::AssettoCorsa, "Assetto Corsa (rivlet)", "Assetto Corsa (rivlet)",
                        BridgeError::not_connected("AC connection timed out"),
                        BridgeError::not_connected("AC not connected"),
                        kDefaultBroadcastCapacity}) {}

  void configure(std::string_view key, std::string_view value) override {
    if (key == "install_dir") install_dir_ = std::string(value);
  }
  // "detected_install_dir" stays empty: the stand-in validates no folder.
  std::optional<std::string> get_config(std::string_view) const override { return std::nullopt; }

 private:
  std::optional<std::string> install_dir_;
};

}  // namespace

SharedAdapter make_le_mans_ultimate() {
  // The messages are fixed text here, so the plain template is enough and no subclass is needed.
  return make_shared_adapter<StandIn<SimAdapter>>(Profile{
      Simulator::LeMansUltimate, "Le Mans Ultimate (rivlet/rF2)", "LMU (native shared memory)",
      BridgeError::not_connected("LMU shared memory (LMU_Data) not available"),
      BridgeError::not_connected("LMU not connected"), kNativeBroadcastCapacity});
}

SharedAdapter make_assetto_corsa_evo() {
  return make_shared_adapter<StandIn<SimAdapter>>(Profile{
      Simulator::AssettoCorsaEvo, "Assetto Corsa EVO (native shared memory)",
      "AC EVO (native shared memory)",
      BridgeError::not_connected("AC EVO shared memory is unavailable; enter a driving "
                                 "session and ensure the SDK is enabled"),
      BridgeError::not_connected("AC EVO has not published telemetry"), kNativeBroadcastCapacity});
}

SharedAdapter make_forza_horizon_6(std::uint16_t udp_port) {
  // This port is the starting value; configure() with "udp_port" can replace it.
  return make_shared_adapter<ForzaHorizon6StandIn>(udp_port);
}

SharedAdapter make_assetto_corsa() { return make_shared_adapter<AssettoCorsaStandIn>(); }

}  // namespace sim_bridge::standins
