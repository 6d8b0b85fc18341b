// The frame broadcast of an adapter: what a subscriber receives, and the kept sender with the
// subscribe / unsubscribe / publish rules every adapter shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <support/sync.hpp>

#include "sim_bridge/types/extras.hpp"
#include "sim_bridge/types/session.hpp"
#include "sim_bridge/types/simulator.hpp"
#include "sim_bridge/types/standings.hpp"
#include "sim_bridge/types/telemetry.hpp"

namespace sim_bridge {

// One published frame, with what the adapter chose to add to it. Internal: no JSON form.
struct TelemetryUpdate {
  TelemetryFrame frame;
  std::optional<SessionInfo> session;
  std::optional<SimExtras> extras;
  std::optional<Standings> standings;
  std::uint64_t published_at_ms = 0;  // wall clock, ms since 1970 (0 before 1970)
  Simulator simulator = Simulator::Unknown;
  // The clock that places this frame among the others, in seconds: the game's own clock of the
  // player's telemetry, or, for a game that shows none, the capture's steady clock when the new
  // packet was seen. Absent: the frame's sessionTime.
  std::optional<double> pace_time;
  // Game frames that came and went unseen between the previous published frame and this one.
  std::uint32_t frames_missed = 0;
};

// A subscriber's end. recv() reports RecvError::Kind::Lagged with the number of frames it missed
// when it fell more than the capacity behind, then continues with the oldest frame still held.
using TelemetryReceiver = support::BroadcastReceiver<TelemetryUpdate>;
using TelemetrySender = support::Broadcast<TelemetryUpdate>;

// Capacities: the native-capture adapters keep 1024 frames, the others 100.
inline constexpr std::size_t kNativeBroadcastCapacity = 1024;
inline constexpr std::size_t kDefaultBroadcastCapacity = 100;

// The kept sender of one adapter. Safe to share between the adapter's operations (subscribe,
// unsubscribe) and its background work (publish); keep it in the adapter's shared state.
class TelemetryPublisher {
 public:
  explicit TelemetryPublisher(std::size_t capacity) : capacity_(capacity) {}
  TelemetryPublisher(const TelemetryPublisher&) = delete;
  TelemetryPublisher& operator=(const TelemetryPublisher&) = delete;

  // While publishing with a kept sender: a further receiver of the same channel. Otherwise a new
  // channel of the capacity replaces any stale sender and publishing is switched on.
  TelemetryReceiver subscribe();
  // Drops the kept sender (receivers drain what they hold, then see Closed) and stops publishing.
  void unsubscribe();
  // True while publishing is on and at least one receiver exists: lets the background work skip
  // building frames nobody reads.
  bool has_receivers() const;
  // Sends when publishing is on; returns how many receivers will see it (0: dropped).
  std::size_t publish(TelemetryUpdate update);

  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::optional<TelemetrySender> sender_;
  bool publishing_ = false;
};

}  // namespace sim_bridge
