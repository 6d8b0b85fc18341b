#include <windows.h>

#include <chrono>
#include <stdexcept>

#include "plugin_harness.hpp"

namespace activity_store::testing {

void set_modified(const fs::path& path, fs::file_time_type time) {
  // A folder opens only with the backup-semantics flag, which libstdc++ does not pass.
  HANDLE h = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path.string());
  // FILETIME counts 100 ns from 1601; the system clock counts from 1970.
  const auto since_1970 =
      std::chrono::duration_cast<std::chrono::duration<long long, std::ratio<1, 10'000'000>>>(
          std::chrono::file_clock::to_sys(time).time_since_epoch());
  const auto ticks =
      static_cast<unsigned long long>(since_1970.count() + 116'444'736'000'000'000LL);
  FILETIME written{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
  const bool ok = ::SetFileTime(h, nullptr, nullptr, &written) != 0;
  ::CloseHandle(h);
  if (!ok) throw std::runtime_error("cannot set the time of " + path.string());
}

}  // namespace activity_store::testing
