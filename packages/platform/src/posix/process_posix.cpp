// Lock files, starting programs without a shell, and stopping processes, on POSIX.
//
// Reaping: `spawn_detached` forks twice; the intermediate child exits at once and is collected
// here, so the program itself is re-parented to the system's reaper (init or a sub-reaper) and
// never becomes a zombie of the caller. `ChildProcess` keeps its child and collects it in `stop`,
// `wait`, `running` or its destructor. `terminate_process` collects the process when it happens to
// be the caller's child (e.g. when the caller is a sub-reaper).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "deadline.hpp"
#include "platform/process.hpp"
#include "posix/system_error.hpp"

namespace platform {

namespace {

using posix::UniqueFd;

// Whole-file write lock description for the fcntl calls (length 0 = to the end, growing).
struct flock whole_file_lock(short type) {
  struct flock lk {};
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 0;
  return lk;
}

int exit_status_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Writes a value to a pipe from a forked child, where only async-signal-safe calls may be used.
void child_report(int fd, const void* value, std::size_t size) {
  const char* p = static_cast<const char*>(value);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Reads up to `size` bytes until end of stream; the count read.
std::size_t read_until_eof(int fd, void* out, std::size_t size) {
  char* p = static_cast<char*>(out);
  std::size_t done = 0;
  for (;;) {
    char scratch[16];
    char* dst = done < size ? p + done : scratch;
    std::size_t want = done < size ? size - done : sizeof(scratch);
    ssize_t n = ::read(fd, dst, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done;
    if (done < size) done += static_cast<std::size_t>(n);
  }
}

struct Prepared {
  std::vector<std::string> strings;
  std::vector<char*> argv;
  std::string program;
  std::string folder;
  UniqueFd null_fd;
  UniqueFd out_fd;
  UniqueFd err_fd;
  int capture_fd = -1;  // when set, stdout goes here and stderr to out_fd or the null device
};

Result<Prepared> prepare(const SpawnOptions& options) {
  Prepared p;
  if (options.program.empty()) {
    return std::unexpected(Error{ErrorKind::invalid_argument, "no program to start", 0});
  }
  // Resolved now: the child changes folder before exec, which would move a relative path.
  std::error_code ec;
  p.program = std::filesystem::absolute(options.program, ec).string();
  if (ec) p.program = options.program.string();
  p.strings.push_back(options.argv0.value_or(p.program));
  for (const auto& a : options.args) p.strings.push_back(a);
  for (auto& s : p.strings) p.argv.push_back(s.data());
  p.argv.push_back(nullptr);
  if (options.working_folder) p.folder = options.working_folder->string();
  p.null_fd = UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!p.null_fd) return std::unexpected(posix::os_error("cannot open /dev/null", errno));
  if (options.output_file) {
    p.out_fd = UniqueFd(::open(options.output_file->c_str(),
                               O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644));
    if (!p.out_fd) {
      return std::unexpected(
          posix::os_error("cannot open output file " + options.output_file->string(), errno));
    }
  }
  if (options.error_file) {
    p.err_fd = UniqueFd(::open(options.error_file->c_str(),
                               O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644));
    if (!p.err_fd) {
      return std::unexpected(
          posix::os_error("cannot open error file " + options.error_file->string(), errno));
    }
  }
  return p;
}

// The part of a forked child that becomes the program. Never returns.
[[noreturn]] void become_program(const Prepared& p, int err_fd) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int log = p.out_fd ? p.out_fd.get() : p.null_fd.get();
  const int out = p.capture_fd >= 0 ? p.capture_fd : log;
  const int err_out = p.err_fd && p.capture_fd < 0 ? p.err_fd.get() : log;
  if (::dup2(p.null_fd.get(), 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err_out, 2) < 0 ||
      (!p.folder.empty() && ::chdir(p.folder.c_str()) != 0)) {
    int err = errno;
    child_report(err_fd, &err, sizeof(err));
    ::_exit(127);
  }
  ::execv(p.program.c_str(), p.argv.data());
  int err = errno;
  child_report(err_fd, &err, sizeof(err));
  ::_exit(127);
}

Result<std::pair<int, int>> cloexec_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(posix::os_error("cannot create pipe", errno));
  return std::pair{fds[0], fds[1]};
}

Error start_error(const Prepared& p, int err) {
  return posix::os_error("cannot start " + p.program, err);
}

Result<std::uint32_t> spawn(const SpawnOptions& options, bool detached, int capture_fd = -1) {
  auto prepared = prepare(options);
  if (!prepared) return std::unexpected(prepared.error());
  prepared->capture_fd = capture_fd;
  const Prepared& p = *prepared;
  auto err_pipe = cloexec_pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());
  UniqueFd err_read(err_pipe->first), err_write(err_pipe->second);
  UniqueFd pid_read, pid_write;
  if (detached) {
    auto pid_pipe = cloexec_pipe();
    if (!pid_pipe) return std::unexpected(pid_pipe.error());
    pid_read = UniqueFd(pid_pipe->first);
    pid_write = UniqueFd(pid_pipe->second);
  }
  const pid_t parent = ::getpid();
  const bool end_with_parent = !detached && options.end_with_parent;

  const pid_t child = ::fork();
  if (child < 0) return std::unexpected(posix::os_error("cannot fork", errno));
  if (child == 0) {
    if (detached) {
      ::setsid();
      const pid_t grandchild = ::fork();
      if (grandchild < 0) {
        int err = errno;
        child_report(err_write.get(), &err, sizeof(err));
        ::_exit(1);
      }
      if (grandchild > 0) {
        child_report(pid_write.get(), &grandchild, sizeof(grandchild));
        ::_exit(0);
      }
    } else if (end_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
    }
    become_program(p, err_write.get());
  }

  err_write = UniqueFd();
  pid_write = UniqueFd();
  pid_t program_pid = child;
  if (detached) {
    int status = 0;
    posix::retry_eintr([&] { return ::waitpid(child, &status, 0); });
    pid_t grandchild = 0;
    if (read_until_eof(pid_read.get(), &grandchild, sizeof(grandchild)) != sizeof(grandchild)) {
      int err = 0;
      if (read_until_eof(err_read.get(), &err, sizeof(err)) == sizeof(err)) {
        return std::unexpected(start_error(p, err));
      }
      return std::unexpected(Error{ErrorKind::io, "cannot start " + p.program, 0});
    }
    program_pid = grandchild;
  }
  // End of stream without a value means exec succeeded (the descriptor closed on exec).
  int err = 0;
  if (read_until_eof(err_read.get(), &err, sizeof(err)) == sizeof(err)) {
    if (!detached) {
      int status = 0;
      posix::retry_eintr([&] { return ::waitpid(child, &status, 0); });
    }
    return std::unexpected(start_error(p, err));
  }
  return static_cast<std::uint32_t>(program_pid);
}

bool valid_pid(std::uint32_t pid) { return pid > 0 && pid <= static_cast<std::uint32_t>(INT_MAX); }

}  // namespace

// ---- lock files ----

bool file_is_locked(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Non-blocking: a FIFO put under the name between the stat and the open must not hang us.
  UniqueFd fd(posix::retry_eintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); }));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // fcntl-style locks (held by open file description or by process) are only queried: taking a
  // write lock would need write access, and the test must not disturb the holder.
  struct flock query = whole_file_lock(F_WRLCK);
  if (::fcntl(fd.get(), F_OFD_GETLK, &query) != 0 || query.l_type != F_UNLCK) return true;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return true;
  ::flock(fd.get(), LOCK_UN);
  return false;
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing drops both lock kinds
  handle_ = -1;
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  UniqueFd fd(posix::retry_eintr([&] {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                  0600);
  }));
  if (!fd) return std::unexpected(posix::os_error("cannot open lock file " + path.string(), errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(Error{ErrorKind::access_denied,
                                 "lock file " + path.string() + " is not a regular file", 0});
  }
  // The user's alone whatever the umask, and one left open by an older build is closed again.
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) (void)::fchmod(fd.get(), 0600);
  auto busy = [&] {
    return std::unexpected(
        Error{ErrorKind::busy, "lock file " + path.string() + " is held by another process", 0});
  };
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return busy();
    return std::unexpected(posix::os_error("cannot lock " + path.string(), errno));
  }
  // Also an fcntl lock, so testers that only know that kind see the file as held.
  struct flock lk = whole_file_lock(F_WRLCK);
  if (::fcntl(fd.get(), F_OFD_SETLK, &lk) != 0) {
    if (errno == EAGAIN || errno == EACCES) return busy();
    return std::unexpected(posix::os_error("cannot lock " + path.string(), errno));
  }
  return FileLock(fd.release());
}

// ---- starting and stopping ----

Result<std::uint32_t> spawn_detached(const SpawnOptions& options) { return spawn(options, true); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ != 0) (void)stop();
    pid_ = std::exchange(other.pid_, 0);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ != 0) (void)stop();
}

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  auto pid = platform::spawn(options, false);
  if (!pid) return std::unexpected(pid.error());
  return ChildProcess(*pid);
}

bool ChildProcess::running() {
  if (pid_ == 0 || status_) return false;
  int status = 0;
  pid_t r =
      posix::retry_eintr([&] { return ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG); });
  if (r == 0) return true;
  status_ = (r > 0) ? exit_status_of(status) : -1;
  return false;
}

Result<int> ChildProcess::stop() {
  if (pid_ == 0) return std::unexpected(Error{ErrorKind::invalid_argument, "no child process", 0});
  if (!status_) {
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    int status = 0;
    pid_t r = posix::retry_eintr([&] { return ::waitpid(static_cast<pid_t>(pid_), &status, 0); });
    if (r < 0) {
      return std::unexpected(
          posix::os_error("cannot collect process " + std::to_string(pid_), errno));
    }
    status_ = exit_status_of(status);
  }
  return *status_;
}

Result<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ == 0) return std::unexpected(Error{ErrorKind::invalid_argument, "no child process", 0});
  const auto deadline = detail::deadline_after(timeout);
  auto pause = std::chrono::microseconds(200);
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(
          Error{ErrorKind::timed_out, "process " + std::to_string(pid_) + " is still running", 0});
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(10'000));
  }
  return status_.value_or(-1);
}

Result<void> terminate_process(std::uint32_t pid) {
  // kill(0) and kill(-1) would signal whole groups; only a plain positive id is accepted.
  if (!valid_pid(pid)) {
    return std::unexpected(
        Error{ErrorKind::invalid_argument, "invalid process id " + std::to_string(pid), 0});
  }
  const auto id = static_cast<pid_t>(pid);
  if (::kill(id, SIGKILL) != 0) {
    int err = errno;
    if (err == ESRCH) {
      return std::unexpected(
          Error{ErrorKind::not_found, "no process with id " + std::to_string(pid), err});
    }
    return std::unexpected(posix::os_error("cannot stop process " + std::to_string(pid), err));
  }
  // SIGKILL is delivered asynchronously. A child of ours is waited for until it is collected: it
  // cannot outlive SIGKILL, but a big process on a busy machine can take seconds to end, and
  // returning earlier would leave it a zombie. Another's process is watched briefly, so that a
  // caller that looks right after sees it gone.
  int status = 0;
  pid_t r = posix::retry_eintr([&] { return ::waitpid(id, &status, WNOHANG); });
  if (r == id) return {};
  if (r == 0) {
    (void)posix::retry_eintr([&] { return ::waitpid(id, &status, 0); });
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (process_alive(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

Result<CapturedRun> run_and_capture(const SpawnOptions& options, std::chrono::milliseconds timeout,
                                    std::size_t max_output) {
  SpawnOptions resolved = options;
  const std::string program = options.program.string();
  if (!program.empty() && program.find('/') == std::string::npos) {
    auto found = find_on_path(program);
    if (!found) {
      return std::unexpected(Error{
          ErrorKind::not_found, "cannot start " + program + ": No such file or directory", ENOENT});
    }
    resolved.program = *found;
  }
  auto out_pipe = cloexec_pipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  UniqueFd out_read(out_pipe->first), out_write(out_pipe->second);
  auto pid = spawn(resolved, false, out_write.get());
  out_write = UniqueFd();  // the child's copy is the only writer left, so its exit ends the stream
  if (!pid) return std::unexpected(pid.error());
  ChildProcess child(*pid);

  CapturedRun run;
  const auto deadline = detail::deadline_after(timeout);
  char buf[8192];
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)child.stop();
      return std::unexpected(
          Error{ErrorKind::timed_out,
                program + " did not finish within " + std::to_string(timeout.count()) + " ms", 0});
    }
    pollfd pfd{out_read.get(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, detail::poll_millis(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(posix::os_error("cannot read from " + program, errno));
    if (ready == 0) continue;
    const ssize_t n = posix::retry_eintr([&] { return ::read(out_read.get(), buf, sizeof(buf)); });
    if (n < 0) return std::unexpected(posix::os_error("cannot read from " + program, errno));
    if (n == 0) break;
    // Past the cap the output is still drained, so the child never blocks on a full pipe.
    const std::size_t room = max_output - std::min(max_output, run.output.size());
    const auto take = std::min(room, static_cast<std::size_t>(n));
    run.output.append(buf, take);
    if (take < static_cast<std::size_t>(n)) run.truncated = true;
  }
  auto status = child.wait(std::chrono::milliseconds(detail::poll_millis(deadline)));
  if (!status) {
    (void)child.stop();
    return std::unexpected(status.error());
  }
  run.exit_status = *status;
  return run;
}

bool process_alive(std::uint32_t pid) {
  if (!valid_pid(pid)) return false;
  UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buf[512];
  ssize_t n = posix::retry_eintr([&] { return ::read(fd.get(), buf, sizeof(buf) - 1); });
  if (n <= 0) return false;
  std::string_view stat(buf, static_cast<std::size_t>(n));
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  const char* home = std::getenv("HOME");
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    std::string entry(rest.substr(0, colon));
    if (entry.starts_with('~') && home != nullptr) entry = home + entry.substr(1);
    if (entry.empty()) entry = ".";  // an empty entry is the current folder, as in the shell
    std::filesystem::path candidate = std::filesystem::path(entry) / std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return std::unexpected(
        Error{ErrorKind::io, "cannot find own executable: " + ec.message(), ec.value()});
  }
  return path;
}

}  // namespace platform
