// The recorder's log target and its text event for the front-end's debug view.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <support/log.hpp>

namespace pacefold::recorder_log {

inline std::shared_ptr<spdlog::logger> logger() {
  return support::log::get("pacefold_lib::recorder");
}

}  // namespace pacefold::recorder_log
