// Which frames of a fast stream become stored samples: one per 1/60 s of the game's own clock.
#pragma once

#include <optional>

namespace pacefold {

// Keeps one frame per 1/60 s of game time. A game clock that steps 1/60 s in floating point lands
// a little before or after each whole slice, so frames are not binned by where they fall on the
// clock: the slices are laid half a slice after the first kept frame, the first frame of each
// slice is kept (or one a tenth of a slice early, as frames placed by their arrival come), and
// never one closer than half a slice to the frame kept before it. A game at
// 60 Hz or slower keeps every frame; a faster one keeps 60 per game second and leaves no slice
// empty that had a frame.
class SamplePacing {
 public:
  static constexpr double kRate = 60.0;

  // Whether the frame with this session time (seconds) becomes a sample.
  bool keep(double session_time);

 private:
  std::optional<double> due_;   // where the next slice begins, in slices of the game's clock
  std::optional<double> last_;  // the last kept frame, in slices
};

}  // namespace pacefold
