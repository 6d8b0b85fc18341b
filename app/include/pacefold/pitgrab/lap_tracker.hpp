// The capture's own lap count, lap ends seen in the frames, the ended lap held back until the
// game's last-lap time moved, and the clean-lap verdict.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "activity_store/store/telemetry_sample.hpp"
#include "sim_bridge/types/telemetry.hpp"

namespace pacefold::pitgrab {

using SampleBuffer = std::vector<activity_store::TelemetrySample>;

// The values a lap starts with, taken from one frame.
struct LapStart {
  std::optional<std::uint16_t> fuel_dl;  // decilitres
  std::int32_t incidents = 0;
  float track_pct = 0.0f;
  bool started_mid_lap = false;

  static LapStart from_frame(const sim_bridge::TelemetryFrame& frame);
  bool operator==(const LapStart&) const = default;
};

// An ended lap waiting for its verdict.
struct PendingLap {
  std::int32_t lap_number = 0;
  std::optional<double> last_lap_time_at_end;
  std::uint64_t samples_taken_at_end = 0;
  LapStart start;
  float end_fuel = 0.0f;
  std::int32_t end_incidents = 0;
};

// A lap judged clean, taken out of the buffer.
struct CleanLap {
  PendingLap lap;
  double lap_time = 0.0;
  std::vector<activity_store::TelemetrySample> samples;
};

// Laps with fewer samples than this are never written.
inline constexpr std::size_t kMinCleanLapSamples = 300;
// A pending lap is judged at the latest this many samples after its end.
inline constexpr std::uint64_t kVerdictSampleLimit = 120;

class LapTracker {
 public:
  // No lap found yet, or the clean lap, or the end of the run with a message.
  using Step = std::expected<std::optional<CleanLap>, std::string>;

  void reset();
  // The capture's lap number the frame's sample carries.
  std::int32_t before_sample(const sim_bridge::TelemetryFrame& frame);
  // Called once the frame's sample is in `buffer`; `samples_taken` counts every sample so far.
  Step after_sample(const sim_bridge::TelemetryFrame& frame, SampleBuffer& buffer,
                    std::uint64_t samples_taken);

  std::int32_t active_lap() const { return active_lap_; }
  std::int32_t reference_lap() const { return reference_lap_; }
  const std::optional<PendingLap>& pending() const { return pending_; }

 private:
  std::int32_t active_lap_ = 1;
  std::int32_t reference_lap_ = 0;
  bool started_ = false;
  LapStart lap_start_;
  std::optional<PendingLap> pending_;
};

// The lap's time at the verdict, or none. A last-lap time equal to the one the game showed when
// the lap ended still belongs to the lap before: such a lap has no time of its own.
std::optional<double> verdict_lap_time(const PendingLap& lap,
                                       const sim_bridge::TelemetryFrame& frame);

// Takes every sample of `lap` out of `buffer`, both sides keeping their order.
std::vector<activity_store::TelemetrySample> drain_lap_samples(SampleBuffer& buffer,
                                                               std::int32_t lap);

}  // namespace pacefold::pitgrab
