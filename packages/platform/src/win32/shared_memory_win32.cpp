// Named shared memory as Win32 file mappings backed by the paging file, where the games publish
// their data. A section never shrinks while a view of it is mapped, so bytes of a view stay
// readable for as long as the view lives.
#include <windows.h>

#include <cstring>
#include <utility>

#include "platform/shared_memory.hpp"
#include "win32/win32_util.hpp"

namespace platform {

namespace {

using win32::quoted;

// The length of the view starting at `base`: its region as the memory manager reports it. A
// paging-file section is whole pages long (its size is rounded up when it is made), so this is
// all a reader can learn of it; a publisher's struct shorter than its last page is not seen.
std::size_t view_size(const void* base) {
  MEMORY_BASIC_INFORMATION info{};
  if (::VirtualQuery(base, &info, sizeof info) == 0) return 0;
  return info.RegionSize;
}

Result<std::wstring> object_name(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos || name.size() > 240) {
    return std::unexpected(
        Error{ErrorKind::invalid_argument, "invalid shared-memory name " + quoted(name), 0});
  }
  return win32::widen(name);
}

}  // namespace

void SharedMemory::reset() {
  if (data_ != nullptr) ::UnmapViewOfFile(data_);
  if (handle_ != -1) ::CloseHandle(win32::to_handle(handle_));
  data_ = nullptr;
  size_ = 0;
  writable_ = false;
  handle_ = -1;
}

// A section lives as long as a handle or view of it and never shrinks: nothing can take it away
// from under a view, and a name opened again while this view lives gives the same section.
bool SharedMemory::lost() const { return false; }

bool SharedMemory::replaced(std::string_view) const { return false; }

Result<std::size_t> SharedMemory::current_size() const {
  if (data_ == nullptr) {
    return std::unexpected(Error{ErrorKind::closed, "shared memory is not open", 0});
  }
  return size_;
}

Result<void> SharedMemory::read(std::size_t offset, std::span<std::byte> out) const {
  if (data_ == nullptr) {
    return std::unexpected(Error{ErrorKind::closed, "shared memory is not open", 0});
  }
  if (offset > size_ || out.size() > size_ - offset) {
    return std::unexpected(
        Error{ErrorKind::invalid_argument, "read past the end of the shared memory view", 0});
  }
  if (!out.empty()) std::memcpy(out.data(), data_ + offset, out.size());
  return {};
}

std::string shared_memory_folder() { return "Local\\"; }

Result<std::string> shared_memory_path(std::string_view name) {
  if (auto wide = object_name(name); !wide) return std::unexpected(wide.error());
  return std::string(name);
}

Result<SharedMemory> open_readonly(std::string_view name, std::size_t min_size) {
  auto wide = object_name(name);
  if (!wide) return std::unexpected(wide.error());
  win32::UniqueHandle mapping(::OpenFileMappingW(FILE_MAP_READ, FALSE, wide->c_str()));
  if (!mapping) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) {
      return std::unexpected(Error{ErrorKind::not_found,
                                   "shared memory " + quoted(name) + " does not exist",
                                   static_cast<int>(code)});
    }
    if (code == ERROR_ACCESS_DENIED) {
      return std::unexpected(win32::os_error(
          ErrorKind::access_denied, "shared memory " + quoted(name) + " is not available", code));
    }
    return std::unexpected(win32::os_error("cannot open shared memory " + quoted(name), code));
  }
  void* data = ::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
  if (data == nullptr)
    return std::unexpected(win32::last_error("cannot map shared memory " + quoted(name)));
  // Checked before anyone reads: a shorter object than the layout needs is refused.
  const std::size_t size = view_size(data);
  if (size == 0 || size < min_size) {
    ::UnmapViewOfFile(data);
    return std::unexpected(Error{ErrorKind::too_small,
                                 "shared memory " + quoted(name) + " is " + std::to_string(size) +
                                     " bytes, smaller than the " + std::to_string(min_size) +
                                     " bytes needed",
                                 0});
  }
  return SharedMemory(static_cast<std::byte*>(data), size, false,
                      win32::from_handle(mapping.release()));
}

Result<CreatedSharedMemory> create_or_open(std::string_view name, std::size_t size) {
  if (size == 0) {
    return std::unexpected(Error{ErrorKind::invalid_argument,
                                 "shared memory " + quoted(name) + " needs a size above 0", 0});
  }
  auto wide = object_name(name);
  if (!wide) return std::unexpected(wide.error());
  const auto size64 = static_cast<std::uint64_t>(size);
  win32::UniqueHandle mapping(::CreateFileMappingW(
      INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(size64 >> 32),
      static_cast<DWORD>(size64 & 0xFFFFFFFFu), wide->c_str()));
  const DWORD code = ::GetLastError();
  if (!mapping) {
    return std::unexpected(win32::os_error("cannot create shared memory " + quoted(name), code));
  }
  const bool existed = code == ERROR_ALREADY_EXISTS;
  void* data = ::MapViewOfFile(mapping.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
  if (data == nullptr) {
    return std::unexpected(win32::last_error("cannot map shared memory " + quoted(name)));
  }
  // An existing section keeps its size: one shorter than asked cannot be grown in place.
  if (view_size(data) < size) {
    const std::size_t found = view_size(data);
    ::UnmapViewOfFile(data);
    return std::unexpected(Error{ErrorKind::too_small,
                                 "shared memory " + quoted(name) + " exists with " +
                                     std::to_string(found) + " bytes, smaller than the " +
                                     std::to_string(size) + " bytes needed",
                                 0});
  }
  return CreatedSharedMemory{SharedMemory(static_cast<std::byte*>(data), size, true,
                                          win32::from_handle(mapping.release())),
                             existed};
}

std::size_t visible_shared_memory_size(std::size_t size) {
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  const std::size_t page = info.dwPageSize == 0 ? 4096 : info.dwPageSize;
  return (size + page - 1) / page * page;
}

Result<void> remove_shared_memory(std::string_view name) {
  // A section lives while any handle is open and then goes by itself; there is no name to unlink.
  if (auto wide = object_name(name); !wide) return std::unexpected(wide.error());
  return {};
}

}  // namespace platform
