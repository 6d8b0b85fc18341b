// Requests to end the program that the system delivers to it: SIGINT and SIGTERM on POSIX; on
// Windows the console's Ctrl+C, Ctrl+Break and close, the session's logoff and shutdown, and a
// WM_CLOSE that `taskkill` (without /F) posts to the program's windows.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace platform {

// Holds quit requests back in the calling thread and in the threads it starts afterwards, until
// a QuitWatcher takes them: a request that comes early is delivered then, not lost and not
// fatal. POSIX: blocks SIGINT and SIGTERM. Windows: nothing arrives before a watcher exists.
void hold_quit_requests();

// While it lives, every quit request calls `on_quit` on a thread of its own with the request's
// name ("SIGINT", "SIGTERM", "CTRL_C_EVENT", "WM_CLOSE", ...). Requests held back before are let
// through once it is in place.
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
