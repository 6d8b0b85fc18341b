/*
 * Turns Win32 error codes into Error values and converts text between UTF-8 and UTF-16. A code is
 * first mapped to a portable kind, then its system message is fetched as UTF-16, narrowed, trimmed
 * and joined to the caller's subject. The functions share no state. A failed conversion yields an
 * empty string, not an error.
 */
#include "win32/win32_util.hpp"

namespace platform::win32 {

// Codes not listed fall to io, so a caller that branches on a kind needs its code listed here.
ErrorKind kind_of_code(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_NOT_FOUND:
      return ErrorKind::not_found;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return ErrorKind::access_denied;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
    case ERROR_PIPE_BUSY:
      return ErrorKind::already_exists;
    case ERROR_INVALID_PARAMETER:
    case ERROR_FILENAME_EXCED_RANGE:
      return ErrorKind::invalid_argument;
    case ERROR_LOCK_VIOLATION:
    case ERROR_SHARING_VIOLATION:
      return ErrorKind::busy;
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
      return ErrorKind::timed_out;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
    case ERROR_OPERATION_ABORTED:
      return ErrorKind::closed;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ErrorKind::unsupported;
    default:
      return ErrorKind::io;
  }
}

Error os_error(ErrorKind kind, std::string_view what, DWORD code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buffer, hence the
  // cast and the LocalFree. IGNORE_INSERTS is needed because some messages hold placeholders such
  // as %1 and no arguments are given.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message = n > 0 ? narrow(std::wstring_view(buffer, n)) : std::string();
  if (buffer != nullptr) ::LocalFree(buffer);
  // System messages end in a period and a line break, which would split the line before the code:
  // "Access is denied.\r\n" becomes "Access is denied (os error 5)".
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  if (message.empty()) message = "system error";
  std::string text(what);
  // run_with_stack passes "-" as the subject and cuts three characters, so this separator must
  // stay two characters long.
  text += ": ";
  text += message;
  text += " (os error " + std::to_string(code) + ")";
  return Error{kind, std::move(text), static_cast<int>(code)};
}

Error os_error(std::string_view what, DWORD code) {
  return os_error(kind_of_code(code), what, code);
}

std::wstring widen(std::string_view utf8) {
  // The conversion call treats a length of 0 as an error, so empty text is answered here.
  if (utf8.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  // The length was given explicitly, so n counts no terminator and the string gets exactly its
  // text.
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  }
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                          nullptr, nullptr);
  }
  return out;
}

std::string quoted(std::string_view s) {
  std::string q = "\"";
  q += s;
  q += '"';
  return q;
}

}  // namespace platform::win32
