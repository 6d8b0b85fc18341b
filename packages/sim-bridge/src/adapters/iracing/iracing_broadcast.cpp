/*
 * Packs a simulator command and two integers into the two parameters of a broadcast message and
 * sends it through the messenger. The message number is registered on the first send and kept
 * under a mutex for later ones. Turning a replay speed into a step and a flag is separate and
 * touches no state.
 */
#include "sim_bridge/adapters/iracing/iracing_broadcast.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "sim_bridge/adapters/iracing/iracing_layout.hpp"

namespace sim_bridge::iracing {
namespace {

BridgeError broadcast_error(std::string what, const platform::Error& e) {
  std::string message = std::move(what) + ": " + e.text;
  return e.kind == platform::ErrorKind::unsupported
             ? BridgeError::unsupported_platform(std::move(message))
             : BridgeError::simulator_error(std::move(message));
}

// Whole part toward zero of min(x, 16), at least 1.
std::int32_t step_of(float x) {
  const float capped = std::min(x, 16.0f);
  return std::max<std::int32_t>(1, static_cast<std::int32_t>(std::trunc(capped)));
}

}  // namespace

// Command value 2 with first 3 gives wparam 0x00030002. In lparam a second of -1 becomes 65535,
// but a play position keeps its full value: frame 100000 cut to 16 bits would be 34464.
BroadcastParams pack_broadcast(BroadcastCommand command, std::int32_t first, std::int32_t second) {
  BroadcastParams p;
  const std::uint32_t low = static_cast<std::uint16_t>(command);
  const std::uint32_t high = static_cast<std::uint16_t>(first);
  p.wparam = std::uint64_t{low | (high << 16)};
  p.lparam = command == BroadcastCommand::ReplaySetPlayPosition
                 ? std::int64_t{second}
                 : std::int64_t{static_cast<std::uint16_t>(second)};
  return p;
}

// The flag 1 marks slow motion, where the step is a divisor: 0.25 gives {4, 1}, while 2.7 gives
// {2, 0} and -20 gives {-16, 0}.
SpeedStep replay_speed_step(float s) {
  if (s == 0.0f) return {0, 0};
  if (s == 1.0f) return {1, 0};
  if (s > 1.0f) return {static_cast<std::int32_t>(std::trunc(std::min(s, 16.0f))), 0};
  if (s < 0.0f) return {-step_of(-s), 0};
  if (s > 0.0f && s < 1.0f) return {step_of(1.0f / s), 1};
  return {0, 0};  // NaN: nothing sensible to ask for; treated as a pause
}

std::expected<void, BridgeError> IRacingBroadcaster::send(BroadcastCommand command,
                                                          std::int32_t first, std::int32_t second) {
  std::uint32_t message = 0;
  {
    std::lock_guard lock(mutex_);
    if (!message_) {
      auto registered = messenger_.register_message(kBroadcastMessageName);
      if (!registered) {
        return std::unexpected(broadcast_error("Could not register the iRacing broadcast message",
                                               registered.error()));
      }
      if (*registered == 0) {
        return std::unexpected(BridgeError::simulator_error(
            "Could not register the iRacing broadcast message: the system answered 0"));
      }
      // Stored only after success, so a failed registration is tried again on the next send.
      message_ = *registered;
    }
    message = *message_;
  }
  // Runs outside the lock, so a slow broadcast does not hold up other senders.
  const BroadcastParams p = pack_broadcast(command, first, second);
  auto sent = messenger_.broadcast(message, p.wparam, p.lparam);
  if (!sent) {
    return std::unexpected(
        broadcast_error("Could not send the iRacing broadcast message", sent.error()));
  }
  return {};
}

}  // namespace sim_bridge::iracing
