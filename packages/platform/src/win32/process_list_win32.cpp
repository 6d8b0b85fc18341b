// The process list from a Toolhelp snapshot: image names as Task Manager shows them ("LMU.exe").
#include <windows.h>
// windows.h first: tlhelp32.h needs its types.
#include <tlhelp32.h>

#include "platform/process_list.hpp"
#include "win32/win32_util.hpp"

namespace platform {

namespace {

class ToolhelpLister final : public ProcessLister {
 public:
  Result<std::vector<ProcessEntry>> snapshot() const override {
    win32::UniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap) return std::unexpected(win32::last_error("cannot list processes"));
    std::vector<ProcessEntry> out;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (!::Process32FirstW(snap.get(), &entry)) {
      return std::unexpected(win32::last_error("cannot list processes"));
    }
    // Another user's processes run in another session; one whose session cannot be read is
    // counted as this user's.
    DWORD own_session = 0;
    const bool session_known = ::ProcessIdToSessionId(::GetCurrentProcessId(), &own_session) != 0;
    do {
      DWORD session = 0;
      const bool other_user = session_known &&
                              ::ProcessIdToSessionId(entry.th32ProcessID, &session) != 0 &&
                              session != own_session;
      out.push_back(ProcessEntry{
          static_cast<std::uint32_t>(entry.th32ProcessID), win32::narrow(entry.szExeFile),
          static_cast<std::uint32_t>(entry.th32ParentProcessID), other_user});
    } while (::Process32NextW(snap.get(), &entry));
    return out;
  }
};

}  // namespace

const ProcessLister& system_process_lister() {
  static const ToolhelpLister lister;
  return lister;
}

}  // namespace platform
