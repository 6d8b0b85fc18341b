// Named auto-reset events as Win32 event objects, shared with the games by name.
#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/named_event.hpp"
#include "win32/win32_util.hpp"

namespace platform {

namespace {

using win32::quoted;

// The class keeps a word pointer to tell an open event from an empty one; a Win32 event is its
// handle alone, so open events point at this marker.
std::uint32_t g_open_marker = 0;

Result<std::wstring> event_name(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos || name.size() > 240) {
    return std::unexpected(
        Error{ErrorKind::invalid_argument, "invalid event name " + quoted(name), 0});
  }
  return win32::widen(name);
}

}  // namespace

void NamedEvent::reset() {
  if (handle_ != -1) ::CloseHandle(win32::to_handle(handle_));
  word_ = nullptr;
  handle_ = -1;
}

Result<NamedEvent> NamedEvent::open_impl(std::string_view name, bool create) {
  auto wide = event_name(name);
  if (!wide) return std::unexpected(wide.error());
  HANDLE h = create ? ::CreateEventW(nullptr, FALSE, FALSE, wide->c_str())
                    : ::OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, wide->c_str());
  if (h == nullptr) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) {
      return std::unexpected(Error{ErrorKind::not_found,
                                   "event " + quoted(name) + " does not exist",
                                   static_cast<int>(code)});
    }
    if (code == ERROR_ACCESS_DENIED || code == ERROR_INVALID_HANDLE) {
      // ERROR_INVALID_HANDLE: the name belongs to an object of another type.
      return std::unexpected(win32::os_error(ErrorKind::access_denied,
                                             "event " + quoted(name) + " is not available", code));
    }
    return std::unexpected(win32::os_error("cannot open event " + quoted(name), code));
  }
  return NamedEvent(&g_open_marker, win32::from_handle(h));
}

// An event object lives as long as a handle to it: it can be neither cut short nor replaced.
bool NamedEvent::lost() const { return false; }

bool NamedEvent::replaced(std::string_view) const { return false; }

Result<void> NamedEvent::set() {
  if (word_ == nullptr) {
    return std::unexpected(Error{ErrorKind::invalid_argument, "event is not open", 0});
  }
  if (!::SetEvent(win32::to_handle(handle_))) {
    return std::unexpected(win32::last_error("cannot set event"));
  }
  return {};
}

WaitResult NamedEvent::wait(std::chrono::milliseconds timeout) {
  if (word_ == nullptr) return WaitResult::failed;
  // INFINITE is one above the longest finite wait; longer timeouts wait without limit.
  const auto ms = std::clamp<long long>(timeout.count(), 0, INFINITE);
  switch (::WaitForSingleObject(win32::to_handle(handle_), static_cast<DWORD>(ms))) {
    case WAIT_OBJECT_0:
      return WaitResult::signalled;
    case WAIT_TIMEOUT:
      return WaitResult::timed_out;
    default:
      return WaitResult::failed;
  }
}

Result<void> remove_named_event(std::string_view name) {
  // An event lives while any handle is open and then goes by itself.
  if (auto wide = event_name(name); !wide) return std::unexpected(wide.error());
  return {};
}

}  // namespace platform
