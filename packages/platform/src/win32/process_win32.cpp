// Processes and file locks on Win32: CreateProcessW without a console window, Job objects for
// children that must end with their parent, LockFileEx for lock files.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "win32/win32_util.hpp"

namespace platform {

namespace {

using win32::UniqueHandle;

// Exit status reported for a process this side ended by force, as POSIX reports SIGKILL.
constexpr DWORD kKilledStatus = 128 + 9;

// Handles of the children this process owns, by pid: a pid stays reserved while a handle to its
// process is open, so a ChildProcess can never end a stranger that reused the number.
struct OwnedChildren {
  // Guards the map only. Lookups copy the handle out and release the lock, so a long wait on one
  // child does not hold up work on another.
  std::mutex mutex;
  std::map<std::uint32_t, HANDLE> handles;
};
OwnedChildren& owned() {
  static OwnedChildren children;
  return children;
}

// Returns a borrowed handle that the map still owns, so callers must not close it. Null means the
// pid has no entry, and callers then work by pid or report an error.
HANDLE owned_handle(std::uint32_t pid) {
  std::lock_guard lock(owned().mutex);
  auto it = owned().handles.find(pid);
  return it == owned().handles.end() ? nullptr : it->second;
}

// Closing the handle lets the system reuse the pid, so this comes after the last use of either. A
// pid without an entry is ignored.
void forget_child(std::uint32_t pid) {
  std::lock_guard lock(owned().mutex);
  auto it = owned().handles.find(pid);
  if (it == owned().handles.end()) return;
  ::CloseHandle(it->second);
  owned().handles.erase(it);
}

// One argument quoted the way the C runtime's command-line parser reads it back.
void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  // An empty argument has to be quoted as well, or it would vanish from the line and shift the
  // ones after it.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  // A run of backslashes is held back until the next character is known, because the parser treats
  // backslashes specially only when a quote follows them.
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Doubling the run keeps its backslashes literal and the extra one escapes the quote: a\"b
      // has a run of 1, so 3 backslashes are written and the result is "a\\\"b".
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring command_line(const SpawnOptions& options) {
  std::wstring line;
  // This is only the name the child sees as its first argument; the file that runs is given to
  // CreateProcessW separately.
  append_argument(line, options.argv0 ? win32::widen(*options.argv0) : options.program.wstring());
  for (const auto& a : options.args) append_argument(line, win32::widen(a));
  return line;
}

// The handle is made inheritable because start can pass only inheritable handles in its list.
// Appending creates a missing file and puts each write at its current end, while reading needs the
// file to exist.
Result<UniqueHandle> inheritable_file(const std::filesystem::path& path, bool append) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  UniqueHandle h(::CreateFileW(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                               append ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                               nullptr));
  if (!h) return std::unexpected(win32::last_error("cannot open " + path.string()));
  return h;
}

// Owns both handles. Dropping them closes this side's access but does not end the process.
struct Started {
  UniqueHandle process;
  UniqueHandle thread;  // the first thread, for a child started suspended
  std::uint32_t pid = 0;
};

// Starts the program with the given standard handles, passing exactly those to the child.
Result<Started> start(const SpawnOptions& options, DWORD flags, HANDLE out, HANDLE err) {
  // Standard input is NUL, so a child that reads it gets end of file at once instead of waiting on
  // the caller's input.
  auto null_in = inheritable_file("NUL", false);
  if (!null_in) return std::unexpected(null_in.error());
  UniqueHandle null_out;
  // A null handle means the caller leaves the choice to the options. Files opened here are owned
  // by this function and close on return, after the child has inherited its own copies.
  if (out == nullptr) {
    auto file = options.output_file ? inheritable_file(*options.output_file, true)
                                    : inheritable_file("NUL", true);
    if (!file) return std::unexpected(file.error());
    null_out = std::move(*file);
    out = null_out.get();
  }
  UniqueHandle error_out;
  if (err == nullptr && options.error_file) {
    auto file = inheritable_file(*options.error_file, true);
    if (!file) return std::unexpected(file.error());
    error_out = std::move(*file);
    err = error_out.get();
  }
  // With neither a handle nor an error file, both streams share one handle and their text lands in
  // the same place.
  if (err == nullptr) err = out;

  // The attribute list keeps a pointer to this array instead of a copy, so the array must outlive
  // the CreateProcessW call.
  HANDLE inherit[3] = {null_in->get(), out, err};
  // When both streams share a handle it is listed once, and the third slot is left out of the
  // count.
  const DWORD inherit_count = out == err ? 2 : 3;
  // The first call is meant to fail: it only reports how many bytes the list needs.
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<std::byte> attr_buffer(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buffer.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    return std::unexpected(win32::last_error("cannot prepare process attributes"));
  }
  // Only these handles reach the child, whatever else this process holds inheritable.
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                   inherit_count * sizeof(HANDLE), nullptr, nullptr)) {
    ::DeleteProcThreadAttributeList(attrs);
    return std::unexpected(win32::last_error("cannot prepare process attributes"));
  }
  STARTUPINFOEXW si{};
  // The size is that of the extended structure, which has to match EXTENDED_STARTUPINFO_PRESENT
  // below for the attribute list to be read.
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = null_in->get();
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;

  // CreateProcessW may write into the command line, so it gets a mutable string of its own.
  std::wstring line = command_line(options);
  const std::wstring folder =
      options.working_folder ? options.working_folder->wstring() : std::wstring();
  PROCESS_INFORMATION pi{};
  // Inheritance must be TRUE for the handle list to work. The null environment gives the child
  // this process's own, and a null folder its current directory.
  const BOOL ok =
      ::CreateProcessW(options.program.c_str(), line.data(), nullptr, nullptr, TRUE,
                       flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr,
                       folder.empty() ? nullptr : folder.c_str(), &si.StartupInfo, &pi);
  // Saved before the cleanup call, which could overwrite the thread's last error.
  const DWORD code = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  if (!ok) {
    return std::unexpected(win32::os_error("cannot start " + options.program.string(), code));
  }
  return Started{UniqueHandle(pi.hProcess), UniqueHandle(pi.hThread),
                 static_cast<std::uint32_t>(pi.dwProcessId)};
}

// Meaningful only after the process has ended, so callers wait first. Codes above the int range
// turn negative, such as 0xC0000005 to -1073741819; -1 also stands for a failed query.
int exit_status(HANDLE process) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return -1;
  return static_cast<int>(code);
}

// Children that must end with this process go into one job that kills its members when the last
// handle to it (this process's) closes.
HANDLE parent_job() {
  // Created once, on first use, and not closed in code: the system closes it when this process
  // ends, however that happens, and the job then kills its members.
  static HANDLE job = [] {
    HANDLE j = ::CreateJobObjectW(nullptr, nullptr);
    if (j != nullptr) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      ::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    return j;
  }();
  return job;
}

}  // namespace

// ---- file locks ----

bool file_is_locked(const std::filesystem::path& path) {
  UniqueHandle h(::CreateFileW(path.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  // A file that cannot be opened for another reason, such as not existing, counts as not locked.
  if (!h) return ::GetLastError() == ERROR_SHARING_VIOLATION;
  // Zero offsets and a length of 1 select the first byte, the same one FileLock::acquire locks.
  // The probe asks for a shared lock, so two probes at once do not see each other as holders.
  OVERLAPPED at{};
  if (!::LockFileEx(h.get(), LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return ::GetLastError() == ERROR_LOCK_VIOLATION;
  }
  ::UnlockFileEx(h.get(), 0, 1, 0, &at);
  return false;
}

// A handle of -1 means no lock is held, so the moved-from object releases nothing.
FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

// Tries once and does not wait: a lock held elsewhere comes back as ErrorKind::busy, so callers
// can tell it from a real failure. The file is created if missing and stays on disk after release.
Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  UniqueHandle h(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return std::unexpected(win32::last_error("cannot open lock file " + path.string()));
  // The range may lie past the end of the file, so a newly created empty lock file can be locked
  // too.
  OVERLAPPED at{};
  if (!::LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_LOCK_VIOLATION) {
      return std::unexpected(Error{ErrorKind::busy,
                                   "lock file " + path.string() + " is held by another process",
                                   static_cast<int>(code)});
    }
    return std::unexpected(win32::os_error("cannot lock " + path.string(), code));
  }
  // Ownership moves from the UniqueHandle to the FileLock; without release() the handle would
  // close here and drop the lock.
  return FileLock(win32::from_handle(h.release()));
}

void FileLock::release() {
  if (handle_ != -1) ::CloseHandle(win32::to_handle(handle_));  // closing drops the lock
  handle_ = -1;
}

// ---- spawning ----

Result<std::uint32_t> spawn_detached(const SpawnOptions& options) {
  // No console and its own process group: nothing of the caller's console reaches it.
  auto started = start(options, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr);
  if (!started) return std::unexpected(started.error());
  // Both handles close on return while the program runs on. The pid is not entered in the owned
  // map, so it is not reserved for the caller.
  return started->pid;
}

// The source is left with pid 0, so its destructor neither stops nor forgets the child that moved.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ != 0 && !status_) (void)stop();
    pid_ = std::exchange(other.pid_, 0);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  // Stopping needs the owned handle, so it must come before forget_child closes it.
  if (pid_ != 0 && !status_) (void)stop();
  if (pid_ != 0) forget_child(pid_);
}

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  auto started = start(options, CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr);
  if (!started) return std::unexpected(started.error());
  if (options.end_with_parent && parent_job() != nullptr) {
    ::AssignProcessToJobObject(parent_job(), started->process.get());
  }
  // Started suspended so that it is in the job before it runs any code.
  ::ResumeThread(started->thread.get());
  {
    std::lock_guard lock(owned().mutex);
    // The map takes over the process handle, which keeps the pid reserved until forget_child.
    owned().handles[started->pid] = started->process.release();
  }
  return ChildProcess(started->pid);
}

// Polls without waiting. The first call that finds the child ended records its status, and later
// calls answer from that.
bool ChildProcess::running() {
  if (pid_ == 0 || status_) return false;
  HANDLE h = owned_handle(pid_);
  if (h == nullptr) return process_alive(pid_);
  if (::WaitForSingleObject(h, 0) == WAIT_OBJECT_0) {
    status_ = exit_status(h);
    return false;
  }
  return true;
}

Result<int> ChildProcess::stop() {
  if (pid_ == 0) return std::unexpected(Error{ErrorKind::not_found, "no child process", 0});
  if (status_) return *status_;
  HANDLE h = owned_handle(pid_);
  if (h == nullptr) {
    // Without a handle of its own there is no exit code to read afterwards, so the forced status,
    // 137, is recorded.
    if (auto ok = terminate_process(pid_); !ok) return std::unexpected(ok.error());
    status_ = static_cast<int>(kKilledStatus);
    return *status_;
  }
  // A child that has already ended is left alone, so its own exit status is reported and not the
  // forced one.
  if (::WaitForSingleObject(h, 0) != WAIT_OBJECT_0) {
    ::TerminateProcess(h, kKilledStatus);
    ::WaitForSingleObject(h, INFINITE);
  }
  status_ = exit_status(h);
  return *status_;
}

Result<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ == 0) return std::unexpected(Error{ErrorKind::not_found, "no child process", 0});
  if (status_) return *status_;
  HANDLE h = owned_handle(pid_);
  if (h == nullptr) return std::unexpected(Error{ErrorKind::not_found, "not a child of ours", 0});
  // INFINITE is the largest DWORD, so the cap of one less keeps a huge timeout finite. A negative
  // one becomes 0, which only polls.
  const auto ms = std::clamp<long long>(timeout.count(), 0, INFINITE - 1);
  // A timeout leaves the child running and no status recorded, so wait can be called again.
  if (::WaitForSingleObject(h, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) {
    return std::unexpected(Error{ErrorKind::timed_out, "child process is still running", 0});
  }
  status_ = exit_status(h);
  return *status_;
}

Result<CapturedRun> run_and_capture(const SpawnOptions& options, std::chrono::milliseconds timeout,
                                    std::size_t max_output) {
  SpawnOptions resolved = options;
  if (!options.program.has_parent_path()) {
    auto found = find_on_path(options.program.string());
    if (!found) {
      return std::unexpected(
          Error{ErrorKind::not_found, "cannot find " + options.program.string() + " on PATH", 0});
    }
    resolved.program = *found;
    // The child still sees the name the caller used, not the full path that was found.
    if (!resolved.argv0) resolved.argv0 = options.program.string();
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &sa, 0)) {
    return std::unexpected(win32::last_error("cannot create output pipe"));
  }
  UniqueHandle reader(read_end);
  UniqueHandle writer(write_end);
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  // Standard error stays out of the captured text: it goes to the output file if one is given and
  // is discarded otherwise.
  UniqueHandle err_file;
  if (options.output_file) {
    auto file = inheritable_file(*options.output_file, true);
    if (!file) return std::unexpected(file.error());
    err_file = std::move(*file);
  } else {
    auto file = inheritable_file("NUL", true);
    if (!file) return std::unexpected(file.error());
    err_file = std::move(*file);
  }
  auto started = start(resolved, CREATE_NO_WINDOW, writer.get(), err_file.get());
  writer.reset();  // the child holds the only write end now: its exit ends our reads
  if (!started) return std::unexpected(started.error());

  CapturedRun run;
  // The pipe is emptied while we wait, because a child that fills it blocks in its write and would
  // never exit.
  std::thread drain([&] {
    char buffer[16384];
    DWORD got = 0;
    while (::ReadFile(reader.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
      // Reading goes on past the limit so the child can finish, but only what fits is kept. With a
      // limit of 20000 and 16384 bytes stored, room is 3616; a further read of 5000 keeps 3616 and
      // sets truncated.
      const std::size_t room = max_output - std::min(max_output, run.output.size());
      run.output.append(buffer, std::min<std::size_t>(room, got));
      if (got > room) run.truncated = true;
    }
  });
  const auto ms = std::clamp<long long>(timeout.count(), 0, INFINITE - 1);
  const bool ended =
      ::WaitForSingleObject(started->process.get(), static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
  if (!ended) {
    ::TerminateProcess(started->process.get(), kKilledStatus);
    ::WaitForSingleObject(started->process.get(), INFINITE);
  }
  // The thread writes into run by reference, so it must finish before run is read or goes out of
  // scope.
  drain.join();
  if (!ended) {
    return std::unexpected(Error{
        ErrorKind::timed_out, options.program.string() + " did not finish within the timeout", 0});
  }
  run.exit_status = exit_status(started->process.get());
  return run;
}

Result<void> terminate_process(std::uint32_t pid) {
  // An owned child is ended through its kept handle, which cannot refer to another process that
  // reused the pid.
  if (HANDLE own = owned_handle(pid); own != nullptr) {
    ::TerminateProcess(own, kKilledStatus);
    ::WaitForSingleObject(own, INFINITE);
    return {};
  }
  UniqueHandle h(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (!h) {
    const DWORD code = ::GetLastError();
    // OpenProcess reports a pid that no process has as an invalid parameter.
    if (code == ERROR_INVALID_PARAMETER) {
      return std::unexpected(
          Error{ErrorKind::not_found, "no process " + std::to_string(pid), static_cast<int>(code)});
    }
    return std::unexpected(win32::os_error("cannot end process " + std::to_string(pid), code));
  }
  // A process that has ended but whose object someone still holds is gone all the same.
  if (::WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0) {
    return std::unexpected(Error{ErrorKind::not_found, "no process " + std::to_string(pid), 0});
  }
  if (!::TerminateProcess(h.get(), kKilledStatus)) {
    return std::unexpected(win32::last_error("cannot end process " + std::to_string(pid)));
  }
  ::WaitForSingleObject(h.get(), INFINITE);
  return {};
}

bool process_alive(std::uint32_t pid) {
  if (pid == 0) return false;
  UniqueHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
  if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;  // someone else's, but there
  // Opening succeeds for an ended process while someone holds a handle to it, so only a wait that
  // times out proves it is running.
  return ::WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  // Only bare names are searched for; one with a separator or colon is already a path.
  if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos) return std::nullopt;
  const wchar_t* path = ::_wgetenv(L"PATH");
  if (path == nullptr) return std::nullopt;
  const std::wstring wname = win32::widen(name);
  const std::filesystem::path plain(wname);
  std::wstring_view rest(path);
  while (!rest.empty()) {
    const auto end = rest.find(L';');
    const std::wstring_view dir = rest.substr(0, end);
    rest = end == std::wstring_view::npos ? std::wstring_view() : rest.substr(end + 1);
    // An empty entry, as between the semicolons of A;;B, would otherwise make the candidate
    // relative to the current folder.
    if (dir.empty()) continue;
    for (const wchar_t* ext : {L"", L".exe", L".com"}) {
      // A name with an extension is tried only as it stands, so tool.exe is not looked up as
      // tool.exe.exe.
      if (*ext != L'\0' && plain.has_extension()) continue;
      std::filesystem::path candidate = std::filesystem::path(dir) / (wname + ext);
      // With an error code, a folder that cannot be read counts as a miss instead of throwing.
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
  }
  return std::nullopt;
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

Result<std::filesystem::path> current_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::unexpected(win32::last_error("cannot find this program's path"));
    // A path that does not fit is cut off and returns the full buffer size, so only a smaller
    // count is complete. Otherwise the buffer doubles, from 260 to 520 and on.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace platform
