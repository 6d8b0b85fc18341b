// Quit requests on Windows: the console's control events through a handler the system calls on a
// thread of its own, a hidden top-level window (so that `taskkill` without /F and the session's
// end reach a program that shows none) whose messages a thread of the watcher pumps, and a named
// event per process that request_quit sets, for programs started without a console of their own.
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/quit_requests.hpp"
#include "win32/win32_util.hpp"

namespace platform {

namespace {

constexpr const wchar_t* kQuitWindowClass = L"PacefoldQuitRequests";

// Exit status of a process ended by request_quit because it watched no quit event, as POSIX
// reports an unhandled SIGTERM.
constexpr UINT kQuitStatus = 128 + 15;

std::wstring quit_event_name(std::uint32_t pid) {
  return L"Local\\PacefoldQuit-" + std::to_wstring(pid);
}

// The watcher that control events go to; one at a time.
std::mutex quit_watcher_mutex;
std::function<void(std::string_view)>* quit_target = nullptr;

void deliver(std::string_view name) {
  std::lock_guard lock(quit_watcher_mutex);
  if (quit_target != nullptr) (*quit_target)(name);
}

BOOL WINAPI on_console_control(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
      deliver("CTRL_C_EVENT");
      return TRUE;
    case CTRL_BREAK_EVENT:
      deliver("CTRL_BREAK_EVENT");
      return TRUE;
    case CTRL_CLOSE_EVENT:
      deliver("CTRL_CLOSE_EVENT");
      return TRUE;
    case CTRL_LOGOFF_EVENT:
      deliver("CTRL_LOGOFF_EVENT");
      return TRUE;
    case CTRL_SHUTDOWN_EVENT:
      deliver("CTRL_SHUTDOWN_EVENT");
      return TRUE;
    default:
      return FALSE;
  }
}

LRESULT CALLBACK quit_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CLOSE:
      deliver("WM_CLOSE");
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wparam != 0) deliver("WM_ENDSESSION");
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

}  // namespace

Result<void> request_quit(std::uint32_t pid) {
  const std::string id = std::to_string(pid);
  win32::UniqueHandle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, quit_event_name(pid).c_str()));
  if (event) {
    if (!::SetEvent(event.get())) {
      return std::unexpected(win32::last_error("cannot ask process " + id + " to quit"));
    }
    return {};
  }
  win32::UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (!process || ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) {
    const DWORD code = process ? 0 : ::GetLastError();
    if (process || code == ERROR_INVALID_PARAMETER) {
      return std::unexpected(
          Error{ErrorKind::not_found, "no process with id " + id, static_cast<int>(code)});
    }
    return std::unexpected(win32::os_error("cannot ask process " + id + " to quit", code));
  }
  if (!::TerminateProcess(process.get(), kQuitStatus)) {
    return std::unexpected(win32::last_error("cannot ask process " + id + " to quit"));
  }
  ::WaitForSingleObject(process.get(), INFINITE);
  return {};
}

void hold_quit_requests() {}

struct QuitWatcher::Impl {
  std::function<void(std::string_view)> on_quit;
  std::thread thread;
  DWORD thread_id = 0;
  // request_quit's event, and the one that ends its thread.
  win32::UniqueHandle quit_event;
  win32::UniqueHandle stop_event;
  std::thread event_thread;
};

QuitWatcher::QuitWatcher(std::function<void(std::string_view name)> on_quit)
    : impl_(std::make_unique<Impl>()) {
  impl_->on_quit = std::move(on_quit);
  {
    std::lock_guard lock(quit_watcher_mutex);
    quit_target = &impl_->on_quit;
  }
  ::SetConsoleCtrlHandler(&on_console_control, TRUE);
  std::mutex started_m;
  std::condition_variable started_cv;
  bool started = false;
  impl_->thread = std::thread([&, impl = impl_.get()] {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &quit_window_proc;
    wc.hInstance = instance;
    wc.lpszClassName = kQuitWindowClass;
    ::RegisterClassExW(&wc);  // fails harmlessly when a previous watcher registered it
    // Never shown; a message-only window would be invisible to taskkill.
    HWND window = ::CreateWindowExW(0, kQuitWindowClass, L"Pacefold", WS_OVERLAPPED, 0, 0, 0, 0,
                                    nullptr, nullptr, instance, nullptr);
    {
      // Notified under the lock: the constructor's locals end as soon as it sees `started`.
      std::lock_guard lock(started_m);
      impl->thread_id = ::GetCurrentThreadId();
      started = true;
      started_cv.notify_one();
    }
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    if (window != nullptr) ::DestroyWindow(window);
  });
  std::unique_lock lock(started_m);
  started_cv.wait(lock, [&] { return started; });
  lock.unlock();
  impl_->quit_event.reset(
      ::CreateEventW(nullptr, FALSE, FALSE, quit_event_name(::GetCurrentProcessId()).c_str()));
  impl_->stop_event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (impl_->quit_event && impl_->stop_event) {
    impl_->event_thread = std::thread([impl = impl_.get()] {
      const HANDLE handles[2] = {impl->quit_event.get(), impl->stop_event.get()};
      while (::WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0) {
        impl->on_quit("QUIT_EVENT");
      }
    });
  }
}

QuitWatcher::~QuitWatcher() {
  if (impl_->event_thread.joinable()) {
    ::SetEvent(impl_->stop_event.get());
    impl_->event_thread.join();
  }
  ::SetConsoleCtrlHandler(&on_console_control, FALSE);
  {
    std::lock_guard lock(quit_watcher_mutex);
    if (quit_target == &impl_->on_quit) quit_target = nullptr;
  }
  if (impl_->thread.joinable()) {
    ::PostThreadMessageW(impl_->thread_id, WM_QUIT, 0, 0);
    impl_->thread.join();
  }
}

// Nothing is held back on Windows: a request acts by itself.
struct QuitWhileHeld::Impl {};
QuitWhileHeld::QuitWhileHeld() = default;
QuitWhileHeld::~QuitWhileHeld() = default;

}  // namespace platform
