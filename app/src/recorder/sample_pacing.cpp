#include "pacefold/recorder/sample_pacing.hpp"

#include <algorithm>
#include <cmath>

namespace pacefold {

namespace {
constexpr double kMinSpacing = 0.5;  // in slices
// A frame this little before its slice still counts as the slice's: frames placed by when they
// arrived come a scheduling jitter early or late, and a 60 Hz game's next frame must not be lost
// to it when the last one came just after a slice began.
constexpr double kEarly = 0.1;  // in slices
}  // namespace

bool SamplePacing::keep(double session_time) {
  // A frame without a usable clock cannot be placed: it is kept and moves nothing.
  if (!std::isfinite(session_time)) return true;
  const double x = session_time * kRate;
  // A clock that went back by more than a slice started again (a restarted session): the slices
  // start again with it. A smaller step back is jitter and waits for the next slice.
  if (!due_ || !last_ || x < *last_ - 1.0) {
    due_ = x + 0.5;
    last_ = x;
    return true;
  }
  if (x < *due_ - kEarly || x < *last_ + kMinSpacing) return false;
  // The slice this frame is in ends where the next one begins; slices without frames (a pause,
  // frames the capture missed) are passed over without moving the grid.
  *due_ += std::floor(std::max(x - *due_, 0.0)) + 1.0;
  last_ = x;
  return true;
}

}  // namespace pacefold
