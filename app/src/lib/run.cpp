#include "pacefold/lib/run.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <pacefold/assets/asset_table.hpp>
#include <pacefold/logs/app_log.hpp>
#include <platform/process.hpp>
#include <shell/builder.hpp>
#include <support/log.hpp>
#include <thread>

#include "lib_log.hpp"
#include "pacefold/lib/app_info_plugin.hpp"
#include "pacefold/lib/exit_policy.hpp"
#include "pacefold/lib/local_page_guard.hpp"
#include "pacefold/lib/recorder_wiring.hpp"
#include "pacefold/lib/setup.hpp"
#include "pacefold/uploader/auth_token_file.hpp"

namespace pacefold {

namespace {

int fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stdout);
  return 101;
}

sigset_t quit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Written by the signal handler (async-signal-safe), read by the watcher thread.
std::atomic<int> signal_event_fd{-1};
std::atomic<int> last_signal{0};

extern "C" void on_quit_signal(int signo) {
  last_signal.store(signo);
  const int fd = signal_event_fd.load();
  if (fd < 0) return;
  std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// SIGINT/SIGTERM, whichever thread receives them, wake a watcher thread that lets the exit
// through whatever closeBehavior says. Nothing wakes otherwise.
class SignalWatcher {
 public:
  explicit SignalWatcher(shell::AppHandle app) {
    signal_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (signal_fd_ < 0 || stop_fd_ < 0) return;
    signal_event_fd.store(signal_fd_);
    struct sigaction action {};
    action.sa_handler = &on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    thread_ = std::thread([this, app = std::move(app)] { watch(app); });
    // Signals that arrived before the handler was in place were held back until now.
    sigset_t set = quit_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  ~SignalWatcher() {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(stop_fd_, &one, sizeof one);
      thread_.join();
    }
    signal_event_fd.store(-1);
    if (signal_fd_ >= 0) ::close(signal_fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  void watch(const shell::AppHandle& app) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) continue;
      if ((fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        if (::read(signal_fd_, &count, sizeof count) != sizeof count) continue;
        logger()->info("Received {}, shutting down",
                       last_signal.load() == SIGINT ? "SIGINT" : "SIGTERM");
        // A logout or shutdown must not leave the session open: its end runs first, briefly.
        if (!stop_recording(app, std::chrono::seconds(2))) {
          logger()->warn("Recording did not end within 2 s; exiting anyway");
        }
        request_quit(app, 0);
      }
    }
  }
  int signal_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
};

void restart_program(const std::vector<std::string>& args) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  platform::SpawnOptions spawn;
  spawn.program = self;
  if (!args.empty()) spawn.args.assign(args.begin() + 1, args.end());
  if (auto started = platform::spawn_detached(spawn); !started) {
    logger()->error("Failed to restart Pacefold: {}", started.error().text);
  }
}

}  // namespace

int run(RunOptions options) {
  if (options.handle_signals) {
    // Held back until the watcher's handler is in place; threads started meanwhile inherit it.
    sigset_t set = quit_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

  if (auto installed = install_log_pipeline(log_setup_from_environment()); !installed) {
    return fatal(installed.error());
  }
  logger()->info("Starting Pacefold recorder...");

  auto context = build_app_context_on_thread(assets::embedded_assets());
  if (!context) return fatal(context.error());

  Backend backend = options.backend ? std::move(*options.backend)
                                    : select_backend(options.desktop, {&*context, options.args});

  shell::Builder builder;
  builder.args(options.args);
  // The work is a handful of waiting tasks: two threads, whatever the number of cores.
  builder.runtime(shell::RuntimeOptions{.threads = 2, .clock = {}});
  builder.plugin(single_instance_plugin(&single_instance_callback, options.single_instance));
  builder.manage<AppExitState>();
  builder.manage<LocalServerState>(options.local_api);
  builder.plugin(app_info_plugin(context->product_name, context->version));
  for (auto& plugin : backend.plugins) builder.plugin(std::move(plugin));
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
  builder.setup([setup](const shell::AppHandle& app) mutable {
    setup.recorder = app_recorder_services(app);
    return run_app_setup(app, setup);
  });

  for (auto capability : context->capabilities) {
    for (const auto& extra : backend.window_permissions) capability.permissions.push_back(extra);
    builder.capability(std::move(capability));
  }
  for (const auto& window : context->windows) builder.window(window);
  builder.engine(guard_local_pages(backend.engine));

  auto app = builder.build();
  if (!app) return fatal("error while building Pacefold: " + app.error());

  std::optional<SignalWatcher> signals;
  if (options.handle_signals) signals.emplace(app->handle());

  auto observer = options.on_run_event;
  auto code = app->run([observer](const shell::AppHandle& handle, shell::RunEvent& event) {
    on_run_event(handle, event);
    if (observer) observer(handle, event);
  });
  signals.reset();
  if (!code) {
    app->shutdown();
    return fatal("Failed to setup app: " + code.error());
  }
  const bool restart = app->restart_requested();
  app->shutdown();
  clear_log_app_handle();
  if (restart) {
    restart_program(options.args);
    return 0;
  }
  return *code;
}

}  // namespace pacefold
