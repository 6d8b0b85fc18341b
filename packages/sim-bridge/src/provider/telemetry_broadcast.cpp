/*
 * Sends telemetry updates through one broadcast sender that the first subscribe creates and later
 * ones share, until unsubscribe drops it for all of them at once. mutex_ guards the sender and the
 * publishing flag.
 */
#include "sim_bridge/provider/telemetry_broadcast.hpp"

#include <utility>

namespace sim_bridge {

TelemetryReceiver TelemetryPublisher::subscribe() {
  std::lock_guard guard(mutex_);
  if (!publishing_ || !sender_) {
    sender_.emplace(capacity_);
    publishing_ = true;
  }
  return sender_->subscribe();
}

void TelemetryPublisher::unsubscribe() {
  std::optional<TelemetrySender> dropped;
  {
    std::lock_guard guard(mutex_);
    publishing_ = false;
    dropped = std::move(sender_);
    sender_.reset();
  }
  // Closed after mutex_ is released, so code it wakes can take the mutex.
  if (dropped) dropped->close();
}

bool TelemetryPublisher::has_receivers() const {
  std::lock_guard guard(mutex_);
  return publishing_ && sender_ && sender_->receiver_count() > 0;
}

std::size_t TelemetryPublisher::publish(TelemetryUpdate update) {
  std::lock_guard guard(mutex_);
  if (!publishing_ || !sender_) return 0;
  return sender_->send(std::move(update));
}

}  // namespace sim_bridge
