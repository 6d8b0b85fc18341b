// The datagram's lap times as far as they can be believed. A buggy game (or another program)
// can send any float. A race clock that is not finite, not positive or beyond a day is no clock.
// A lap time is believed only between a tenth of a second and the wall time the event has really
// been running (whatever the datagram's own clock says), and never beyond that clock; a last lap
// time shorter than the lap's own clock had already run is none either; and the last lap time
// changes only when the lap number does, so a flickering field cannot end a lap per datagram.
#pragma once

#include <cstdint>

#include "sim_bridge/adapters/forza_horizon_6/fh6_sample.hpp"

namespace sim_bridge::fh6 {

class Fh6LapTimes {
 public:
  // Replaces the sample's best, last and current lap times by the believable ones (0 = none).
  // Called for every decoded datagram, in the order they arrive, with the wall time it arrived
  // (Unix milliseconds).
  void apply(Fh6Sample& sample, std::uint64_t now_ms);

 private:
  bool seen_ = false;
  std::uint32_t lap_ = 0;
  float last_lap_ = 0.0f;             // the last lap time taken when the lap number moved
  float lap_clock_ = 0.0f;            // the highest current lap time of the lap being driven
  std::uint64_t event_start_ms_ = 0;  // when the first datagram of this event arrived
};

}  // namespace sim_bridge::fh6
