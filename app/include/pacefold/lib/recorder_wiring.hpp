// The recorder's neighbours in the running application: the preferences file, the activity
// store of the "activity-store" plug-in, and the sync queue.
#pragma once

#include <chrono>
#include <memory>
#include <pacefold/recorder/recorder.hpp>
#include <shell/app.hpp>

namespace pacefold {

// Every read loads preferences.json afresh.
class FilePreferencesSource final : public PreferencesSource {
 public:
  RecorderPreferences load() const override;
  std::expected<void, std::string> disable_record_replays() override;
};

// The store of the activity-store plug-in as it stands (null while it is not open).
StoreProvider activity_store_provider(const shell::AppHandle& app);

// Also registers the application's RecorderStop.
RecorderServices app_recorder_services(const shell::AppHandle& app);

// A shutdown's end of the recording in progress: stops the recorder and waits, at most `limit`,
// until a running recording has ended as its session end does. False when it was still running.
bool stop_recording(const shell::AppHandle& app, std::chrono::nanoseconds limit);

}  // namespace pacefold
