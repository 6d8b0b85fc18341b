// Helpers every Win32 backend shares: system errors as values, UTF-8 <-> UTF-16, owned handles.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform::win32 {

// The kind a GetLastError code stands for.
ErrorKind kind_of_code(DWORD code);

// "<what>: <system message>" with the kind derived from `code`.
Error os_error(std::string_view what, DWORD code);
Error os_error(ErrorKind kind, std::string_view what, DWORD code);
inline Error last_error(std::string_view what) { return os_error(what, ::GetLastError()); }

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

std::string quoted(std::string_view s);

// Owns a handle inside one function; `release()` hands it on. Both null and
// INVALID_HANDLE_VALUE count as empty.
class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE h = nullptr) : h_(h) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = other.release();
    }
    return *this;
  }
  ~UniqueHandle() { reset(); }
  void reset(HANDLE h = nullptr) {
    if (*this) ::CloseHandle(h_);
    h_ = h;
  }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

inline HANDLE to_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
inline std::intptr_t from_handle(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

}  // namespace platform::win32
