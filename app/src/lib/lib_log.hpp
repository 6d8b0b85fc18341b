// The log target of the application's start-up, windows, tray and services.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <support/log.hpp>

namespace pacefold {

inline std::shared_ptr<spdlog::logger> logger() { return support::log::get("pacefold_lib"); }

}  // namespace pacefold
