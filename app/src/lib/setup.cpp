#include "pacefold/lib/setup.hpp"

#include <algorithm>
#include <pacefold/logs/app_log.hpp>
#include <pacefold/preferences/preferences.hpp>
#include <pacefold/sync_manager/cloud_runtime.hpp>
#include <pacefold/sync_manager/sync_queue.hpp>
#include <pacefold/uploader/auth_state.hpp>
#include <pacefold/uploader/vehicle_lookup.hpp>
#include <shell/coro.hpp>
#include <support/log.hpp>

#include "lib_log.hpp"
#include "pacefold/lib/services.hpp"
#include "pacefold/lib/windows.hpp"

namespace pacefold {

namespace {

// The main window's page loads the vehicle lookup when it starts. Without a page (no display, or
// a tray-only start until the window is opened) the setup does it once, on the cloud runtime, when
// signed in, so that the adapter's "will be fetched from cloud automatically" holds.
void load_vehicle_lookup_without_page(const shell::AppHandle& app) {
  auto auth = app.try_state<AuthState>();
  if (!auth || !auth->signed_in()) return;
  (void)shell::co_spawn(sync::cloud_work_runtime(app), [app]() -> asio::awaitable<void> {
    auto entries = co_await load_vehicle_lookup(app);
    if (!entries) logger()->warn("Vehicle lookup not loaded at start: {}", entries.error());
  });
}

}  // namespace

bool minimized_start(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--minimized") != args.end();
}

std::expected<void, std::string> run_app_setup(const shell::AppHandle& app,
                                               const SetupOptions& options) {
  set_log_app_handle(app);
  // Cloud calls made before the sync worker starts (the vehicle lookup, a page's commands) must
  // not run on the recorder's runtime either.
  (void)sync::start_cloud_runtime(app);

  if (minimized_start(app.args())) {
    if (auto main = app.get_window(kMainWindow)) {
      (void)main->destroy();
      logger()->info("Autostart: main window destroyed (headless tray mode)");
    }
  } else if (auto main = app.get_window(kMainWindow)) {
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
  }

  if (!options.tray) return std::unexpected(std::string("no tray provider"));
  if (auto tray = create_tray(app, *options.tray, options.tray_icon); !tray) return tray;

  attach_main_window_handler(app);
  logger()->info("Pacefold setup complete");
  if (!options.pages_load || !app.get_window(kMainWindow)) load_vehicle_lookup_without_page(app);

  const Preferences prefs = load_preferences();
  apply_autostart(app, prefs.autostart);
  if (auto folder = ac_install_dir_preference()) spawn_apply_ac_install_dir_task(app, *folder);
  spawn_apply_fh6_port_task(app, fh6_data_out_port_preference());
  if (options.start_recorder) {
    shell::co_spawn(app.runtime(),
                    [app, services = options.recorder]() { return recorder_task(app, services); });
  }
  // Jobs the recorder or a command queued before this wait in the queue and run now.
  sync::start_sync_manager(app);
  start_local_api(app, prefs.localApiEnabled);
  spawn_tray_status_task(app, options.tray_status_period);
  register_deep_link_schemes(app);
  return {};
}

}  // namespace pacefold
