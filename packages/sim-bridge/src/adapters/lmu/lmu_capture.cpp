#include "lmu_capture.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <bit>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "sim_bridge/adapters/lmu/lmu_monitor.hpp"
#include "sim_bridge/adapters/lmu/lmu_translate.hpp"
#include "support/log.hpp"

namespace sim_bridge::lmu {
namespace {

constexpr auto kEventWait = std::chrono::milliseconds(250);
// How often the objects' sizes and names are looked at while updates flow (each look costs a few
// system calls; a copy costs none).
constexpr auto kObjectCheckInterval = std::chrono::seconds(1);
// Updates the game published that no copy saw are logged at most this often, with their count.
constexpr auto kMissedLogInterval = std::chrono::seconds(10);
// A jump of the update counter this large is a counter started again, not updates missed.
constexpr std::uint32_t kCounterRestart = 100'000;

std::uint64_t wall_millis() { return unix_millis(std::chrono::system_clock::now()); }

}  // namespace

LmuPlayerRecord lmu_player_record(const LmuData& data) {
  LmuPlayerRecord r;
  if (auto player = find_player(data)) {
    r.found = true;
    r.id = player->scoring->id;
    const double elapsed = player->telemetry->elapsed_time;
    r.elapsed_bits = std::bit_cast<std::uint64_t>(elapsed);
  }
  return r;
}

bool lmu_player_changed(LmuPlayerRecord& last, const LmuData& data) {
  const LmuPlayerRecord now = lmu_player_record(data);
  if (!now.found) {
    last.found = false;
    return false;
  }
  const bool changed = !last.found || now.id != last.id || now.elapsed_bits != last.elapsed_bits;
  last = now;
  return changed;
}

void lmu_capture_worker(LmuSharedObjects objects, LmuPlayerRecord last,
                        std::shared_ptr<LmuShared> shared, LmuLockTiming timing) {
  auto log = support::log::get(kLmuLogTarget);
  std::uint32_t failures = 0;
  // The snapshot last taken out of the cache; once every reader let go of it, its buffer takes
  // the next copy instead of a fresh allocation.
  LmuSnapshot previous;
  auto checked_at = std::chrono::steady_clock::now();
  // True when the connection is gone for good (logged, flag cleared).
  auto objects_gone = [&] {
    checked_at = std::chrono::steady_clock::now();
    auto why = lmu_check_objects(objects);
    if (!why) return false;
    if (why->starts_with(kReplacedText)) {
      log->warn("{} (the game restarted); disconnecting, so that the next connect opens it", *why);
    } else {
      log->error("{}; disconnecting", *why);
    }
    shared->connected.store(false);
    return true;
  };
  // The game counts its telemetry updates; a copy that finds the count more than one ahead of the
  // previous copy's came too late for the updates in between, which are gone.
  std::optional<std::uint32_t> last_count;
  // Carried by the next frame published, so a lap that lost updates says how many.
  std::uint32_t missed_unpublished = 0;
  std::uint64_t missed_unlogged = 0;
  std::optional<std::chrono::steady_clock::time_point> missed_logged_at;
  auto count_updates = [&](const LmuData& data) {
    const std::uint32_t count = data.generic.events[kEventTelemetry];
    const std::uint32_t step = last_count ? count - *last_count : 1;
    last_count = count;
    if (step <= 1 || step >= kCounterRestart) return;
    shared->missed_updates.fetch_add(step - 1);
    missed_unpublished += std::min(step - 1, UINT32_MAX - missed_unpublished);
    missed_unlogged += step - 1;
    const auto now = std::chrono::steady_clock::now();
    if (missed_logged_at && now - *missed_logged_at < kMissedLogInterval) return;
    log->warn("LMU capture fell behind the game: {} update(s) missed ({} since connect)",
              missed_unlogged, shared->missed_updates.load());
    missed_unlogged = 0;
    missed_logged_at = now;
  };
  while (!shared->stop.load()) {
    const platform::WaitResult wait = objects.data_event.wait(kEventWait);
    // A game that restarted signals its new objects, never these: a quiet event is the moment
    // to look.
    if (wait == platform::WaitResult::timed_out) {
      if (objects_gone()) break;
      continue;
    }
    if (wait != platform::WaitResult::signalled) {
      log->error("LMU data event wait failed; stopping capture worker");
      shared->connected.store(false);
      break;
    }
    if (std::chrono::steady_clock::now() - checked_at >= kObjectCheckInterval && objects_gone()) {
      break;
    }
    std::shared_ptr<LmuData> spare;
    if (previous && previous.use_count() == 1) {
      spare = std::const_pointer_cast<LmuData>(std::move(previous));
    }
    previous.reset();
    auto copy = lmu_copy_snapshot(objects, timing, std::move(spare));
    if (!copy) {
      if (copy.error().starts_with(kRegionLostText)) {
        log->error("{}; disconnecting", copy.error());
        shared->connected.store(false);
        break;
      }
      failures += 1;
      if (failures == 1 || failures % 60 == 0) {
        log->warn("LMU snapshot copy failed {} consecutive time(s): {}", failures, copy.error());
      }
      continue;
    }
    failures = 0;
    const LmuSnapshot snapshot = std::move(*copy);
    count_updates(*snapshot);
    {
      auto cache = shared->cache.write();
      if (!cache) {
        log->error("LMU snapshot cache is poisoned; stopping capture worker");
        shared->connected.store(false);
        break;
      }
      // The snapshot this one replaces stays with the worker, for reuse once readers let go.
      previous = snapshot;
      std::swap(**cache, previous);
    }
    const bool changed = lmu_player_changed(last, *snapshot);
    // Frames cost only when somebody reads them.
    if (!shared->stream.has_receivers()) {
      missed_unpublished = 0;
    } else if (changed) {
      TelemetryUpdate update;
      update.published_at_ms = wall_millis();
      update.frame = lmu_build_frame(*snapshot);
      update.simulator = Simulator::LeMansUltimate;
      update.frames_missed = std::exchange(missed_unpublished, 0);
      shared->stream.publish(std::move(update));
    }
  }
  lmu_release_mappings(objects);
}

asio::awaitable<void> lmu_state_monitor(std::shared_ptr<LmuShared> shared,
                                        std::chrono::milliseconds interval,
                                        std::shared_ptr<const platform::ProcessLister> lister) {
  auto log = support::log::get(kLmuLogTarget);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  LmuIdleTracker tracker;
  while (true) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    if (!shared->connected.load()) co_return;
    LmuSnapshot snapshot;
    {
      auto cache = shared->cache.read();
      if (!cache || !**cache) continue;
      snapshot = **cache;
    }
    const auto& events = snapshot->generic.events;
    const auto r = tracker.observe(events[kEventTelemetry], events[kEventScoring]);
    if (r.log_resumed) log->debug("LMU shared memory resumed after {}s idle", r.idle_seconds);
    if (r.action != LmuIdleTracker::Action::check_process) continue;
    if (!lmu_process_running(*lister)) {
      log->info("LMU process no longer running — disconnecting");
      shared->connected.store(false);
      shared->stop.store(true);
      co_return;
    }
    if (r.log_idle) {
      log->debug("LMU shared memory idle for {}s but process still running (menus/loading)",
                 r.idle_seconds);
    }
  }
}

}  // namespace sim_bridge::lmu
