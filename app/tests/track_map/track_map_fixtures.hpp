// Recorded samples and lap rows the track-map tests build their maps from.
#pragma once

#include <activity_store/store/lap_time.hpp>
#include <activity_store/store/telemetry_sample.hpp>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

namespace pacefold::test {

namespace as = activity_store;

// Samples round a circle of radius r, the car `lateral` cm off the centre path, edge `edge` cm.
inline std::vector<as::TelemetrySample> circle_samples(std::size_t n, float r, std::int16_t lateral,
                                                       std::uint16_t edge, float pct_offset = 0) {
  std::vector<as::TelemetrySample> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float pct = std::fmod(static_cast<float>(i) / static_cast<float>(n) + pct_offset, 1.0f);
    const float a = 2.0f * std::numbers::pi_v<float> * pct;
    const float rr = r + static_cast<float>(lateral) / 100.0f;  // left of travel is outward
    auto& s = out[i];
    s.trackPct = pct;
    s.speedKmh = 120;
    s.worldX = rr * std::cos(a);
    s.worldY = rr * std::sin(a);
    s.pathLateral = lateral;
    s.trackEdge = edge;
    s.flags = as::kFlagOnTrack;
  }
  return out;
}

inline as::LapTime lap_of(std::int32_t n, bool clean, std::string_view metadata = {}) {
  as::LapTime lap;
  lap.id = "lap-" + std::to_string(n);
  lap.sessionId = "s1";
  lap.lapNumber = n;
  if (clean) lap.lapTime = 90.0 + n;
  lap.isValid = clean;
  if (!metadata.empty()) lap.metadata = std::string(metadata);
  return lap;
}

}  // namespace pacefold::test
