/*
 * Checks the two texts that a BridgeError gives: a display line with a prefix for its kind, and a
 * JSON object for the IPC side that holds the bare message and the kind's wire name. A table
 * drives the check over the factory functions. Further tests cover empty messages, escaping, the
 * shape of the JSON value and a kind outside the enum.
 */
#include <gtest/gtest.h>

#include <string>

#include "sim_bridge/types/error.hpp"

namespace sim_bridge {
namespace {

// One row ties a factory function to the kind it must set and to both spellings of that kind.
struct KindCase {
  BridgeError (*make)(std::string);
  BridgeErrorKind kind;
  const char* wire;
  const char* prefix;
};

// A new kind needs a row here, since nothing in this table notices a missing one. Other has an
// empty prefix, so its display text is the message alone.
constexpr KindCase kKinds[] = {
    {BridgeError::not_connected, BridgeErrorKind::NotConnected, "notConnected", "Not connected: "},
    {BridgeError::unsupported_platform, BridgeErrorKind::UnsupportedPlatform, "unsupportedPlatform",
     "Unsupported platform: "},
    {BridgeError::feature_unavailable, BridgeErrorKind::FeatureUnavailable, "featureUnavailable",
     "Feature unavailable: "},
    {BridgeError::parse_error, BridgeErrorKind::ParseError, "parseError", "Parse error: "},
    {BridgeError::timeout, BridgeErrorKind::Timeout, "timeout", "Timeout: "},
    {BridgeError::adapter_unavailable, BridgeErrorKind::AdapterUnavailable, "adapterUnavailable",
     "Adapter unavailable: "},
    {BridgeError::simulator_error, BridgeErrorKind::SimulatorError, "simulatorError",
     "Simulator error: "},
    {BridgeError::internal, BridgeErrorKind::Internal, "internal", "Internal error: "},
    {BridgeError::other, BridgeErrorKind::Other, "other", ""},
};

TEST(BridgeError, EachKindHasItsPrefixAndWireName) {
  for (const KindCase& c : kKinds) {
    const BridgeError error = c.make("No active connection");
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.display(), std::string(c.prefix) + "No active connection");
    // The comparison is on the exact text, so the order of the keys, message before type, is fixed
    // too.
    EXPECT_EQ(error.ipc_json(),
              std::string(R"({"message":"No active connection","type":")") + c.wire + "\"}");
  }
}

TEST(BridgeError, EmptyMessages) {
  EXPECT_EQ(BridgeError::other("").display(), "");
  EXPECT_EQ(BridgeError::not_connected("").display(), "Not connected: ");
  EXPECT_EQ(BridgeError::other("").ipc_json(), R"({"message":"","type":"other"})");
}

TEST(BridgeError, MessageIsEscapedInIpcValueOnly) {
  const BridgeError error = BridgeError::parse_error("bad \"x\"\\\n\x01");
  EXPECT_EQ(error.display(), "Parse error: bad \"x\"\\\n\x01");
  EXPECT_EQ(error.ipc_json(), R"({"message":"bad \"x\"\\\n\u0001","type":"parseError"})");
}

TEST(BridgeError, IpcValueHasExactlyTwoStringMembers) {
  const support::json::Value value =
      BridgeError::feature_unavailable("Camera control not available").ipc_value();
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(value.size(), 2u);
  EXPECT_EQ(*value.find("type")->as_string(), "featureUnavailable");
  EXPECT_EQ(*value.find("message")->as_string(), "Camera control not available");
  EXPECT_EQ(
      support::json::to_json(BridgeError::feature_unavailable("Camera control not available")),
      R"({"message":"Camera control not available","type":"featureUnavailable"})");
}

}  // namespace
}  // namespace sim_bridge

namespace sim_bridge {
namespace {

TEST(BridgeError, OutOfRangeKindReadsAsOther) {
  // The cast makes a value that no enumerator has. Both texts must then fall back to those of
  // Other.
  const BridgeError error{static_cast<BridgeErrorKind>(77), "m"};
  EXPECT_EQ(error.display(), "m");
  EXPECT_EQ(error.ipc_json(), R"({"message":"m","type":"other"})");
}

}  // namespace
}  // namespace sim_bridge
