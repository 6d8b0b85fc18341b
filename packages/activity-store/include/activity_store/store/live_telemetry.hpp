// The daemon's live telemetry reading, carried through to the front-end unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "support/json.hpp"

namespace activity_store {

// Plain value types for one telemetry reading, each with a text writer, a tree builder and two
// readers. A sample nests the extended block as an optional, so code handling samples must handle
// the block too. A new member has to reach the writer, the tree builder and both readers, or one
// of the paths loses it.
struct LiveExtendedTelemetry {
  // The braces zero all four elements; without them a default-initialized block would hold
  // indeterminate values.
  std::array<double, 4> tireTempsC{};
  std::array<double, 4> tireWear{};
  std::array<double, 4> brakeTempsC{};
  double waterTempC = 0.0;
  double oilTempC = 0.0;
  double oilPressure = 0.0;
  double trackTempC = 0.0;
  double airTempC = 0.0;

  bool operator==(const LiveExtendedTelemetry&) const = default;
};

struct LiveTelemetrySample {
  double sessionTime = 0.0;
  double lapTime = 0.0;
  double trackPct = 0.0;
  double lapDist = 0.0;
  std::int32_t lap = 0;
  double speedKph = 0.0;
  double throttle = 0.0;
  double brake = 0.0;
  double clutch = 0.0;
  double steering = 0.0;
  std::int32_t gear = 0;
  double rpm = 0.0;
  double fuelLiters = 0.0;
  double worldX = 0.0;
  double worldY = 0.0;
  double latG = 0.0;
  double lonG = 0.0;
  bool inPits = false;
  bool onPitRoad = false;
  bool lapInvalid = false;
  // An empty optional is not the same as a present block of zeros, and equality tells the two
  // apart.
  std::optional<LiveExtendedTelemetry> extended;

  bool operator==(const LiveTelemetrySample&) const = default;
};

// Text form: members in declaration order.
void write_json(support::json::Writer& w, const LiveExtendedTelemetry& ext);
void write_json(support::json::Writer& w, const LiveTelemetrySample& sample);
// Structured form: a generic tree, members sorted by key.
support::json::Value to_value(const LiveExtendedTelemetry& ext);
support::json::Value to_value(const LiveTelemetrySample& sample);

// Success carries no value of its own: the result lands in out, so check the return before using
// it.
std::expected<void, support::json::Error> read_json(const support::json::Value& v,
                                                    LiveExtendedTelemetry& out);
std::expected<void, support::json::Error> read_json(const support::json::Value& v,
                                                    LiveTelemetrySample& out);
// The same rules in one pass over the text.
std::expected<void, support::json::Error> read_json(support::json::Reader& r,
                                                    LiveExtendedTelemetry& out);
std::expected<void, support::json::Error> read_json(support::json::Reader& r,
                                                    LiveTelemetrySample& out);

}  // namespace activity_store
