// The log target of the plug-in's own lines.
#pragma once

#include <memory>
#include <string_view>

#include "support/log.hpp"

namespace activity_store::plugin_detail {

inline constexpr std::string_view kLogTarget = "activity_store::plugin";

inline std::shared_ptr<spdlog::logger> logger() { return support::log::get(kLogTarget); }

}  // namespace activity_store::plugin_detail
