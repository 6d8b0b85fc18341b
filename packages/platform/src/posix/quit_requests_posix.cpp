// SIGINT and SIGTERM: a handler (async-signal-safe) wakes the watcher's thread through an eventfd;
// held signals are blocked masks that threads inherit.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "platform/quit_requests.hpp"
#include "posix/system_error.hpp"

namespace platform {

Result<void> request_quit(std::uint32_t pid) {
  // kill(0) and kill(-1) would signal whole groups; only a plain positive id is accepted.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) {
    return std::unexpected(
        Error{ErrorKind::invalid_argument, "invalid process id " + std::to_string(pid), 0});
  }
  // SIGTERM is one of the two signals QuitWatcher handles, so a process that runs one gets it as a
  // callback instead of being ended.
  if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) {
    const int err = errno;
    if (err == ESRCH) {
      return std::unexpected(
          Error{ErrorKind::not_found, "no process with id " + std::to_string(pid), err});
    }
    return std::unexpected(
        posix::os_error("cannot ask process " + std::to_string(pid) + " to quit", err));
  }
  return {};
}

namespace {

sigset_t quit_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Written by the signal handler, read by the watcher's thread.
std::atomic<int> quit_event_fd{-1};
// Stored before the eventfd is written, so the woken thread finds the name. It holds one signal,
// the latest.
std::atomic<int> last_quit_signal{0};

// Can interrupt any code, so it sticks to atomics and write(). With no watcher published (-1) the
// signal is dropped.
extern "C" void on_quit_signal(int signo) {
  last_quit_signal.store(signo);
  const int fd = quit_event_fd.load();
  if (fd < 0) return;
  std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

}  // namespace

// Changes the calling thread's mask only. Call it before other threads start: a thread that
// already runs with these signals open would still take them.
void hold_quit_requests() {
  sigset_t set = quit_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct QuitWatcher::Impl {
  std::function<void(std::string_view)> on_quit;
  int signal_fd = -1;
  int stop_fd = -1;
  std::thread thread;

  void watch() const {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      // A failed wait, such as EINTR, gives no usable revents, so it waits again.
      if (::poll(fds, 2, -1) < 0) continue;
      // Stop is tested first: a quit signal that is pending at the same moment is not reported.
      if ((fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & POLLIN) != 0) {
        // Reading an eventfd resets its counter, so signals that pile up give one call: SIGINT
        // then SIGTERM before this read leave count 2 and a single on_quit("SIGTERM"). The
        // callback runs on this thread.
        std::uint64_t count = 0;
        if (::read(signal_fd, &count, sizeof count) != sizeof count) continue;
        on_quit(last_quit_signal.load() == SIGINT ? "SIGINT" : "SIGTERM");
      }
    }
  }
};

QuitWatcher::QuitWatcher(std::function<void(std::string_view name)> on_quit)
    : impl_(std::make_unique<Impl>()) {
  impl_->on_quit = std::move(on_quit);
  impl_->signal_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl_->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  // Without both descriptors there is no handler and no thread, and held signals stay held. The
  // destructor closes whichever one did open.
  if (impl_->signal_fd < 0 || impl_->stop_fd < 0) return;
  // Published before the handler is installed, since the handler discards a signal when it finds
  // -1 here.
  quit_event_fd.store(impl_->signal_fd);
  struct sigaction action {};
  action.sa_handler = &on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  impl_->thread = std::thread([impl = impl_.get()] { impl->watch(); });
  // Signals that arrived before the handler was in place were held back until now.
  sigset_t set = quit_signal_set();
  // Opening this one thread is enough: the kernel delivers a signal sent to the process to a
  // thread that does not block it.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

QuitWatcher::~QuitWatcher() {
  if (impl_->thread.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(impl_->stop_fd, &one, sizeof one);
    impl_->thread.join();
  }
  // The handler stays installed, so the descriptor is withdrawn before it is closed. A later
  // signal then returns early instead of writing to a number that may be reused.
  quit_event_fd.store(-1);
  if (impl_->signal_fd >= 0) ::close(impl_->signal_fd);
  if (impl_->stop_fd >= 0) ::close(impl_->stop_fd);
}

struct QuitWhileHeld::Impl {
  sigset_t quit{};
  std::atomic<bool> done{false};
  std::thread thread;
};

QuitWhileHeld::QuitWhileHeld() : impl_(std::make_unique<Impl>()) {
  sigset_t held;
  // With a null set this call only reads the current mask. Just the signals blocked here are
  // waited for below.
  pthread_sigmask(SIG_BLOCK, nullptr, &held);
  sigemptyset(&impl_->quit);
  for (int sig : {SIGINT, SIGTERM}) {
    if (sigismember(&held, sig) == 1) sigaddset(&impl_->quit, sig);
  }
  if (sigisemptyset(&impl_->quit) == 1) return;  // not held back: they act by themselves
  impl_->thread = std::thread([impl = impl_.get()] {
    // The wait is cut into 50 ms slices so that `done` is noticed; the destructor's join can take
    // about that long.
    const timespec slice{0, 50'000'000};
    while (!impl->done.load()) {
      const int sig = sigtimedwait(&impl->quit, nullptr, &slice);
      if (sig <= 0) continue;
      // The order matters: default action first, then unblock, then raise, so the process ends by
      // the signal itself and its parent sees that. Should raise return, the exit code follows the
      // shell's habit: 130 for SIGINT (2), 143 for SIGTERM (15).
      std::signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      std::raise(sig);
      std::_Exit(128 + sig);
    }
  });
}

QuitWhileHeld::~QuitWhileHeld() {
  impl_->done.store(true);
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace platform
