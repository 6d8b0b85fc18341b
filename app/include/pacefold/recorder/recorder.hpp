// The recorder: one recording session after another, from connecting to a simulator to the
// stored session.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <shell/app.hpp>
#include <string>

#include "pacefold/recorder/recorder_services.hpp"
#include "pacefold/recorder/recorder_status.hpp"

namespace pacefold {

// One session: connection, session start, sample loop, session end. Fails with a text; "no
// simulator" ends normally.
asio::awaitable<std::expected<void, std::string>> record_session(const RecorderContext& ctx,
                                                                 RecorderState status);

// The recorder task's loop: waits first_session_delay, then runs sessions with
// between_sessions pauses; stops after max_sessions sessions when given (tests).
asio::awaitable<void> run_recorder(RecorderContext ctx, RecorderState status,
                                   std::optional<std::uint64_t> max_sessions = std::nullopt);

// What the application hands the recorder besides its handle.
struct RecorderServices {
  StoreProvider store;
  std::shared_ptr<PreferencesSource> preferences;
  std::shared_ptr<SyncJobSink> sync;
  AcSetupFinder find_ac_setup;
  std::shared_ptr<RecorderStop> stop;
  std::shared_ptr<RecorderInstanceLock> instance_lock;
};

// The context of an application: the bridge found in its managed state, events to every window.
RecorderContext make_app_context(const shell::AppHandle& app, RecorderServices services);

// The background task: registers RecorderState (an existing one stays), logs its start and runs
// the recorder for ever.
asio::awaitable<void> recorder_task(shell::AppHandle app, RecorderServices services);

}  // namespace pacefold
