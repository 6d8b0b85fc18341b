// Helpers of the capture tool's tests: a private temp folder that is also the shared-memory
// folder, running a program with its two output streams kept apart, and running a coroutine.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <platform/process.hpp>
#include <platform/shared_memory.hpp>
#include <sstream>
#include <string>
#include <test_kit/temp_dir.hpp>
#include <thread>
#include <vector>

namespace pitgrab_test {

// A fresh folder under the system temp folder, removed at the end; `shm()` is set as the
// platform layer's shared-memory folder for this process (and the programs it starts).
class TempFolder {
 public:
  TempFolder();

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path shm() const { return path() / "shm"; }

 private:
  test_kit::TempDir dir_{"pitgrab-test"};
};

// Looks at a named event's state without taking its signal, to see whether a reader has taken it.
class EventState {
 public:
  EventState() = default;
  EventState(EventState&& other) noexcept;
  EventState& operator=(EventState&& other) noexcept;
  ~EventState();
  // False when the event does not exist.
  bool open(const std::string& name);
  bool is_set() const;

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  platform::SharedMemory word_;  // the event's 32-bit word, 1 while set
#endif
};

struct ProgramRun {
  int exit_code = -1;  // -1 when it had to be killed
  std::string out;
  std::string err;
};

// Runs `program` with `args` (no shell), killing it after `timeout`.
ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout);

// A program running with its standard output and error in two files of their own, which the test
// reads while it runs.
class RunningProgram {
 public:
  RunningProgram(const std::filesystem::path& program, const std::vector<std::string>& args);
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // True once standard output holds `needle`; false when the program ended or `timeout` passed
  // without it.
  bool wait_for_output(std::string_view needle, std::chrono::milliseconds timeout);
  // Waits for the end (killing it after `timeout`) and returns what it wrote.
  ProgramRun finish(std::chrono::milliseconds timeout);

 private:
  test_kit::TempDir dir_{"pitgrab-run"};
  platform::ChildProcess child_;
  std::string start_error_;
};

std::string read_file(const std::filesystem::path& path);
// A path as UTF-8 text, the form the tool takes and prints on every system.
std::string utf8(const std::filesystem::path& path);

// The tool's text for a file created in a folder that does not exist: the system's message and
// its code, "No such file or directory (os error 2)" on POSIX, ERROR_PATH_NOT_FOUND on Windows.
std::string missing_folder_error();
#ifdef _WIN32
// What Windows itself says for a GetLastError code, without the line break it ends with.
std::string windows_error_text(unsigned long code);
#endif
std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder);

// An output stream other threads may read while the run writes it.
class SharedText {
 public:
  SharedText();
  std::ostream& stream() { return stream_; }
  std::string text() const;
  // Waits until the text holds `needle`; false after `timeout`.
  bool wait_for(std::string_view needle, std::chrono::milliseconds timeout) const;

 private:
  class Buf : public std::streambuf {
   public:
    mutable std::mutex m;
    std::string text;

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
  };
  Buf buf_;
  std::ostream stream_;
};

// Runs the coroutine on a runtime with two threads and returns its result.
template <class T>
T run_awaitable(asio::awaitable<T> task) {
  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  std::jthread a([&] { ctx.run(); });
  std::jthread b([&] { ctx.run(); });
  auto future = asio::co_spawn(ctx, std::move(task), asio::use_future);
  T result = future.get();
  work.reset();
  ctx.stop();
  return result;
}

}  // namespace pitgrab_test
