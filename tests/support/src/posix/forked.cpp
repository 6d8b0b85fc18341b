/*
 * Runs a function in a forked child and lets the parent wait for a signal from it, wait for its
 * end, or kill it. The signal is a byte sent through a pipe. The exit status can be collected from
 * the system only once, so wait() and kill() both store it and mark the child reaped.
 */
#include "test_kit/forked.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace test_kit {

void Forked::Channel::notify() const {
  const char c = 'r';
  while (::write(fd_, &c, 1) < 0 && errno == EINTR) {
  }
}

Forked::Forked(std::function<int(const Channel&)> body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  pid_ = ::fork();
  if (pid_ < 0) std::abort();
  if (pid_ == 0) {
    ::close(fds[0]);
    int code = 1;
    try {
      code = body(Channel(fds[1]));
    } catch (...) {
      // An exception must not unwind into the parent's copied stack, so it becomes exit code 99.
      code = 99;
    }
    // _exit: the parent's atexit handlers and test framework must not run in the child.
    ::_exit(code);
  }
  ::close(fds[1]);
  ready_fd_ = fds[0];
}

Forked::~Forked() {
  kill();
  if (ready_fd_ >= 0) ::close(ready_fd_);
}

bool Forked::wait_ready(std::chrono::milliseconds timeout) {
  pollfd pfd{ready_fd_, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char c = 0;
    // If the child ends without notifying, its end of the pipe closes and read returns 0, which
    // gives false.
    return ::read(ready_fd_, &c, 1) == 1;
  }
}

int Forked::wait(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // A signal's number is added to 128: SIGKILL, 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Forked::kill() {
  // A reaped pid may already belong to another process.
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::optional<std::string> other_user_unavailable() {
  if (::geteuid() == 0) return std::nullopt;
  return std::string("needs root to play another user (uid ") + std::to_string(kOtherUid) + ")";
}

bool become_other_user() {
  // Groups go first, because after setuid the process may no longer change them.
  return ::setgroups(0, nullptr) == 0 && ::setgid(kOtherUid) == 0 && ::setuid(kOtherUid) == 0;
}

}  // namespace test_kit
