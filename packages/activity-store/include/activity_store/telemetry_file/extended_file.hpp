// The slow channel of a session, about one sample a second, kept as "extended.bin". Record layout
// in doc/extended_file_format.md.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "activity_store/store/store_error.hpp"
#include "activity_store/store/telemetry_sample.hpp"

namespace activity_store {

// Wheel arrays are front left, front right, rear left, rear right.
struct ExtendedSample {
  float sessionTime = 0.0f;
  std::uint16_t lap = 0;
  float lapDeltaBest = 0.0f;
  std::array<std::uint8_t, 4> tireTemps{};  // °C
  std::array<std::uint8_t, 4> tireTempsInner{};
  std::array<std::uint8_t, 4> tireTempsMiddle{};
  std::array<std::uint8_t, 4> tireTempsOuter{};
  std::array<std::uint16_t, 4> tirePressures{};    // 0.1 kPa
  std::array<std::uint8_t, 4> tireWear{};          // fraction * 255
  std::array<std::uint8_t, 4> brakeTemps{};        // 4 °C units
  std::array<std::int16_t, 4> suspensionTravel{};  // 0.1 mm
  std::uint16_t rideHeightFront = 0;               // 0.1 mm
  std::uint16_t rideHeightRear = 0;
  std::uint16_t fuelDl = 0;
  std::uint16_t fuelUsedCl = 0;
  std::uint8_t waterTemp = 0;
  std::uint8_t oilTemp = 0;
  std::uint8_t oilPressure = 0;  // 10 kPa units
  std::uint8_t brakeBias = 0;    // half percent; 255 = not available
  std::uint8_t absLevel = 0;
  std::uint8_t tcLevel = 0;
  std::uint8_t energyMode = 0;
  std::uint16_t incidents = 0;
  std::uint16_t incidentLimit = 0;
  std::uint8_t trackTemp = 0;
  std::uint8_t airTemp = 0;  // °C + 20
  std::uint8_t humidity = 0;
  std::uint8_t windSpeed = 0;  // km/h
  std::uint8_t windDir = 0;    // 2 degree units
  std::uint8_t damageFlags = 0;
  std::uint8_t fuelLapsRemaining = 0;  // 0.1 lap
  std::uint8_t position = 0;
  std::uint8_t carsInSession = 0;

  bool operator==(const ExtendedSample&) const = default;
};

inline constexpr std::size_t kExtendedRecordSize = 78;
inline constexpr std::string_view kExtendedFileName = "extended.bin";

// u64 count, then the 78-byte records, in a buffer of exactly 8 + 78 * count bytes.
Bytes encode_extended_samples(std::span<const ExtendedSample> samples);
std::expected<std::vector<ExtendedSample>, std::string> decode_extended_samples(
    std::span<const std::uint8_t> bytes);

// Physical values of the stored units.
inline double brake_temp_celsius(std::uint8_t stored) { return stored * 4.0; }
inline double air_temp_celsius(std::uint8_t stored) { return stored - 20.0; }
inline double oil_pressure_kpa(std::uint8_t stored) { return stored * 10.0; }
inline double wind_dir_degrees(std::uint8_t stored) { return stored * 2.0; }
inline double fuel_laps(std::uint8_t stored) { return stored / 10.0; }
inline bool brake_bias_available(std::uint8_t stored) { return stored != 255; }
inline double brake_bias_percent(std::uint8_t stored) { return stored / 2.0; }

// root/session_id/extended.bin; an empty list writes nothing.
std::expected<void, StoreError> write_extended_file(const std::filesystem::path& root,
                                                    std::string_view session_id,
                                                    std::span<const ExtendedSample> samples);
// Empty when the session has no extended.bin.
std::expected<std::vector<ExtendedSample>, StoreError> read_extended_file(
    const std::filesystem::path& root, std::string_view session_id);
// The same under telemetry_root().
std::expected<std::vector<ExtendedSample>, StoreError> read_session_extended(
    std::string_view session_id);

// A session's extended.bin read a sample at a time, for a reader that must not hold a file's
// worth of samples: check() inflates the whole file once, holding a block of it, so that every
// error the whole read gives is known before the first sample is handed out.
class ExtendedFileStream {
 public:
  ExtendedFileStream(ExtendedFileStream&&) noexcept;
  ExtendedFileStream& operator=(ExtendedFileStream&&) noexcept;
  ~ExtendedFileStream();

  // No value when the session has no extended.bin.
  static std::expected<std::optional<ExtendedFileStream>, StoreError> open(
      const std::filesystem::path& root, std::string_view session_id);
  // The decoded payload's size as the file declares it, known before anything is inflated; a
  // file that declares none has no value.
  std::optional<std::uint64_t> declared_size() const;
  // The errors of read_extended_file; then positioned at the first sample.
  std::expected<void, StoreError> check();
  std::uint64_t count() const;
  // The next sample into `out`; false after the last. Fails only when the file changed after
  // check().
  std::expected<bool, StoreError> next(ExtendedSample& out);
  // Back to the first sample.
  std::expected<void, StoreError> restart();

 private:
  struct State;
  explicit ExtendedFileStream(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace activity_store
