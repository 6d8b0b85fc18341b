/*
 * Writes files through Win32 handles, makes the folders they go in and turns system error codes
 * into text. An OutputFile owns one handle from create() until close() or its destructor, with -1
 * for none. Failures come back as Results that carry the system's code, most of them with the
 * path. Errors on closing are seen only through close(), as the destructor drops them.
 */
#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/output_file.hpp"
#include "win32/win32_util.hpp"

namespace platform {

namespace {

// The code is a parameter so that the caller reads GetLastError() before the string work here can
// change it.
Error failure(std::string_view what, const std::filesystem::path& path, DWORD code) {
  return win32::os_error(std::string(what) + " " + win32::quoted(win32::narrow(path.native())),
                         code);
}

bool is_folder(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool names_a_missing_parent(DWORD code) {
  return code == ERROR_PATH_NOT_FOUND || code == ERROR_FILE_NOT_FOUND;
}

}  // namespace

std::string os_error_text(int os_code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores a new buffer's address through the cast pointer;
  // LocalFree() must free it.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(os_code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n > 0 ? win32::narrow(std::wstring_view(buffer, n)) : std::string();
  if (buffer != nullptr) ::LocalFree(buffer);
  // System messages end in a line break, which would split the caller's text.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = "Unknown error " + std::to_string(os_code);
  return text;
}

Result<void> create_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  if (::CreateDirectoryW(folder.c_str(), nullptr)) return {};
  DWORD code = ::GetLastError();
  if (!names_a_missing_parent(code)) {
    // An existing folder counts as success, an existing file of that name does not.
    if (is_folder(folder)) return {};
    return std::unexpected(failure("cannot create folder", folder, code));
  }
  // A parent is missing: make it first, then try again.
  const std::filesystem::path parent = folder.parent_path();
  // A root is its own parent, so this ends the recursion.
  if (parent.empty() || parent == folder) {
    return std::unexpected(failure("cannot create folder", folder, code));
  }
  if (auto made = create_folders(parent); !made) return made;
  if (::CreateDirectoryW(folder.c_str(), nullptr)) return {};
  code = ::GetLastError();
  // Someone else may have made the folder meanwhile, which is just as good.
  if (is_folder(folder)) return {};
  return std::unexpected(failure("cannot create folder", folder, code));
}

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(win32::to_handle(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (handle_ != -1) ::CloseHandle(win32::to_handle(handle_));
}

// CREATE_ALWAYS empties a file that already exists.
Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
  // Others may read the file while it is written, as on POSIX.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return std::unexpected(failure("cannot create", path, ::GetLastError()));
  }
  return OutputFile(win32::from_handle(h));
}

Result<void> OutputFile::write(std::span<const char> bytes) {
  if (handle_ == -1) {
    return std::unexpected(Error{ErrorKind::invalid_argument, "file is closed", 0});
  }
  while (!bytes.empty()) {
    // WriteFile() takes a 32-bit count, so 3 GiB goes as three pieces of 1 GiB.
    const DWORD chunk =
        static_cast<DWORD>(std::min<std::size_t>(bytes.size(), std::size_t{1} << 30));
    DWORD written = 0;
    if (!::WriteFile(win32::to_handle(handle_), bytes.data(), chunk, &written, nullptr)) {
      return std::unexpected(win32::last_error("cannot write file"));
    }
    // Without this, a write of 0 bytes would repeat for ever.
    if (written == 0)
      return std::unexpected(win32::os_error("cannot write file", ERROR_WRITE_FAULT));
    bytes = bytes.subspan(written);
  }
  return {};
}

Result<void> OutputFile::close() {
  if (handle_ == -1) return {};
  // The member becomes -1 even if closing fails, so the destructor does not close the handle
  // again.
  if (!::CloseHandle(win32::to_handle(std::exchange(handle_, -1)))) {
    return std::unexpected(win32::last_error("cannot close file"));
  }
  return {};
}

}  // namespace platform
