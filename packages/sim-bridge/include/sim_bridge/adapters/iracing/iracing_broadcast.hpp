// iRacing's remote control: a registered window message posted to every top-level window, its
// command number and two values packed into the message's parameters.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <platform/window_broadcast.hpp>

#include "sim_bridge/types/error.hpp"

namespace sim_bridge::iracing {

enum class BroadcastCommand : std::uint16_t {
  CamSwitchPos = 0,
  CamSwitchNum = 1,
  ReplaySetPlaySpeed = 3,
  ReplaySetPlayPosition = 4,
};

struct BroadcastParams {
  std::uint64_t wparam = 0;
  std::int64_t lparam = 0;
  bool operator==(const BroadcastParams&) const = default;
};

// wparam: the command in the low 16 bits, the first value's low 16 bits above it (zero-extended);
// lparam: the frame of a seek sign-extended, any other second value's low 16 bits.
BroadcastParams pack_broadcast(BroadcastCommand command, std::int32_t first, std::int32_t second);

// The first and second value of a replay-speed command for `speed`.
struct SpeedStep {
  std::int32_t step = 0;
  std::int32_t slow_motion = 0;
  bool operator==(const SpeedStep&) const = default;
};
SpeedStep replay_speed_step(float speed);

// Registers the message on first use and sends through one messenger. A registration that fails
// or answers 0 is not kept: the command fails and the next one registers again.
class IRacingBroadcaster {
 public:
  explicit IRacingBroadcaster(platform::WindowMessenger& messenger) : messenger_(messenger) {}

  std::expected<void, BridgeError> send(BroadcastCommand command, std::int32_t first,
                                        std::int32_t second);

 private:
  platform::WindowMessenger& messenger_;
  std::mutex mutex_;
  std::optional<std::uint32_t> message_;
};

}  // namespace sim_bridge::iracing
