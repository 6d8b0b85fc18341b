// The recorder's neighbours in the running application: the preferences file, the activity
// store of the "activity-store" plug-in, and the sync queue.
#pragma once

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

RecorderServices app_recorder_services(const shell::AppHandle& app);

}  // namespace pacefold
