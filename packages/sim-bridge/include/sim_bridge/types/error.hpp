#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <support/json.hpp>

namespace sim_bridge {

enum class BridgeErrorKind : std::uint8_t {
  NotConnected,
  UnsupportedPlatform,
  FeatureUnavailable,
  ParseError,
  Timeout,
  AdapterUnavailable,
  SimulatorError,
  Internal,
  Other,
};

// camelCase name of the kind, the "type" member of the IPC value ("notConnected", "timeout").
std::string_view wire_name(BridgeErrorKind kind) noexcept;
// Prefix of the display text ("Not connected: "); empty for Other.
std::string_view display_prefix(BridgeErrorKind kind) noexcept;

// The one error of the bridge: a kind and a message for people.
struct BridgeError {
  BridgeErrorKind kind = BridgeErrorKind::Other;
  std::string message;

  static BridgeError not_connected(std::string message);
  static BridgeError unsupported_platform(std::string message);
  static BridgeError feature_unavailable(std::string message);
  static BridgeError parse_error(std::string message);
  static BridgeError timeout(std::string message);
  static BridgeError adapter_unavailable(std::string message);
  static BridgeError simulator_error(std::string message);
  static BridgeError internal(std::string message);
  static BridgeError other(std::string message);

  // Prefix and message, e.g. "Not connected: No active connection"; the bare message for Other.
  std::string display() const;
  // The IPC error value with which a failed command answers: an object of the two strings
  // "message" and "type", ordered by key.
  support::json::Value ipc_value() const;
  // Its compact text: {"message":"No active connection","type":"notConnected"}.
  std::string ipc_json() const;

  bool operator==(const BridgeError&) const = default;
};

// Writes the IPC error value (same text as ipc_json()).
void write_json(support::json::Writer& out, const BridgeError& error);

}  // namespace sim_bridge
