#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace platform {

// True when some process holds a lock on the file. Never creates it: a missing or unreadable file
// answers false. POSIX: both flock and fcntl (open file description) locks count.
bool file_is_locked(const std::filesystem::path& path);

// An exclusive lock held on a lock file (created when missing) until destruction.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Takes the lock without waiting; `busy` when another holder has it.
  static Result<FileLock> acquire(const std::filesystem::path& path);
  void release();
  bool held() const { return handle_ >= 0; }

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

struct SpawnOptions {
  std::filesystem::path program;     // run directly, never through a shell
  std::vector<std::string> args;     // after argv[0]
  std::optional<std::string> argv0;  // default: `program`
  // stdout and stderr are appended here (created 0644 when missing); default: the null device.
  std::optional<std::filesystem::path> output_file;
  // spawn and spawn_detached: standard error is appended here instead (created when missing), so
  // the two streams stay apart.
  std::optional<std::filesystem::path> error_file;
  std::optional<std::filesystem::path> working_folder;  // default: the caller's
  // ChildProcess only: the child is killed when the spawning thread ends (Linux: the parent-death
  // signal follows the thread, not the process, so spawn from a long-lived thread).
  bool end_with_parent = false;
};

// Starts `program` detached: its own session, stdin from the null device, not a child of the
// caller (POSIX: double fork, so whoever reaps orphans reaps it, never the caller). Returns its
// pid once exec succeeded; an exec failure is reported with the system's text.
Result<std::uint32_t> spawn_detached(const SpawnOptions& options);

// A started child the caller owns: stopped and reaped on destruction, so no zombie stays.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  static Result<ChildProcess> spawn(const SpawnOptions& options);
  // Takes ownership of an already started child of this process.
  explicit ChildProcess(std::uint32_t pid) : pid_(pid) {}

  std::uint32_t pid() const { return pid_; }
  bool running();  // reaps when it has ended
  // Forcibly ends the child and reaps it; returns its exit status (128 + signal when killed).
  Result<int> stop();
  // Waits up to `timeout` for it to end by itself; `timed_out` when it did not.
  Result<int> wait(std::chrono::milliseconds timeout);

 private:
  std::uint32_t pid_ = 0;
  std::optional<int> status_;
};

struct CapturedRun {
  int exit_status = -1;  // 128 + signal when it was killed
  std::string output;    // standard output, at most `max_output` bytes
  bool truncated = false;
};

// Runs a program to its end and collects its standard output (stderr goes to `output_file` or the
// null device), like a console tool run without a window. A bare program name is searched along
// $PATH. The program is killed and collected when it overruns `timeout` (`timed_out`).
Result<CapturedRun> run_and_capture(const SpawnOptions& options, std::chrono::milliseconds timeout,
                                    std::size_t max_output = 16u << 20);

// Forcibly ends process `pid` (like `taskkill /F`): `not_found` when no such process,
// `access_denied` when it belongs to someone else. A process that is the caller's child (or an
// orphan handed to the caller as sub-reaper) is reaped before this returns.
Result<void> terminate_process(std::uint32_t pid);

// True while `pid` names a live (not zombie) process.
bool process_alive(std::uint32_t pid);

// The first executable file `name` along $PATH (an entry starting with "~" stands for $HOME), as a
// shell's command search finds it; none when `name` is not one plain component or is not found.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// This process's id, and the absolute path of its executable.
std::uint32_t current_pid();
Result<std::filesystem::path> current_executable();

}  // namespace platform
