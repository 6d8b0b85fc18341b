/*
 * Defines the commands the shell can invoke on the simulator provider and the coroutines that
 * carry them out. A table pairs each command name with a maker, which reads the arguments at once
 * and returns either an error text or a body to run later. A body locks the provider first, then
 * the adapter it needs, and turns the outcome into JSON. Live data queries go to the active
 * adapter, while camera and replay commands go to the iRacing one. Generic makers take the adapter
 * method as a template argument, so many commands need no function of their own.
 */
#include "commands.hpp"

#include <algorithm>
#include <array>
#include <support/json.hpp>
#include <type_traits>
#include <vector>

namespace sim_bridge::plugin_detail {
namespace {

using shell::InvokeResult;
using shell::Json;

// The records' own writers give the exact wire text; the answer is its value tree.
template <class T>
Json to_value(const T& value) {
  // If the written text does not parse, the answer is a default Json, not an error.
  auto parsed = support::json::parse(support::json::to_json(value));
  return parsed ? std::move(*parsed) : Json();
}

// The failure side of an InvokeResult carries JSON as well. The error's structured form is
// preferred, and its display text stands in when that form does not parse.
InvokeResult reject(const BridgeError& error) {
  auto parsed = support::json::parse(error.ipc_json());
  return std::unexpected(parsed ? std::move(*parsed) : Json(error.display()));
}

template <class T>
InvokeResult answer(const BridgeResult<T>& result) {
  if (!result) return reject(result.error());
  // The branch is chosen at compile time because a void result has no value to pass to to_value().
  // Its success becomes a default Json.
  if constexpr (std::is_void_v<T>) {
    return Json();
  } else {
    return to_value(*result);
  }
}

constexpr std::string_view kNoActive = "No active connection";
constexpr std::string_view kNoActiveStandings = "No active connection for standings";
constexpr std::string_view kNoCamera = "Camera control not available";
constexpr std::string_view kNoReplay = "Replay control not available";

// ---- connection and configuration ----

asio::awaitable<InvokeResult> get_available_sims(Locked<SimProvider> provider) {
  auto p = co_await provider.read();
  std::vector<SimConnection> all;
  for (const SharedAdapter& adapter : p->adapters()) {
    // The guard ends with each pass of the loop, so one adapter is locked at a time.
    auto a = co_await adapter.read();
    all.push_back(a->connection_status());
  }
  co_return to_value(all);
}

asio::awaitable<InvokeResult> connect_sim(Locked<SimProvider> provider, Simulator sim) {
  // This guard lives until the coroutine ends, so the provider stays locked for writing during the
  // whole connection attempt.
  auto p = co_await provider.write();
  auto result = co_await p->connect(sim);
  co_return answer(result);
}

asio::awaitable<InvokeResult> auto_connect(Locked<SimProvider> provider) {
  auto p = co_await provider.write();
  // Like connect_sim, this holds the write guard throughout; the candidates come from the fixed
  // list passed here.
  auto result = co_await p->auto_connect(kAutoDetectSimulators);
  co_return answer(result);
}

asio::awaitable<InvokeResult> disconnect_all(Locked<SimProvider> provider) {
  // Reading is enough for the provider, since its list of adapters does not change; the write lock
  // is taken on each adapter instead.
  auto p = co_await provider.read();
  for (const SharedAdapter& adapter : p->adapters()) {
    auto a = co_await adapter.write();
    (void)co_await a->disconnect();  // a failed disconnect is neither reported nor logged
  }
  co_return Json();
}

asio::awaitable<InvokeResult> configure_sim(Locked<SimProvider> provider, Simulator sim,
                                            std::string key, std::string value) {
  auto p = co_await provider.read();
  // The result carries the adapter's guard, so the change and the status query below happen under
  // one lock, with no other command between them.
  auto found = co_await p->lock_adapter_for(sim);
  if (!found) {
    co_return reject(
        BridgeError::not_connected("No adapter for " + std::string(identifier_name(sim))));
  }
  // configure() returns nothing, so an ignored key or value is not reported. The caller receives
  // the adapter's status instead.
  found->guard->configure(key, value);
  SimConnection status = co_await found->guard->configure_status();
  co_return to_value(status);
}

asio::awaitable<InvokeResult> get_capabilities(Locked<SimProvider> provider) {
  auto p = co_await provider.read();
  auto adapter = p->active_adapter();
  if (!adapter) co_return reject(BridgeError::not_connected(std::string(kNoActive)));
  auto a = co_await adapter->read();
  // capabilities() is a plain call and not a BridgeTask, which is why this command does not go
  // through on_active().
  co_return to_value(a->capabilities());
}

// ---- live data ----

template <class T>
using SharedQuery = BridgeTask<T> (SimAdapter::*)() const;

template <class T>
asio::awaitable<InvokeResult> on_active(Locked<SimProvider> provider, SharedQuery<T> query,
                                        std::string_view no_active) {
  // The arguments are kept in the coroutine across suspensions. no_active is merely a view, so it
  // must refer to text that outlives the call, such as the constants above.
  auto p = co_await provider.read();
  auto adapter = p->active_adapter();
  if (!adapter) co_return reject(BridgeError::not_connected(std::string(no_active)));
  // The guard is declared after the adapter handle and the provider guard, so it is released
  // before both of them.
  auto a = co_await adapter->read();
  // A call through a member pointer still dispatches virtually, so the concrete adapter's override
  // runs.
  BridgeResult<T> result = co_await ((*a).*query)();
  co_return answer(result);
}

// Repeats the steps of on_active() because its query takes an argument, which SharedQuery cannot
// express.
asio::awaitable<InvokeResult> get_driver(Locked<SimProvider> provider, std::int32_t car_idx) {
  auto p = co_await provider.read();
  auto adapter = p->active_adapter();
  if (!adapter) co_return reject(BridgeError::not_connected(std::string(kNoActive)));
  auto a = co_await adapter->read();
  auto result = co_await a->get_driver(car_idx);
  co_return answer(result);
}

// Standings come from the active adapter. When that is iRacing this is the iRacing adapter's own
// standings query (the same operation through the same lock); another active simulator answers
// for itself instead of being shadowed by a disconnected iRacing.
asio::awaitable<InvokeResult> get_standings(Locked<SimProvider> provider) {
  co_return co_await on_active<Standings>(std::move(provider), &SimAdapter::get_standings,
                                          kNoActiveStandings);
}

// ---- camera and replay (iRacing only, whichever simulator is active) ----

template <class T>
asio::awaitable<InvokeResult> iracing_read(Locked<SimProvider> provider,
                                           BridgeTask<T> (IRacingControls::*query)() const,
                                           std::string_view unavailable) {
  auto p = co_await provider.read();
  if (!p->iracing()) co_return reject(BridgeError::feature_unavailable(std::string(unavailable)));
  // The handle is a named local declared before the guard, so it is still there when the guard is
  // released.
  SharedIRacing iracing = *p->iracing();
  auto a = co_await iracing.read();
  BridgeResult<T> result = co_await ((*a).*query)();
  co_return answer(result);
}

// type_identity_t keeps args out of template deduction, so A comes from the member pointer or the
// explicit list. The values then convert to the method's parameter types instead of causing a
// deduction conflict.
template <class... A>
asio::awaitable<InvokeResult> iracing_change(Locked<SimProvider> provider,
                                             BridgeTask<void> (IRacingControls::*change)(A...),
                                             std::string_view unavailable,
                                             std::type_identity_t<A>... args) {
  auto p = co_await provider.read();
  if (!p->iracing()) co_return reject(BridgeError::feature_unavailable(std::string(unavailable)));
  SharedIRacing iracing = *p->iracing();
  // The pointers passed here name non-const methods, so a write guard is taken where
  // iracing_read() takes a read guard.
  auto a = co_await iracing.write();
  BridgeResult<void> result = co_await ((*a).*change)(args...);
  co_return answer(result);
}

// ---- argument readers and the table ----

using Made = std::expected<CommandBody, std::string>;

// The lambda is not a coroutine itself: it calls one whose parameter is taken by value. The
// provider handle is therefore copied into the coroutine, which does not depend on the lambda
// staying alive while it is suspended.
template <auto Body>
Made no_args(const shell::Args&, Locked<SimProvider> provider) {
  return CommandBody([provider] { return Body(provider); });
}

template <class T>
Made query(const shell::Args&, Locked<SimProvider> provider, SharedQuery<T> q,
           std::string_view no_active) {
  return CommandBody([provider, q, no_active] { return on_active<T>(provider, q, no_active); });
}

// With the method as a template argument, each instantiation has the plain two-parameter signature
// that the table stores.
template <class T, BridgeTask<T> (SimAdapter::*Q)() const>
Made active_query(const shell::Args& args, Locked<SimProvider> provider) {
  return query<T>(args, std::move(provider), Q, kNoActive);
}

// Text is a pointer because a string_view cannot be a template argument by value, whereas the
// address of a constant with static storage can.
template <class T, BridgeTask<T> (IRacingControls::*Q)() const, const std::string_view* Text>
Made iracing_query(const shell::Args&, Locked<SimProvider> provider) {
  return CommandBody([provider] { return iracing_read<T>(provider, Q, *Text); });
}

template <BridgeTask<void> (IRacingControls::*C)(), const std::string_view* Text>
Made iracing_simple(const shell::Args&, Locked<SimProvider> provider) {
  return CommandBody([provider] { return iracing_change<>(provider, C, *Text); });
}

template <class Arg, BridgeTask<void> (IRacingControls::*C)(Arg), const std::string_view* Text>
Made iracing_with(const shell::Args& args, Locked<SimProvider> provider, std::string_view key) {
  // A bad argument is reported here, before a body exists or a lock is taken.
  auto value = args.required<Arg>(key);
  if (!value) return std::unexpected(std::move(value.error()));
  return CommandBody([provider, v = *value] { return iracing_change<Arg>(provider, C, *Text, v); });
}

Made make_connect_sim(const shell::Args& args, Locked<SimProvider> provider) {
  auto sim = args.required<Simulator>("simulator");
  if (!sim) return std::unexpected(std::move(sim.error()));
  return CommandBody([provider, s = *sim] { return connect_sim(provider, s); });
}

// The arguments are read in the order simulator, key, value, and the first that fails is the one
// reported.
Made make_configure_sim(const shell::Args& args, Locked<SimProvider> provider) {
  auto sim = args.required<Simulator>("simulator");
  if (!sim) return std::unexpected(std::move(sim.error()));
  auto key = args.required<std::string>("key");
  if (!key) return std::unexpected(std::move(key.error()));
  auto value = args.required<std::string>("value");
  if (!value) return std::unexpected(std::move(value.error()));
  // The strings move into the lambda, and each call copies them into the coroutine, so the body
  // keeps its own and can run again.
  return CommandBody([provider, s = *sim, k = std::move(*key), v = std::move(*value)] {
    return configure_sim(provider, s, k, v);
  });
}

// Nothing here checks that the index belongs to a car; the adapter decides how to answer an
// unknown one.
Made make_get_driver(const shell::Args& args, Locked<SimProvider> provider) {
  auto car_idx = args.required<std::int32_t>("carIdx");
  if (!car_idx) return std::unexpected(std::move(car_idx.error()));
  return CommandBody([provider, i = *car_idx] { return get_driver(provider, i); });
}

Made make_get_standings(const shell::Args&, Locked<SimProvider> provider) {
  return CommandBody([provider] { return get_standings(provider); });
}

constexpr std::string_view kCameraText = kNoCamera;
constexpr std::string_view kReplayText = kNoReplay;

// iracing_with() takes the argument's name as a third parameter and so does not fit the table.
// This wrapper and the three after it supply that name, which is part of the command's interface.
Made make_set_camera_target(const shell::Args& args, Locked<SimProvider> provider) {
  return iracing_with<std::int32_t, &IRacingControls::set_camera_target, &kCameraText>(
      args, std::move(provider), "carIdx");
}
Made make_set_camera_group(const shell::Args& args, Locked<SimProvider> provider) {
  return iracing_with<std::int32_t, &IRacingControls::set_camera_group, &kCameraText>(
      args, std::move(provider), "groupId");
}
Made make_replay_seek_frame(const shell::Args& args, Locked<SimProvider> provider) {
  return iracing_with<std::int32_t, &IRacingControls::replay_seek_frame, &kReplayText>(
      args, std::move(provider), "frame");
}
Made make_replay_set_speed(const shell::Args& args, Locked<SimProvider> provider) {
  return iracing_with<float, &IRacingControls::replay_set_speed, &kReplayText>(
      args, std::move(provider), "speed");
}

// The size must follow the rows: an extra row does not compile, but a missing one could leave a
// blank entry at the end. Callers find commands by these exact names, so renaming one breaks them.
const std::array<CommandSpec, 22> kCommands = {{
    {"get_available_sims", &no_args<&get_available_sims>, true, true},
    {"connect_sim", &make_connect_sim, true, true},
    {"auto_connect", &no_args<&auto_connect>, true, true},
    {"disconnect_all", &no_args<&disconnect_all>, true, true},
    {"configure_sim", &make_configure_sim, false, false},
    {"get_telemetry", &active_query<TelemetryFrame, &SimAdapter::get_telemetry>, true, true},
    {"get_extended_telemetry",
     &active_query<ExtendedTelemetry, &SimAdapter::get_extended_telemetry>, true, true},
    {"get_session", &active_query<SessionInfo, &SimAdapter::get_session>, true, true},
    {"get_standings", &make_get_standings, true, true},
    {"get_driver", &make_get_driver, true, false},
    {"get_player", &active_query<Driver, &SimAdapter::get_player>, true, false},
    {"get_extras", &active_query<SimExtras, &SimAdapter::get_extras>, true, false},
    {"get_capabilities", &no_args<&get_capabilities>, true, true},
    {"get_replay_position",
     &iracing_query<ReplayPositionInfo, &IRacingControls::get_replay_position, &kReplayText>, true,
     false},
    {"replay_play", &iracing_simple<&IRacingControls::replay_play, &kReplayText>, true, false},
    {"replay_pause", &iracing_simple<&IRacingControls::replay_pause, &kReplayText>, true, false},
    {"replay_set_speed", &make_replay_set_speed, true, false},
    {"replay_seek_frame", &make_replay_seek_frame, true, false},
    {"get_camera_groups",
     &iracing_query<std::vector<CameraGroupInfo>, &IRacingControls::get_camera_groups,
                    &kCameraText>,
     true, false},
    {"get_current_camera",
     &iracing_query<CameraStateInfo, &IRacingControls::get_current_camera, &kCameraText>, true,
     false},
    {"set_camera_group", &make_set_camera_group, true, false},
    {"set_camera_target", &make_set_camera_target, true, false},
}};

}  // namespace

// The span refers to the static table, so it stays valid for the life of the program.
std::span<const CommandSpec> command_specs() { return kCommands; }

// The match is exact and case-sensitive. An unknown name gives null, which the caller must check,
// and a hit points into the static table, so it must not be freed.
const CommandSpec* find_command(std::string_view name) {
  auto it = std::find_if(kCommands.begin(), kCommands.end(),
                         [&](const CommandSpec& spec) { return spec.name == name; });
  return it == kCommands.end() ? nullptr : &*it;
}

}  // namespace sim_bridge::plugin_detail
