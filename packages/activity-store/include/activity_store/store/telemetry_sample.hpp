// The stored 60 Hz telemetry reading: 20 narrow fields, a fixed 41-byte little-endian record in
// files and journals, a JSON form for the front-end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace activity_store {

// Members in record order (also the JSON key order). Scales: pedals /255, steering /127, g /10,
// fuel in decilitres, path offset and edge distance in centimetres, tyre temperature °C - 50.
struct TelemetrySample {
  float sessionTime = 0.0f;  // s, the simulator's clock
  float trackPct = 0.0f;     // 0..1, not clamped
  std::uint16_t lap = 0;
  std::uint32_t replayFrame = 0;
  std::uint8_t throttle = 0;
  std::uint8_t brake = 0;
  std::uint8_t clutch = 0;
  std::int8_t steering = 0;
  std::int8_t gear = 0;
  std::uint16_t speedKmh = 0;
  std::uint16_t rpm = 0;
  std::uint16_t fuelDl = 0;
  float worldX = 0.0f;
  float worldY = 0.0f;
  std::int8_t latG = 0;
  std::int8_t lonG = 0;
  std::uint8_t tireTempAvg = 0;
  std::uint8_t flags = 0;  // kFlag* bits
  std::int16_t pathLateral = 0;
  std::uint16_t trackEdge = 0;

  // Bitwise equality of the floats, so NaN payloads compare as written.
  bool same_bits(const TelemetrySample& other) const;

  // One parsed JSON value (an object of all 20 keys or an array of 20 values).
  static std::expected<TelemetrySample, support::json::Error> deserialize(
      const support::json::Value& v);
};

inline constexpr std::uint8_t kFlagOnTrack = 0x01;
inline constexpr std::uint8_t kFlagInPits = 0x02;
inline constexpr std::uint8_t kFlagYellow = 0x04;
inline constexpr std::uint8_t kFlagAbs = 0x08;
inline constexpr std::uint8_t kFlagTc = 0x10;
inline constexpr std::uint8_t kFlagDrs = 0x20;
inline constexpr std::uint8_t kFlagPitLimiter = 0x40;
inline constexpr std::uint8_t kFlagLapInvalid = 0x80;

inline constexpr std::size_t kSampleRecordSize = 41;
// A sequence: u64 count, then count records.
inline constexpr std::size_t kSampleCountSize = 8;

using Bytes = std::vector<std::uint8_t>;

// Appends one sample's 41-byte record.
void encode_samples(Bytes& out, const TelemetrySample& sample);
// The whole sequence (count, then records) in a buffer reserved at its exact size.
Bytes encode_sample_sequence(std::span<const TelemetrySample> samples);
// One record from exactly 41 bytes; every pattern decodes.
TelemetrySample decode_sample_record(std::span<const std::uint8_t, kSampleRecordSize> record);

// The JSON array of the whole list, compact; non-finite floats as null.
std::string samples_to_json(std::vector<TelemetrySample> samples);

void write_json(support::json::Writer& w, const TelemetrySample& sample);
std::expected<void, support::json::Error> read_json(const support::json::Value& v,
                                                    TelemetrySample& out);

}  // namespace activity_store
