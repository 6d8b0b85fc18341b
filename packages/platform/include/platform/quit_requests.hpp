// Requests to end the program that the system delivers to it: SIGINT and SIGTERM on POSIX; on
// Windows the console's Ctrl+C, Ctrl+Break and close, the session's logoff and shutdown, a
// WM_CLOSE that `taskkill` (without /F) posts to the program's windows, and request_quit's event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/error.hpp"

namespace platform {

// Asks process `pid` to end as a program its user quits does, so that it can clean up first.
// POSIX: SIGTERM. Windows (no signals, and a console control event reaches only processes that
// share the caller's console): sets the process's quit event, which its QuitWatcher watches
// ("QUIT_EVENT"); a process that watches none is ended by force, as an unhandled SIGTERM ends
// it. `not_found` when there is no such process.
Result<void> request_quit(std::uint32_t pid);

// Holds quit requests back in the calling thread and in the threads it starts afterwards, until
// a QuitWatcher takes them: a request that comes early is delivered then, not lost and not
// fatal. POSIX: blocks SIGINT and SIGTERM. Windows: nothing arrives before a watcher exists.
void hold_quit_requests();

// While it lives, every quit request calls `on_quit` on a thread of its own with the request's
// name ("SIGINT", "SIGTERM", "CTRL_C_EVENT", "WM_CLOSE", "QUIT_EVENT", ...). Requests held back
// before are let through once it is in place.
class QuitWatcher {
 public:
  explicit QuitWatcher(std::function<void(std::string_view name)> on_quit);
  ~QuitWatcher();
  QuitWatcher(const QuitWatcher&) = delete;
  QuitWatcher& operator=(const QuitWatcher&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// While it lives, quit requests held back by hold_quit_requests end the process at once as they
// would have without holding (a program waiting on something before its watcher exists can still
// be stopped). Nothing happens when none is held.
class QuitWhileHeld {
 public:
  QuitWhileHeld();
  ~QuitWhileHeld();
  QuitWhileHeld(const QuitWhileHeld&) = delete;
  QuitWhileHeld& operator=(const QuitWhileHeld&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
