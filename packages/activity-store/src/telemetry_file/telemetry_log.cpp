/*
 * Sends a preformatted message to the named target's logger, unless that logger's level filters it
 * out.
 */
#include "telemetry_log.hpp"

namespace activity_store::tlog {

void write(support::log::Level level, std::string_view target, std::string_view message) {
  auto logger = support::log::get(target);
  const auto spd_level = support::log::to_spdlog(level);
  if (!logger->should_log(spd_level)) return;
  logger->log(spd_level, "{}", message);
}

}  // namespace activity_store::tlog
