#include <windows.h>

#include "platform/thread.hpp"
#include "win32/win32_util.hpp"

namespace platform {

namespace {

DWORD WINAPI run_body(LPVOID arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return 0;
}

}  // namespace

Result<void> run_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  // The size is the stack's reservation; pages are committed as the thread goes deeper.
  const HANDLE thread =
      ::CreateThread(nullptr, stack_bytes, &run_body, const_cast<std::function<void()>*>(&body),
                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    Error e = win32::last_error("-");
    e.text = e.text.substr(3);  // the system's message without a subject
    return std::unexpected(std::move(e));
  }
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
  return {};
}

}  // namespace platform
