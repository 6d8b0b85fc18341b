/*
 * Runs the recorder as a loop of passes, each one a RecordingSession from connection to session
 * end. After a pass the outcome is logged and emitted, the shared status is reset and emitted
 * again, and a pause precedes the next pass. recorder_task is the app's entry: it registers the
 * status, builds the context from the app handle and the services, and awaits the loop.
 */
#include <asio/co_spawn.hpp>

#include "pacefold/recorder/recorder.hpp"
#include "recorder_log.hpp"
#include "recording_session.hpp"

namespace pacefold {

using support::json::Value;

// The context is held by reference, so it must outlive the awaited task; run_recorder keeps it in
// its own coroutine frame.
asio::awaitable<std::expected<void, std::string>> record_session(const RecorderContext& ctx,
                                                                 RecorderState status) {
  detail::RecordingSession session(ctx, std::move(status));
  co_return co_await session.run();
}

namespace {
asio::awaitable<void> pause(const RecorderContext& ctx, std::chrono::nanoseconds d) {
  if (ctx.sleep) {
    co_await ctx.sleep(d);
  } else {
    co_await real_sleep(d);
  }
}
void emit(const RecorderContext& ctx, std::string_view event, Value payload) {
  if (ctx.emit) ctx.emit(event, std::move(payload));
}
}  // namespace

// Without max_sessions the loop runs until a stop is requested. A limit of 0 runs no pass but
// still waits out the first delay.
asio::awaitable<void> run_recorder(RecorderContext ctx, RecorderState status,
                                   std::optional<std::uint64_t> max_sessions) {
  auto log = recorder_log::logger();
  co_await pause(ctx, ctx.first_session_delay);
  for (std::uint64_t n = 0; !max_sessions || n < *max_sessions; ++n) {
    // Asked only between passes; during a pass the session checks the stop itself.
    if (ctx.stop && ctx.stop->requested()) break;
    // One pass that throws (a settings file replaced by a folder, a library's exception) ends
    // that pass as an error; the next one still runs.
    std::expected<void, std::string> outcome;
    try {
      auto task = record_session(ctx, status);
      outcome = co_await std::move(task);
    } catch (const std::exception& e) {
      outcome = std::unexpected(std::string(e.what()));
    } catch (...) {
      outcome = std::unexpected(std::string("unknown error"));
    }
    if (outcome) {
      log->info("Recording session ended normally");
      emit(ctx, "sim-debug-log", Value("Recording session ended normally"));
    } else {
      const std::string message = "Recording error: " + outcome.error();
      log->warn("{}", message);
      emit(ctx, "sim-debug-log", Value(message));
      {
        // The write guard ends with this scope, before the read guard on the same status is
        // awaited; holding both would block the task on itself.
        auto guard = co_await status.status.write();
        guard->state = RecordingState::Error;
      }
      auto guard = co_await status.status.read();
      emit(ctx, "recorder-status", to_json_value(*guard));
    }
    {
      auto guard = co_await status.status.write();
      // The warnings are moved out before the whole status is overwritten. An idle status with one
      // warning and no game keeps that warning; after a failed pass the list starts empty.
      auto warnings = holds_connection_warning(*guard) ? std::move(guard->warnings)
                                                       : std::vector<std::string>{};
      *guard = RecorderStatus{};
      guard->warnings = std::move(warnings);
    }
    {
      auto guard = co_await status.status.read();
      emit(ctx, "recorder-status", to_json_value(*guard));
    }
    // Leaves before the pause when no pass follows: with a limit of 1, n is 0 and 1 >= 1 ends the
    // loop at once.
    if (max_sessions && n + 1 >= *max_sessions) break;
    co_await pause(ctx, ctx.between_sessions);
  }
}

RecorderContext make_app_context(const shell::AppHandle& app, RecorderServices services) {
  RecorderContext ctx;
  // Looked up on each call, so a bridge registered after this context was made is still found. The
  // pointer does not own the bridge.
  ctx.bridge = [app]() -> sim_bridge::SimBridgeState* {
    return app.try_state<sim_bridge::SimBridgeState>().get();
  };
  ctx.store = std::move(services.store);
  ctx.preferences = std::move(services.preferences);
  ctx.sync = services.sync ? std::move(services.sync) : std::make_shared<DroppingSyncJobSink>();
  ctx.find_ac_setup = std::move(services.find_ac_setup);
  ctx.stop = std::move(services.stop);
  ctx.instance_lock = std::move(services.instance_lock);
  ctx.emit = [app](std::string_view event, Value payload) {
    (void)app.emit(event, std::move(payload));
  };
  return ctx;
}

asio::awaitable<void> recorder_task(shell::AppHandle app, RecorderServices services) {
  auto state = std::make_shared<RecorderState>();
  app.manage_shared(state);
  // The state the app hands back is preferred over the one just made, so the loop writes the
  // instance that other holders of the handle look up.
  const auto registered = app.try_state<RecorderState>();
  recorder_log::logger()->info("Recorder background task started");
  auto task =
      run_recorder(make_app_context(app, std::move(services)), registered ? *registered : *state);
  co_await std::move(task);
}

}  // namespace pacefold
