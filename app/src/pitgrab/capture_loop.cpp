/*
 * Runs one capture from start to finish: connect to the game, wait for a session, then poll
 * telemetry until LapTracker hands back a clean lap, which write_clean_lap stores. run_capture is
 * a coroutine that reaches the game, the clock, process detection and the output through
 * CaptureEnv. Each recorded frame goes through before_sample, the buffer and after_sample in that
 * order. The wait limit is tested at the top of each loop, so it ends the capture between steps
 * and does not interrupt an awaited call.
 */
#include "pacefold/pitgrab/capture_loop.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <string>

#include "pacefold/pitgrab/lap_metadata.hpp"
#include "pacefold/pitgrab/lap_tracker.hpp"
#include "pacefold/pitgrab/sample_conversion.hpp"

namespace pacefold::pitgrab {
namespace {

using Result = std::expected<void, CaptureError>;

bool whole_seconds_reached(const CaptureClock& clock, std::chrono::steady_clock::time_point since,
                           std::uint64_t limit) {
  // The cast drops the fraction, so 59.9 s counts as 59 and does not reach a limit of 60. The sign
  // is tested first because a negative count cast to unsigned would look like a huge wait.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - since);
  return elapsed.count() >= 0 && static_cast<std::uint64_t>(elapsed.count()) >= limit;
}

std::string connect_status(const std::vector<sim_bridge::DetectedSim>& found) {
  const auto lmu = std::find_if(found.begin(), found.end(), [](const sim_bridge::DetectedSim& d) {
    return d.simulator == sim_bridge::Simulator::LeMansUltimate;
  });
  if (lmu == found.end())
    return "LMU process not detected yet. Launch LMU and load into a session.";
  if (lmu->api_available) {
    return "LMU detected as '" + lmu->name + "' and shared memory is ready, retrying connect...";
  }
  return "LMU detected as '" + lmu->name +
         "' but LMU_Data is not ready yet. Game is likely still loading or not on track.";
}

std::vector<sim_bridge::DetectedSim> system_detection() {
  auto found = sim_bridge::detect_running_sims_now();
  if (!found) return {};  // a list that cannot be read shows nothing
  return std::move(*found);
}

void print_line(std::ostream& out, const std::string& line) { out << line << '\n' << std::flush; }

}  // namespace

std::chrono::steady_clock::time_point SteadyCaptureClock::now() const {
  return std::chrono::steady_clock::now();
}

asio::awaitable<void> SteadyCaptureClock::pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// options is held by reference, and the adapter, clock and output are used through pointers that
// must not be null, so all of them must stay alive until the coroutine ends. detect may be left
// empty and then falls back to system_detection.
asio::awaitable<Result> run_capture(const CaptureOptions& options, CaptureEnv env) {
  sim_bridge::SimAdapter& adapter = *env.adapter;
  CaptureClock& clock = *env.clock;
  std::ostream& out = *env.out;
  if (!env.detect) env.detect = &system_detection;
  const std::optional<std::uint64_t> limit = options.max_wait_secs;

  // Phase 1: the game's shared memory.
  const auto connect_start = clock.now();
  std::optional<std::string> last_status;
  while (true) {
    if (limit && whole_seconds_reached(clock, connect_start, *limit)) {
      co_return std::unexpected(message_error("Timed out waiting for LMU shared memory after " +
                                              std::to_string(*limit) +
                                              "s. Start LMU and enter a drivable session."));
    }
    auto connected = co_await adapter.connect();
    if (connected) {
      print_line(out, "Connected to LMU shared memory.");
      break;
    }
    std::string status = connect_status(env.detect());
    // A status is printed only when it differs from the last one, so retries in the same state
    // stay quiet.
    if (status != last_status) {
      print_line(out, status);
      last_status = std::move(status);
    }
    co_await clock.pause(kConnectRetry);
  }

  // Phase 2: a live session with the car on track.
  print_line(out, "Waiting for an active on-track LMU session...");
  // This start also serves phase 3: with a limit of 60, connecting gets up to 60 s, and the
  // session and the lap share another 60.
  const auto wait_start = clock.now();
  sim_bridge::SessionInfo session;
  while (true) {
    if (limit && whole_seconds_reached(clock, wait_start, *limit)) {
      co_return std::unexpected(message_error("Timed out waiting for an active LMU session after " +
                                              std::to_string(*limit) + "s"));
    }
    auto current = co_await adapter.get_session();
    if (!current) co_return std::unexpected(CaptureError(current.error()));
    auto frame = co_await adapter.get_telemetry();
    // A failed telemetry read only counts as not on track here, while a failed session read ends
    // the capture.
    const bool on_track = frame && frame_on_track(*frame);
    if ((on_track || current->isActive) && has_visible_character(current->track.name)) {
      session = std::move(*current);
      break;
    }
    co_await clock.pause(kSessionPoll);
  }
  // Session and player are kept from this point, so later changes to either do not reach the
  // metadata.
  auto player = co_await adapter.get_player();
  if (!player) co_return std::unexpected(CaptureError(player.error()));
  print_line(out, "Session detected: " + player->car.name + " @ " + session.track.displayName +
                      " (" + session_type_name(session.sessionType) + ")");
  print_line(out, "Recording until one full clean lap completes...");

  // Phase 3: record until the clean lap.
  LapTracker tracker;
  tracker.reset();
  SampleBuffer buffer;
  std::uint64_t samples_taken = 0;
  bool meaningful_drive = false;
  // The cap keeps the pause within 64-bit nanoseconds: INT64_MAX / 1'000'000 is the largest whole
  // number of milliseconds that still fits after conversion.
  const std::chrono::milliseconds poll{static_cast<std::chrono::milliseconds::rep>(
      std::min<std::uint64_t>(options.poll_ms, static_cast<std::uint64_t>(INT64_MAX / 1'000'000)))};
  while (true) {
    if (limit && whole_seconds_reached(clock, wait_start, *limit)) {
      co_return std::unexpected(
          message_error("Timed out waiting for a clean lap after " + std::to_string(*limit) + "s"));
    }
    if (!adapter.is_connected()) {
      co_return std::unexpected(message_error("LMU disconnected before a clean lap was captured"));
    }
    auto frame = co_await adapter.get_telemetry();
    if (!frame) {
      // The monitor may notice the game gone between the check above and the read: that is the
      // same disconnection, not a failure of its own.
      if (!adapter.is_connected()) {
        co_return std::unexpected(
            message_error("LMU disconnected before a clean lap was captured"));
      }
      co_return std::unexpected(CaptureError(frame.error()));
    }

    // The lap is fixed before after_sample can advance it, so the frame that shows the lap end is
    // still stored under the lap that ended.
    const std::int32_t lap = tracker.before_sample(*frame);
    if (frame_shows_meaningful_drive(*frame)) meaningful_drive = true;
    buffer.push_back(frame_to_sample(*frame, lap));
    samples_taken += 1;
    auto step = tracker.after_sample(*frame, buffer, samples_taken);
    if (!step) co_return std::unexpected(message_error(std::move(step.error())));
    // step has three outcomes: an error, an empty optional that means carry on, or the finished
    // lap, hence the double dereference.
    if (*step) {
      co_return write_clean_lap(options, session, *player, **step, env.unix_now(), out);
    }
    if (samples_taken % kHeartbeatEvery == 0) {
      print_line(out, "Heartbeat: simLap=" + std::to_string(frame->lap) +
                          " activeLap=" + std::to_string(tracker.active_lap()) +
                          " buffered=" + std::to_string(buffer.size()) +
                          " meaningfulDrive=" + (meaningful_drive ? "true" : "false"));
    }
    co_await clock.pause(poll);
  }
}

}  // namespace pacefold::pitgrab
