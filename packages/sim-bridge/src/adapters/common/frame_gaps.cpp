/*
 * Counts the updates a capture missed by comparing each counter value with the one before, and
 * warns about them at a limited rate.
 */
#include "sim_bridge/adapters/common/frame_gaps.hpp"

#include <support/log.hpp>
#include <utility>

namespace sim_bridge {
namespace {
// A jump of the counter this large is a counter started again, not frames missed.
constexpr std::uint64_t kCounterRestart = 100'000;
constexpr auto kLogInterval = std::chrono::seconds(10);
}  // namespace

FrameGaps::FrameGaps(std::string game, std::string_view target)
    : game_(std::move(game)), target_(target) {}

std::uint32_t FrameGaps::step(std::uint64_t count) {
  const std::optional<std::uint64_t> last = std::exchange(last_, count);
  // From 10 to 14 gives 3 missed. Repeats, steps back and restarts give 0, but the new count is
  // already stored as the next baseline.
  if (!last || count <= *last + 1 || count - *last >= kCounterRestart) return 0;
  const auto missed = static_cast<std::uint32_t>(count - *last - 1);
  total_ += missed;
  unlogged_ += missed;
  const auto now = std::chrono::steady_clock::now();
  // The first gap is logged at once; later ones gather in unlogged_ until the interval has passed.
  if (logged_at_ && now - *logged_at_ < kLogInterval) return missed;
  support::log::get(target_)->warn(
      "{} capture fell behind the game: {} update(s) missed ({} since connect)", game_, unlogged_,
      total_);
  unlogged_ = 0;
  logged_at_ = now;
  return missed;
}

}  // namespace sim_bridge
