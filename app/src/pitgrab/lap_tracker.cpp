/*
 * Follows the game's lap counter and decides when a lap is clean. For each frame before_sample
 * gives the lap number to store the sample under; once the caller has buffered that sample,
 * after_sample looks for a lap end. An ended lap stays pending until the last-lap time changes,
 * another lap ends or a sample limit passes. With a valid time and no new incidents it is returned
 * with its samples, or reported as an error if it has too few; otherwise its samples are dropped.
 */
#include "pacefold/pitgrab/lap_tracker.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <iterator>

namespace pacefold::pitgrab {
namespace {

constexpr double kLapTimeTolerance = 0.001;  // s

// The game's counter is outside input: never let the capture's count overflow.
std::int32_t plus_one(std::int32_t n) { return n == INT32_MAX ? n : n + 1; }

bool differs(double a, double b) { return std::fabs(a - b) > kLapTimeTolerance; }

// The game shows a new last-lap time (or loses or gains one).
bool last_lap_time_changed(const std::optional<double>& at_end, const std::optional<double>& now) {
  if (now && at_end) return differs(*now, *at_end);
  if (now) return *now > 0.0;
  // A time that was shown at the lap end and is now gone also makes the verdict due;
  // verdict_lap_time then finds no time and the lap is dropped.
  return at_end.has_value();
}

}  // namespace

LapStart LapStart::from_frame(const sim_bridge::TelemetryFrame& frame) {
  LapStart s;
  // NaN is tested apart because std::max(NaN, 0.0f) returns NaN, which has no defined conversion
  // to an integer.
  const float fuel = std::isnan(frame.fuelLiters) ? 0.0f : std::max(frame.fuelLiters, 0.0f);
  // Tenths of a litre, cut and then capped to 16 bits: 42.37 gives 423.
  s.fuel_dl = static_cast<std::uint16_t>(std::min(std::trunc(fuel * 10.0f), 65535.0f));
  s.incidents = frame.incidents;
  s.track_pct = frame.trackPct;
  s.started_mid_lap = frame.trackPct >= 0.05f && frame.trackPct < 0.95f;
  return s;
}

void LapTracker::reset() {
  active_lap_ = 1;
  reference_lap_ = 0;
  started_ = false;
  lap_start_ = LapStart{};
  pending_.reset();
}

std::int32_t LapTracker::before_sample(const sim_bridge::TelemetryFrame& frame) {
  const std::int32_t g = frame.lap;
  // When the counter drops, the reference follows it down: after 7 falls back to 0, the next 1
  // counts as a lap end again. active_lap_ keeps its value.
  if (started_ && g < reference_lap_) reference_lap_ = std::max(g, 0);
  if (!started_) {
    reference_lap_ = std::max(g, 0);
    // A counter of 3 makes lap 4 active; 0 or below makes it lap 1.
    active_lap_ = g >= 1 ? plus_one(g) : 1;
    lap_start_ = LapStart::from_frame(frame);
    started_ = true;
  }
  return active_lap_;
}

std::optional<double> verdict_lap_time(const PendingLap& lap,
                                       const sim_bridge::TelemetryFrame& frame) {
  if (!frame.lastLapTime || !(*frame.lastLapTime > 0.0)) return std::nullopt;
  // When the verdict came only from the sample limit or the next lap end, the game may still show
  // the time of the lap before this one.
  if (lap.last_lap_time_at_end && !differs(*frame.lastLapTime, *lap.last_lap_time_at_end)) {
    return std::nullopt;
  }
  return *frame.lastLapTime;
}

std::vector<activity_store::TelemetrySample> drain_lap_samples(SampleBuffer& buffer,
                                                               std::int32_t lap) {
  std::vector<activity_store::TelemetrySample> taken;
  const auto of_lap = [lap](const activity_store::TelemetrySample& s) {
    return static_cast<std::int32_t>(s.lap) == lap;
  };
  taken.reserve(static_cast<std::size_t>(std::count_if(buffer.begin(), buffer.end(), of_lap)));
  std::copy_if(buffer.begin(), buffer.end(), std::back_inserter(taken), of_lap);
  std::erase_if(buffer, of_lap);
  return taken;
}

LapTracker::Step LapTracker::after_sample(const sim_bridge::TelemetryFrame& frame,
                                          SampleBuffer& buffer, std::uint64_t samples_taken) {
  const std::int32_t g = frame.lap;
  const bool advanced = g > reference_lap_;

  if (pending_) {
    // Without this test a smaller samples_taken would wrap to a huge count and make the verdict
    // due at once.
    const std::uint64_t since_end = samples_taken > pending_->samples_taken_at_end
                                        ? samples_taken - pending_->samples_taken_at_end
                                        : 0;
    const bool due = advanced ||
                     last_lap_time_changed(pending_->last_lap_time_at_end, frame.lastLapTime) ||
                     since_end > kVerdictSampleLimit;
    if (due) {
      // The lap is taken out first because the advance step below may store the next ended lap in
      // pending_ during this same call.
      PendingLap lap = std::move(*pending_);
      pending_.reset();
      const std::optional<double> lap_time = verdict_lap_time(lap, frame);
      const std::int64_t incident_delta =
          std::max<std::int64_t>(std::int64_t{lap.end_incidents} - lap.start.incidents, 0);
      if (lap_time && incident_delta == 0) {
        CleanLap clean{lap, *lap_time, drain_lap_samples(buffer, lap.lap_number)};
        if (clean.samples.size() < kMinCleanLapSamples) {
          return std::unexpected(
              "Lap " + std::to_string(lap.lap_number) + " looked clean but only had " +
              std::to_string(clean.samples.size()) + " samples; aborting to avoid partial output");
        }
        // Returning here skips the advance step, even if this frame ended another lap; run_capture
        // stops polling at this point.
        return std::optional<CleanLap>(std::move(clean));
      }
      std::erase_if(buffer, [n = lap.lap_number](const activity_store::TelemetrySample& s) {
        return static_cast<std::int32_t>(s.lap) == n;
      });
    }
  }

  if (advanced) {
    // One frame closes the old lap and opens the new one, so fuel and incidents carry over without
    // a gap. If the counter jumps from 5 to 7, a single lap ends: active_lap_ grows by one and the
    // reference becomes 7.
    PendingLap ended;
    ended.lap_number = active_lap_;
    ended.last_lap_time_at_end = frame.lastLapTime;
    ended.samples_taken_at_end = samples_taken;
    ended.start = lap_start_;
    ended.end_fuel = frame.fuelLiters;
    ended.end_incidents = frame.incidents;
    pending_ = std::move(ended);
    active_lap_ = plus_one(active_lap_);
    reference_lap_ = g;
    lap_start_ = LapStart::from_frame(frame);
  }
  return std::optional<CleanLap>{};
}

}  // namespace pacefold::pitgrab
