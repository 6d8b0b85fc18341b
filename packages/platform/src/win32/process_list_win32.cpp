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
    do {
      out.push_back(ProcessEntry{static_cast<std::uint32_t>(entry.th32ProcessID),
                                 win32::narrow(entry.szExeFile),
                                 static_cast<std::uint32_t>(entry.th32ParentProcessID)});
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
