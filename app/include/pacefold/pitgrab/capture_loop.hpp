// The run against the game: connect to its shared memory, wait for a session on track, then
// record until the lap bookkeeping finds the clean lap and it is written.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <ostream>
#include <vector>

#include "pacefold/pitgrab/capture_error.hpp"
#include "pacefold/pitgrab/capture_options.hpp"
#include "pacefold/pitgrab/lap_output.hpp"
#include "sim_bridge/provider/detection.hpp"
#include "sim_bridge/provider/sim_adapter.hpp"

namespace pacefold::pitgrab {

// Monotonic time and the pauses between rounds; tests replace it to run time-outs at once.
class CaptureClock {
 public:
  virtual ~CaptureClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual asio::awaitable<void> pause(std::chrono::milliseconds duration) = 0;
};

// Real time: timer waits on the running executor.
class SteadyCaptureClock final : public CaptureClock {
 public:
  std::chrono::steady_clock::time_point now() const override;
  asio::awaitable<void> pause(std::chrono::milliseconds duration) override;
};

struct CaptureEnv {
  sim_bridge::SimAdapter* adapter = nullptr;  // not connected yet
  // The scan that explains why connecting fails; the system's process list when empty.
  std::function<std::vector<sim_bridge::DetectedSim>()> detect;
  CaptureClock* clock = nullptr;
  std::ostream* out = nullptr;  // progress lines
  std::function<UnixTime()> unix_now = &pitgrab::unix_now;
};

inline constexpr std::chrono::milliseconds kConnectRetry{2000};
inline constexpr std::chrono::milliseconds kSessionPoll{250};
inline constexpr std::uint64_t kHeartbeatEvery = 600;

// The three phases; ends with the clean lap written or with the first error.
asio::awaitable<std::expected<void, CaptureError>> run_capture(const CaptureOptions& options,
                                                               CaptureEnv env);

}  // namespace pacefold::pitgrab
