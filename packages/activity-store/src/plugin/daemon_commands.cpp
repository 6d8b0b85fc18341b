// The daemon's four commands: is-running, status, spawn and stop.
#include <fstream>
#include <platform/process.hpp>
#include <shell/coro.hpp>
#include <string>
#include <system_error>

#include "activity_store/plugin/daemon_supervisor.hpp"
#include "command_support.hpp"
#include "commands.hpp"
#include "plugin_log.hpp"

namespace activity_store::plugin_detail {
namespace {

namespace fs = std::filesystem;

// Pause between a spawn or a kill and the next look at the lock file: both calls return before the
// daemon has had time to take or release its lock.
constexpr std::chrono::milliseconds kSettle{500};

// The file the daemon's output is appended to, or none (output discarded) after a WARN line.
std::optional<fs::path> prepare_daemon_log(const DaemonSupervisorOptions& options) {
  // With no data folder the log is a bare ledgerd.log in the working directory. That path has no
  // parent, so the folder creation below is skipped for it.
  const fs::path log = daemon_log_path(options).value_or(fs::path("ledgerd.log"));
  std::error_code ec;
  if (log.has_parent_path()) {
    fs::create_directories(log.parent_path(), ec);
    if (ec) {
      logger()->warn("Failed to open daemon log: {}", ec.message());
      return std::nullopt;
    }
  }
  // Rotation must come before the probe: an oversized log is renamed away first, and the probe
  // then creates the new, empty one.
  if (auto rotated = rotate_daemon_log(log); !rotated) {
    logger()->warn("Failed to open daemon log: {}", rotated.error());
    return std::nullopt;
  }
  // Opening for append creates a missing file and keeps existing text, so this tests that the log
  // can be written without changing what it holds.
  std::ofstream probe(log, std::ios::app | std::ios::binary);
  if (!probe) {
    logger()->warn("Failed to open daemon log: {}", std::generic_category().message(errno));
    return std::nullopt;
  }
  return log;
}

// The context is taken by value so that the coroutine's frame owns a share of it; the options
// reference below stays valid across the sleep.
asio::awaitable<InvokeResult> spawn_daemon(shell::Runtime* runtime,
                                           std::shared_ptr<const CommandContext> context) {
  const DaemonSupervisorOptions& options = context->daemon;
  // A held lock means a daemon already runs, so the caller gets its present status and no second
  // process is started.
  if (daemon_lock_check(options)) co_return to_value(daemon_status(options));

  auto executable = find_daemon_executable(options);
  if (!executable) co_return reject("Daemon executable not found");
  logger()->info("Spawning daemon from: {}", executable->string());

  platform::SpawnOptions spawn;
  spawn.program = *executable;
  // An empty result here does not stop the spawn; the daemon then runs with its output discarded.
  spawn.output_file = prepare_daemon_log(options);
  auto pid = platform::spawn_detached(spawn);
  if (!pid) co_return reject("Failed to spawn daemon: " + pid.error().text);
  logger()->info("Daemon spawned with PID: {}", *pid);

  co_await shell::sleep_for(*runtime, kSettle);
  DaemonStatus status;
  // The lock, not the successful spawn, decides this flag. A daemon that quit at once, or has not
  // locked within 500 ms, is answered with running false and its pid still filled in.
  status.running = daemon_lock_check(options);
  status.pid = *pid;
  status.executablePath = platform::utf8_lossy(executable->string());
  if (auto log = daemon_log_path(options)) status.logPath = platform::utf8_lossy(log->string());
  co_return to_value(status);
}

asio::awaitable<InvokeResult> stop_daemon(shell::Runtime* runtime,
                                          std::shared_ptr<const CommandContext> context) {
  const DaemonSupervisorOptions& options = context->daemon;
  auto pid = daemon_pid_lookup(options);
  if (!pid) {
    // Nothing to end, unless a daemon we cannot find still holds its lock.
    if (daemon_lock_check(options)) {
      co_return reject("Failed to stop daemon: no process found for the running daemon");
    }
    // Stopping a daemon that does not run is a success, so repeating the command does no harm.
    co_return Json();
  }
  auto killed = platform::terminate_process(*pid);
  // A process that ended by itself in the meantime is what we wanted.
  if (!killed && killed.error().kind != platform::ErrorKind::not_found) {
    co_return reject("Failed to stop daemon: " + killed.error().text);
  }
  co_await shell::sleep_for(*runtime, kSettle);
  // Success is judged by the lock again: the end of the process found by name is not enough if the
  // lock is still held after the pause.
  if (daemon_lock_check(options)) {
    co_return reject("Failed to stop daemon: the daemon still holds its lock file");
  }
  co_return Json();
}

// Turns a coroutine function into a table body. The responder is moved out of the call and the
// closure keeps its own share of the context, so the work can outlast the call; the runtime is
// passed as a plain pointer and has to outlive it.
template <class Body>
shell::CommandTable::TaskBody daemon_task(std::shared_ptr<const CommandContext> context,
                                          Body body) {
  return [context, body](shell::Invoke& call) {
    shell::Runtime* runtime = &call.app.runtime();
    shell::respond_with(*runtime, std::move(call.responder), call.command,
                        [runtime, context, body]() { return body(runtime, context); });
  };
}

}  // namespace

void add_daemon_commands(shell::CommandTable& table,
                         std::shared_ptr<const CommandContext> context) {
  table.sync("daemon_is_running", [context](shell::Invoke&) -> InvokeResult {
    return Json(daemon_lock_check(context->daemon));
  });
  table.sync("daemon_get_status", [context](shell::Invoke&) -> InvokeResult {
    return to_value(daemon_status(context->daemon));
  });
  table.task("daemon_spawn", daemon_task(context, &spawn_daemon));
  table.task("daemon_stop", daemon_task(context, &stop_daemon));
}

}  // namespace activity_store::plugin_detail
