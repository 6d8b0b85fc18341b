// The loggers of this module's targets.
#pragma once

#include <memory>

#include "support/log.hpp"

namespace activity_store::db::log {

inline std::shared_ptr<spdlog::logger> db() { return support::log::get("activity_store::db"); }
inline std::shared_ptr<spdlog::logger> telemetry_file() {
  return support::log::get("activity_store::telemetry_file");
}

}  // namespace activity_store::db::log
