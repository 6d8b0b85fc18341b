/*
 * Gives each bridge error a kind and a message and renders it in two ways: as readable text with a
 * prefix, and as a JSON object with a type and a message. Both take their words from one table
 * indexed by the numeric value of the kind. The JSON text and the writer overload both start from
 * ipc_value, so their shape cannot drift apart.
 */
#include "sim_bridge/types/error.hpp"

#include <array>
#include <cstddef>

namespace sim_bridge {

namespace {

struct KindNames {
  std::string_view wire;
  std::string_view prefix;
};

// Row n serves the kind whose numeric value is n, so rows must follow the enumerator order. The
// last row has to stay "other", since it is also the fallback.
constexpr std::array<KindNames, 9> kKinds = {{
    {"notConnected", "Not connected: "},
    {"unsupportedPlatform", "Unsupported platform: "},
    {"featureUnavailable", "Feature unavailable: "},
    {"parseError", "Parse error: "},
    {"timeout", "Timeout: "},
    {"adapterUnavailable", "Adapter unavailable: "},
    {"simulatorError", "Simulator error: "},
    {"internal", "Internal error: "},
    {"other", ""},
}};

const KindNames& names_of(BridgeErrorKind kind) noexcept {
  // The unsigned cast turns a negative value into a huge one, so a single comparison covers both
  // ends. Value 3 picks "parseError"; 9 or more falls back to "other".
  const auto code = static_cast<std::size_t>(kind);
  return code < kKinds.size() ? kKinds[code] : kKinds.back();
}

}  // namespace

std::string_view wire_name(BridgeErrorKind kind) noexcept { return names_of(kind).wire; }
std::string_view display_prefix(BridgeErrorKind kind) noexcept { return names_of(kind).prefix; }

BridgeError BridgeError::not_connected(std::string message) {
  return {BridgeErrorKind::NotConnected, std::move(message)};
}
BridgeError BridgeError::unsupported_platform(std::string message) {
  return {BridgeErrorKind::UnsupportedPlatform, std::move(message)};
}
BridgeError BridgeError::feature_unavailable(std::string message) {
  return {BridgeErrorKind::FeatureUnavailable, std::move(message)};
}
BridgeError BridgeError::parse_error(std::string message) {
  return {BridgeErrorKind::ParseError, std::move(message)};
}
BridgeError BridgeError::timeout(std::string message) {
  return {BridgeErrorKind::Timeout, std::move(message)};
}
BridgeError BridgeError::adapter_unavailable(std::string message) {
  return {BridgeErrorKind::AdapterUnavailable, std::move(message)};
}
BridgeError BridgeError::simulator_error(std::string message) {
  return {BridgeErrorKind::SimulatorError, std::move(message)};
}
BridgeError BridgeError::internal(std::string message) {
  return {BridgeErrorKind::Internal, std::move(message)};
}
BridgeError BridgeError::other(std::string message) {
  return {BridgeErrorKind::Other, std::move(message)};
}

std::string BridgeError::display() const {
  const std::string_view prefix = display_prefix(kind);
  std::string text;
  // Reserves the exact length: "Timeout: " with "no data" needs 9 + 7 = 16 characters. For the
  // last row the prefix is empty and the message stands alone.
  text.reserve(prefix.size() + message.size());
  text.append(prefix);
  text.append(message);
  return text;
}

support::json::Value BridgeError::ipc_value() const {
  support::json::Value value = support::json::Value::object();
  value.set("type", std::string(wire_name(kind)));
  // The raw message goes out without the display prefix, because the type already names the kind.
  value.set("message", message);
  return value;
}

std::string BridgeError::ipc_json() const { return support::json::to_json(ipc_value()); }

void write_json(support::json::Writer& out, const BridgeError& error) {
  out.value(error.ipc_value());
}

}  // namespace sim_bridge
