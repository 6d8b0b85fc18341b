/*
 * Runs the application from log set-up to exit code. It builds the context, picks a backend, fills
 * a builder with plug-ins and managed state, then runs the event loop and shuts down. Failures on
 * the way print one message and return the code from fatal. Work that needs the application handle
 * waits in the setup callback, and quit requests are watched from the end of the build until the
 * loop returns.
 */
#include "pacefold/lib/run.hpp"

#include <cstdio>
#include <memory>
#include <pacefold/assets/asset_table.hpp>
#include <pacefold/logs/app_log.hpp>
#include <platform/process.hpp>
#include <platform/quit_requests.hpp>
#include <shell/builder.hpp>
#include <string_view>
#include <support/log.hpp>

#include "lib_log.hpp"
#include "pacefold/lib/app_info_plugin.hpp"
#include "pacefold/lib/exit_policy.hpp"
#include "pacefold/lib/http_plugin.hpp"
#include "pacefold/lib/local_page_guard.hpp"
#include "pacefold/lib/recorder_wiring.hpp"
#include "pacefold/lib/setup.hpp"
#include "pacefold/uploader/auth_token_file.hpp"

namespace pacefold {

namespace {

// Returns the code instead of exiting, so the locals of run are still destroyed on an error path.
// Only stdout is flushed because stderr is unbuffered.
int fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stdout);
  return 101;
}

// Quit requests, whichever thread receives them, wake a watcher thread that lets the exit through
// whatever closeBehavior says.
std::unique_ptr<platform::QuitWatcher> watch_quit_requests(const shell::AppHandle& app) {
  return std::make_unique<platform::QuitWatcher>([app](std::string_view name) {
    logger()->info("Received {}, shutting down", name);
    // A logout or shutdown must not leave the session open: its end runs first, briefly.
    if (!stop_recording(app, std::chrono::seconds(2))) {
      logger()->warn("Recording did not end within 2 s; exiting anyway");
    }
    // Reached whether or not the recording ended in time, so a slow recording delays the exit but
    // does not prevent it.
    request_quit(app, 0);
  });
}

void restart_program(const std::vector<std::string>& args) {
  auto self = platform::current_executable();
  if (!self) return;
  platform::SpawnOptions spawn;
  spawn.program = *self;
  // The first argument is the program itself and is left out: {"pacefold", "--minimized"} passes
  // on {"--minimized"}. The check for empty matters, since begin() + 1 is not valid on an empty
  // vector.
  if (!args.empty()) spawn.args.assign(args.begin() + 1, args.end());
  if (auto started = platform::spawn_detached(spawn); !started) {
    logger()->error("Failed to restart Pacefold: {}", started.error().text);
  }
}

}  // namespace

int run(RunOptions options) {
  if (options.handle_signals) {
    // Held back until the watcher is in place; threads started meanwhile inherit it.
    platform::hold_quit_requests();
  }

  if (auto installed = install_log_pipeline(log_setup_from_environment()); !installed) {
    return fatal(installed.error());
  }
  logger()->info("Starting Pacefold recorder...");

  auto context = build_app_context_on_thread(assets::embedded_assets());
  if (!context) return fatal(context.error());

  // A backend supplied by the caller wins, and select_backend is then not called at all.
  Backend backend = options.backend ? std::move(*options.backend)
                                    : select_backend(options.desktop, {&*context, options.args});

  shell::Builder builder;
  builder.args(options.args);
  // The work is a handful of waiting tasks: two threads, whatever the number of cores.
  builder.runtime(shell::RuntimeOptions{.threads = 2, .clock = {}});
  // Registered ahead of the other plug-ins: in a second process its setup hands the arguments over
  // and ends the process or the build, before the later ones open anything.
  builder.plugin(single_instance_plugin(&single_instance_callback, options.single_instance));
  builder.manage<AppExitState>();
  builder.manage<LocalServerState>(options.local_api);
  builder.plugin(app_info_plugin(context->product_name, context->version));
  for (auto& plugin : backend.plugins) builder.plugin(std::move(plugin));
  builder.plugin(http_plugin());
  builder.plugin(sim_bridge::sim_bridge_plugin(options.sim_bridge));
  builder.plugin(activity_store::activity_store_plugin(activity_store::AppKind::Hangar,
                                                       options.activity_store));
  CloudSettings cloud = cloud_settings_from_environment();
  cloud.token_file = default_token_file();
  builder.manage<AuthState>(std::move(cloud));
  builder.manage<DesktopServices>(
      DesktopServices{backend.launch_at_login, backend.deep_links, context->deep_link_schemes});
  builder.invoke_handler(app_invoke_handler(options.commands));

  SetupOptions setup;
  setup.tray = backend.tray;
  setup.tray_icon = context->default_icon;
  setup.start_recorder = options.start_recorder;
  setup.tray_status_period = options.tray_status_period;
  // A headless backend loads no page, so run_app_setup has to load the vehicle lookup itself.
  setup.pages_load = backend.name != "headless";
  // The recorder services need the application handle, so they are added to this copy of the
  // options only when the callback runs; hence the mutable lambda.
  builder.setup([setup](const shell::AppHandle& app) mutable {
    setup.recorder = app_recorder_services(app);
    return run_app_setup(app, setup);
  });

  apply_permissions(builder, *context);
  for (const auto& window : context->windows) builder.window(window);
  // Whichever backend was chosen, the builder receives only the guarded engine, so page calls pass
  // the local-page check.
  builder.engine(guard_local_pages(backend.engine));

  auto app = builder.build();
  if (!app) return fatal("error while building Pacefold: " + app.error());

  std::unique_ptr<platform::QuitWatcher> signals;
  if (options.handle_signals) signals = watch_quit_requests(app->handle());

  auto observer = options.on_run_event;
  auto code = app->run([observer](const shell::AppHandle& handle, shell::RunEvent& event) {
    // The application's own handling comes first, so the observer gets the event as on_run_event
    // left it.
    on_run_event(handle, event);
    if (observer) observer(handle, event);
  });
  // The watcher's callback uses the application handle, so it is dropped before the application is
  // taken down.
  signals.reset();
  if (!code) {
    app->shutdown();
    return fatal("Failed to setup app: " + code.error());
  }
  const bool restart = app->restart_requested();
  app->shutdown();
  clear_log_app_handle();
  // The new process is started only after shutdown has closed the single-instance listener. Any
  // earlier, it could find this process still listening, hand its arguments over and exit.
  if (restart) {
    restart_program(options.args);
    return 0;
  }
  return *code;
}

}  // namespace pacefold
