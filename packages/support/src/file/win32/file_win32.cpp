// File helpers on Windows through the C runtime's descriptors (binary mode, not inherited by
// children), so callers keep using fdopen and friends on both systems.
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/file.hpp"

namespace support::file {

namespace {

FileError os_error(int code) {
  FileError e;
  e.kind = code == ENOENT ? FileError::Kind::not_found : FileError::Kind::io;
  e.os_code = code;
  e.text = std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
  return e;
}

// The information class of a rename with flags (Windows 10 1607 on); the headers name it only for
// builds aimed at that version.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// The C runtime's code for what the system said, as its own opens report it.
int errno_of(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    default:
      return EIO;
  }
}

// Descriptors of files that are not plain files (devices such as NUL or CON) are refused.
std::expected<int, FileError> keep_if_regular(int fd) {
  struct _stat64 st {};
  if (::_fstat64(fd, &st) != 0) {
    const int code = errno;
    ::_close(fd);
    return std::unexpected(os_error(code));
  }
  if ((st.st_mode & _S_IFMT) != _S_IFREG) {
    ::_close(fd);
    return std::unexpected(FileError{FileError::Kind::not_regular,
                                     (st.st_mode & _S_IFMT) == _S_IFDIR ? EISDIR : 0,
                                     "not a regular file"});
  }
  return fd;
}

}  // namespace

std::expected<int, FileError> open_regular(const std::filesystem::path& path) {
  // Shared for delete as well: a file being read (a reply streamed from it) must not stop the
  // store from replacing it in one step, as a rename over it does on POSIX.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(os_error(errno_of(::GetLastError())));
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    const int code = errno;
    ::CloseHandle(h);
    return std::unexpected(os_error(code));
  }
  return keep_if_regular(fd);
}

std::expected<std::string, FileError> read_regular_file(const std::filesystem::path& path,
                                                        std::size_t max_bytes) {
  auto fd = open_regular(path);
  if (!fd) return std::unexpected(fd.error());
  std::string out;
  // One byte past the bound tells a file that is too large (or grew meanwhile) from one that fits.
  char buffer[16384];
  for (;;) {
    const std::size_t want = std::min(sizeof buffer, max_bytes + 1 - out.size());
    const int got = ::_read(*fd, buffer, static_cast<unsigned>(want));
    if (got < 0) {
      const int code = errno;
      ::_close(*fd);
      return std::unexpected(os_error(code));
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
    if (out.size() > max_bytes) {
      ::_close(*fd);
      return std::unexpected(FileError{FileError::Kind::too_large, 0,
                                       "larger than " + std::to_string(max_bytes) + " bytes"});
    }
  }
  ::_close(*fd);
  return out;
}

std::expected<int, FileError> open_private_for_write(const std::filesystem::path& path,
                                                     bool append) {
  // Files under the user's profile are the user's alone by the folder's own permissions.
  const int flags =
      _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT | (append ? _O_APPEND : _O_TRUNC);
  const int fd = ::_wopen(path.c_str(), flags, _S_IREAD | _S_IWRITE);
  if (fd < 0) return std::unexpected(os_error(errno));
  return keep_if_regular(fd);
}

std::expected<void, FileError> create_private_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  std::error_code ec;
  const auto status = std::filesystem::status(folder, ec);
  if (!ec && std::filesystem::exists(status)) {
    if (std::filesystem::is_directory(status)) return {};
    return std::unexpected(FileError{FileError::Kind::not_regular, ENOTDIR, "not a folder"});
  }
  const auto parent = folder.parent_path();
  if (!parent.empty() && parent != folder && parent != folder.root_path()) {
    if (auto made = create_private_folders(parent); !made) return made;
  }
  if (::_wmkdir(folder.c_str()) != 0) {
    const int code = errno;
    // Made by someone else meanwhile: as good as made here, if it is a folder.
    if (code == EEXIST && std::filesystem::is_directory(folder, ec)) return {};
    return std::unexpected(os_error(code));
  }
  return {};
}

void create_private_file_if_missing(const std::filesystem::path& path) {
  const int fd = ::_wopen(path.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                          _S_IREAD | _S_IWRITE);
  if (fd >= 0) ::_close(fd);
}

std::expected<void, FileError> replace_private_file(const std::filesystem::path& path,
                                                    std::string_view bytes,
                                                    const std::function<void()>& before_rename) {
  std::filesystem::path temp = path;
  temp += ".tmp-" + std::to_string(::_getpid());
  auto opened = open_private_for_write(temp);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  auto fail = [&](int code) -> std::expected<void, FileError> {
    ::_close(fd);
    ::_wunlink(temp.c_str());
    return std::unexpected(os_error(code));
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    const unsigned piece =
        static_cast<unsigned>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
    const int n = ::_write(fd, bytes.data() + written, piece);
    if (n < 0) return fail(errno);
    written += static_cast<std::size_t>(n);
  }
  if (::_commit(fd) != 0) return fail(errno);
  if (::_close(fd) != 0) {
    const int code = errno;
    ::_wunlink(temp.c_str());
    return std::unexpected(os_error(code));
  }
  if (before_rename) before_rename();
  if (auto moved = rename_over(temp, path); !moved) {
    ::_wunlink(temp.c_str());
    return moved;
  }
  return {};
}

std::expected<void, FileError> rename_over(const std::filesystem::path& from,
                                           const std::filesystem::path& to) {
  // POSIX semantics first: the name moves even while readers hold the old file open (they were
  // let share it for delete). File systems without them refuse the request as a whole.
  HANDLE h = ::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    const std::wstring name = to.wstring();
    const std::size_t name_bytes = name.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes, 0);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    const DWORD flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    std::memcpy(buffer.data(), &flags, sizeof flags);  // the flags share the first member
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(info->FileName, name.data(), name_bytes);
    const BOOL renamed =
        ::SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buffer.size()));
    ::CloseHandle(h);
    if (renamed) return {};
  }
  // The C runtime's rename refuses an existing target; the system's move replaces it in one step.
  if (!::MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = ::GetLastError();
    FileError e;
    e.os_code = errno_of(code);
    e.text = "cannot replace the file (os error " + std::to_string(code) + ")";
    return std::unexpected(std::move(e));
  }
  return {};
}

void keep_private(const std::filesystem::path&) {}

std::expected<void, FileError> remove_file_if_present(const std::filesystem::path& path) {
  if (::_wunlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace support::file
