/*
 * Narrows the system's process list to programs stored under the sandbox's marker folder, so
 * processes from elsewhere on the machine do not influence a test. Each process id is resolved to
 * its program path, and both sides are lower-cased before the prefix comparison.
 */
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <string>

#include "plugin_harness.hpp"

namespace activity_store::testing {

namespace {

std::wstring folded(std::wstring text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  return text;
}

// The full path of the process's program; empty when it cannot be asked (it ended, or is not
// ours to inspect).
std::wstring program_of(std::uint32_t pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return {};
  wchar_t buffer[MAX_PATH * 4];
  DWORD size = static_cast<DWORD>(std::size(buffer));
  const bool ok = ::QueryFullProcessImageNameW(process, 0, buffer, &size) != 0;
  ::CloseHandle(process);
  return ok ? std::wstring(buffer, size) : std::wstring();
}

}  // namespace

platform::Result<std::vector<platform::ProcessEntry>> SandboxLister::snapshot() const {
  auto all = platform::list_processes();
  if (!all) return all;
  // Appending an empty component leaves a trailing separator, so the folder `C:\box` does not
  // match `C:\box2\a.exe`.
  const std::wstring folder =
      folded((std::filesystem::path(marker_).lexically_normal() / L"").wstring());
  std::vector<platform::ProcessEntry> mine;
  for (auto& entry : *all) {
    const std::wstring program = folded(program_of(entry.pid));
    // An empty path, from a process that could not be asked, fails this test and is dropped.
    if (program.starts_with(folder)) mine.push_back(std::move(entry));
  }
  return mine;
}

}  // namespace activity_store::testing
