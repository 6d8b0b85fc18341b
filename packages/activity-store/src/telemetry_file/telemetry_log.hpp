// The log targets of the telemetry files. Messages are preformatted; ids and paths never reach
// the format string.
#pragma once

#include <string_view>

#include "support/log.hpp"

namespace activity_store::tlog {

inline constexpr std::string_view kFileTarget = "activity_store::telemetry_file";
inline constexpr std::string_view kStoreTarget = "activity_store::store";

void write(support::log::Level level, std::string_view target, std::string_view message);

inline void debug(std::string_view m) { write(support::log::Level::Debug, kFileTarget, m); }
inline void info(std::string_view m) { write(support::log::Level::Info, kFileTarget, m); }
inline void warn(std::string_view m) { write(support::log::Level::Warn, kFileTarget, m); }

}  // namespace activity_store::tlog
