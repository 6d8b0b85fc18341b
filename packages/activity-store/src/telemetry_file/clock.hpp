// The wall clock the telemetry files read: injectable so that names, createdAt and retention are
// tested without waiting.
#pragma once

#include <cstdint>
#include <string>

#include "support/time.hpp"

namespace activity_store::clock {

inline const support::time::SystemClock& or_real(const support::time::SystemClock* c) {
  return c != nullptr ? *c : support::time::real_system_clock();
}
inline std::int64_t unix_seconds(const support::time::SystemClock& c) {
  return support::time::unix_seconds(c.now());
}
inline std::string rfc3339_now(const support::time::SystemClock& c) {
  return support::time::format_rfc3339(c.now());
}

}  // namespace activity_store::clock
