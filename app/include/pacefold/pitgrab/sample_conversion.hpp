// One live frame becomes one stored sample, and the two tests the capture loop makes on a frame.
#pragma once

#include <cstdint>

#include "activity_store/store/telemetry_sample.hpp"
#include "sim_bridge/types/telemetry.hpp"

namespace pacefold::pitgrab {

// Saturating conversion into the sample's narrow fields; `lap` is the capture's own lap number.
activity_store::TelemetrySample frame_to_sample(const sim_bridge::TelemetryFrame& frame,
                                                std::int32_t lap);

// The car counts as on track while the tool waits for a session.
bool frame_on_track(const sim_bridge::TelemetryFrame& frame);

// Away from the pits and really moving; only reported in the heartbeat line.
bool frame_shows_meaningful_drive(const sim_bridge::TelemetryFrame& frame);

}  // namespace pacefold::pitgrab
