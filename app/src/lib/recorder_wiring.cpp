/*
 * Gathers what the recorder needs from the application into one RecorderServices, and lets the
 * rest of the program stop a recording. The store and the preferences are fetched when the
 * recorder asks for them, not when the services are built. The recorder and stop_recording meet in
 * the RecorderStop kept as managed state, so app_recorder_services has to run before a stop can
 * reach the recorder.
 */
#include "pacefold/lib/recorder_wiring.hpp"

#include <activity_store/db/location.hpp>
#include <activity_store/plugin/state.hpp>
#include <pacefold/preferences/preferences.hpp>
#include <pacefold/sync_manager/sync_queue.hpp>
#include <sim_bridge/adapters/assetto_corsa/ac_setups.hpp>

namespace pacefold {

RecorderPreferences FilePreferencesSource::load() const {
  const Preferences p = load_preferences();
  return {.autoUpload = p.autoUpload,
          .recordReplays = p.recordReplays,
          .experimentalSimAutoDetect = p.experimentalSimAutoDetect,
          .acInstallDir = p.acInstallDir};
}

std::expected<void, std::string> FilePreferencesSource::disable_record_replays() {
  // The namespace is spelled out because the bare name would find this method and call it again
  // without end.
  return pacefold::disable_record_replays();
}

StoreProvider activity_store_provider(const shell::AppHandle& app) {
  // The state is looked up on each call, so the provider can be made before the store is ready.
  // Callers must expect null, both when the state is missing and when the store cannot be had.
  return [app]() -> std::shared_ptr<RecorderStore> {
    auto state = app.try_state<activity_store::ActivityStorePlugin>();
    if (!state) return nullptr;
    auto db = activity_store::get_store(*state);
    if (!db) return nullptr;
    return make_database_store(std::move(*db));
  };
}

RecorderServices app_recorder_services(const shell::AppHandle& app) {
  RecorderServices s;
  s.store = activity_store_provider(app);
  s.preferences = std::make_shared<FilePreferencesSource>();
  s.sync = sync::queue_sync_job_sink(app);
  s.find_ac_setup =
      [](std::string_view car, std::string_view track,
         std::string_view config) -> std::optional<std::pair<std::string, std::string>> {
    auto found = sim_bridge::ac::find_latest_ac_setup(car, track, config);
    if (!found) return std::nullopt;
    return std::pair{found->name, found->path.string()};
  };
  // Beside activities.db: one recorder per data folder.
  if (auto folder = activity_store::data_folder()) {
    s.instance_lock = std::make_shared<RecorderInstanceLock>(*folder / "recorder.lock");
  }
  // One per application, found again by the shutdown on SIGINT/SIGTERM.
  app.manage_shared(std::make_shared<RecorderStop>());
  s.stop = app.try_state<RecorderStop>();
  return s;
}

bool stop_recording(const shell::AppHandle& app, std::chrono::nanoseconds limit) {
  auto stop = app.try_state<RecorderStop>();
  // With no RecorderStop there is nothing to wait for, which counts as success, so the quit path
  // logs no warning.
  if (!stop) return true;
  stop->request();
  return stop->wait_idle(limit);
}

}  // namespace pacefold
