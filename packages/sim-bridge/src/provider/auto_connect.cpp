/*
 * Repeats auto-connect passes until one ends with a connected status, then returns how many passes
 * were made. Each pass holds the provider's write lock only while it runs, so commands can get the
 * lock during the sleep between passes. A failed pass and a status that is not connected are
 * handled alike: log, sleep, try again. The loop also ends when the sleep reports false.
 */
#include "sim_bridge/provider/auto_connect.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <limits>
#include <string>
#include <support/log.hpp>

namespace sim_bridge {
namespace {

// The task belongs to the plug-in, so it logs under the plug-in's target.
constexpr std::string_view kAutoConnectLog = "sim_bridge::plugin";

// Turns a cancelled or failed wait into false through ec instead of an exception; the task's loop
// ends on that false.
asio::awaitable<bool> timer_sleep(std::chrono::steady_clock::duration period) {
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

}  // namespace

// Attempts 1, 15, 30 and so on log at info, while 2 to 14 stay at debug, so a long wait does not
// flood the log.
bool waiting_line_is_info(std::uint32_t attempt) { return attempt == 1 || attempt % 15 == 0; }

// Stays at the maximum instead of wrapping to 0.
std::uint32_t next_attempt(std::uint32_t attempt) {
  return attempt == std::numeric_limits<std::uint32_t>::max() ? attempt : attempt + 1;
}

asio::awaitable<std::uint32_t> auto_connect_task(Locked<SimProvider> provider,
                                                 AutoConnectTaskOptions options) {
  auto log = support::log::get(kAutoConnectLog);
  std::uint32_t passes = 0;
  for (std::uint32_t attempt = 1;; attempt = next_attempt(attempt)) {
    BridgeResult<SimConnection> result;
    {
      auto guard = co_await provider.write();
      result = co_await guard->auto_connect(kAutoDetectSimulators);
    }
    ++passes;
    const auto level = waiting_line_is_info(attempt) ? spdlog::level::info : spdlog::level::debug;
    if (result && result->connected) {
      log->info("Sim bridge auto-connected to {}", identifier_name(result->simulator));
      co_return passes;
    }
    if (result) {
      std::string reason = result->error.value_or("simulator telemetry is not ready");
      log->log(level, "Sim bridge waiting for {}: {}", identifier_name(result->simulator), reason);
    } else {
      log->log(level, "Sim bridge auto-connect waiting: {}", result.error().display());
    }
    bool slept = options.sleep ? co_await options.sleep(options.period)
                               : co_await timer_sleep(options.period);
    if (!slept) co_return passes;
  }
}

}  // namespace sim_bridge
