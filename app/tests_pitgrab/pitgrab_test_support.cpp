/*
 * Starts programs, watches named events and gathers output for the tests, mostly by polling.
 * Program output travels through files: a child writes them, and `read_file` turns them into
 * strings while it runs or after its end. A failed start is not thrown but ends up as text in
 * `ProgramRun::err`, with the exit code left at -1. Event state has two implementations, a kernel
 * handle on Windows and a mapped 32-bit word elsewhere. `SharedText` instead shares memory between
 * threads, with one mutex guarding the buffer for writers and readers.
 */
#include "pitgrab_test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <platform/process.hpp>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#endif

namespace pitgrab_test {

// The variable belongs to the whole process and is overwritten, so the `TempFolder` built last
// decides the folder, also for programs started after it.
TempFolder::TempFolder() {
  std::filesystem::create_directories(shm());
#ifndef _WIN32
  // Windows keeps named objects in the session's namespace, not in a folder.
  ::setenv("PACEFOLD_SHM_DIR", shm().c_str(), 1);
#endif
}

#ifdef _WIN32
namespace {

// `NtQueryEvent` fills this by layout, so the order and width of the two fields must stay as they
// are.
struct EventBasicInformation {
  ULONG type;
  LONG state;
};
using NtQueryEventFn = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);

}  // namespace

EventState::EventState(EventState&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}
// The swap hands the old handle to `other`, whose destructor closes it, so neither handle is lost
// or closed twice.
EventState& EventState::operator=(EventState&& other) noexcept {
  std::swap(handle_, other.handle_);
  return *this;
}
EventState::~EventState() {
  if (handle_ != nullptr) ::CloseHandle(handle_);
}

bool EventState::open(const std::string& name) {
  constexpr DWORD kQueryState = 0x0001;  // EVENT_QUERY_STATE
  handle_ = ::OpenEventA(kQueryState | SYNCHRONIZE, FALSE, name.c_str());
  return handle_ != nullptr;
}

bool EventState::is_set() const {
  // The one call that reads an event's state without taking it.
  static const auto query = reinterpret_cast<NtQueryEventFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryEvent")));
  EventBasicInformation info{};
  // The order matters: `state` counts only after the function was found and returned status 0. A
  // failed query therefore reads as "not set".
  return query != nullptr && query(handle_, 0, &info, sizeof info, nullptr) == 0 && info.state != 0;
}
#else
EventState::EventState(EventState&& other) noexcept = default;
EventState& EventState::operator=(EventState&& other) noexcept = default;
EventState::~EventState() = default;

bool EventState::open(const std::string& name) {
  auto word = platform::open_readonly(name + ".event", 4);
  if (!word) return false;
  word_ = std::move(*word);
  return true;
}

bool EventState::is_set() const {
  const auto* set = reinterpret_cast<const std::uint32_t*>(word_.data());
  // An atomic load leaves the word as it is, so the reader being tested can still take the signal.
  return __atomic_load_n(set, __ATOMIC_ACQUIRE) != 0;
}
#endif

ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout) {
  static int runs = 0;
  // The process id separates test processes running side by side, and the counter separates the
  // calls within one of them.
  const auto err_file =
      std::filesystem::temp_directory_path() /
      ("pitgrab-err-" + std::to_string(platform::current_pid()) + "-" + std::to_string(++runs));
  platform::SpawnOptions spawn;
  spawn.program = program;
  spawn.args = args;
  spawn.output_file = err_file;  // standard error; standard output is captured
  ProgramRun run;
  auto done = platform::run_and_capture(spawn, timeout);
  // Without a result `exit_code` stays -1 and `out` stays empty.
  if (done) {
    run.exit_code = done->exit_status;
    run.out = std::move(done->output);
  }
  run.err = read_file(err_file);
  // What the program itself wrote to standard error wins; the platform's error text only fills in
  // when there is nothing else.
  if (!done && run.err.empty()) run.err = done.error().text;
  std::error_code ec;
  // The `error_code` form keeps a file that can't be removed from throwing and losing the result.
  std::filesystem::remove(err_file, ec);
  return run;
}

RunningProgram::RunningProgram(const std::filesystem::path& program,
                               const std::vector<std::string>& args) {
  platform::SpawnOptions spawn;
  spawn.program = program;
  spawn.args = args;
  spawn.output_file = dir_.path() / "out";
  spawn.error_file = dir_.path() / "err";
  auto started = platform::ChildProcess::spawn(spawn);
  if (started) {
    child_ = std::move(*started);
  } else {
    // Kept for later: `wait_for_output` then gives up after one look, and `finish` returns this
    // text without touching `child_`.
    start_error_ = started.error().text;
  }
}

bool RunningProgram::wait_for_output(std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Read before asking whether it still runs, so that its last words are seen.
    const bool running = start_error_.empty() && child_.running();
    // The whole file is read again each round, so a needle written in two pieces is still found.
    // With a zero timeout the text is still checked once.
    if (read_file(dir_.path() / "out").find(needle) != std::string::npos) return true;
    if (!running || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

ProgramRun RunningProgram::finish(std::chrono::milliseconds timeout) {
  ProgramRun run;
  if (!start_error_.empty()) {
    run.err = start_error_;
    return run;
  }
  auto status = child_.wait(timeout);
  if (!status) (void)child_.stop();
  run.exit_code = status ? *status : -1;
  // Read only after the wait or the stop, so output written up to the end is included.
  run.out = read_file(dir_.path() / "out");
  run.err = read_file(dir_.path() / "err");
  if (!status) run.err += "\n(" + status.error().text + ")";
  return run;
}

std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A file that can't be opened gives an empty string, the same as an empty file. Binary mode keeps
// line endings as the program wrote them.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

#ifdef _WIN32
std::string windows_error_text(unsigned long code) {
  char buffer[512] = {};
  const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, buffer, sizeof buffer, nullptr);
  // `n` is 0 when Windows has no text for the code, which gives an empty string.
  std::string text(buffer, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

std::string missing_folder_error() {
  return windows_error_text(ERROR_PATH_NOT_FOUND) + " (os error 3)";
}
#else
std::string missing_folder_error() { return "No such file or directory (os error 2)"; }
#endif

std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  // With `ec`, a missing folder yields an empty list instead of an exception.
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder, ec)) {
    if (e.is_regular_file()) found.push_back(e.path());
  }
  // Directory order is unspecified; sorting lets tests compare the list directly.
  std::sort(found.begin(), found.end());
  return found;
}

SharedText::SharedText() : stream_(&buf_) {}

std::string SharedText::text() const {
  std::lock_guard l(buf_.m);
  return buf_.text;
}

bool SharedText::wait_for(std::string_view needle, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (text().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look, for text that arrived during the final sleep.
  return text().find(needle) != std::string::npos;
}

// The buffer sets up no put area, so each character written singly lands here.
SharedText::Buf::int_type SharedText::Buf::overflow(int_type c) {
  if (c != traits_type::eof()) {
    std::lock_guard l(m);
    text.push_back(static_cast<char>(c));
  }
  return c;
}

// One lock covers the whole piece, so a reader never sees half of it.
std::streamsize SharedText::Buf::xsputn(const char* s, std::streamsize n) {
  std::lock_guard l(m);
  text.append(s, static_cast<std::size_t>(n));
  return n;
}

}  // namespace pitgrab_test
