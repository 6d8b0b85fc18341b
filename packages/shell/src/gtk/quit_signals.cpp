/*
 * Gives SIGINT and SIGTERM a handler that finds out from /proc whether the main thread blocks the
 * signal. Depending on the answer, it blocks the signal in the interrupted thread or restores the
 * default action, then sends the signal to the process again.
 */
#include "quit_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace shell::gtk {

namespace {

// Only async-signal-safe calls below: open, read, close, getpid, kill, sigaction.
bool main_thread_blocks(int sig) {
  // The main thread's id equals the process id, so for process 1234 this becomes
  // /proc/self/task/1234/status. The fixed prefix is 16 characters long, where `at` starts.
  char path[64] = "/proc/self/task/";
  std::size_t at = 16;
  char digits[16];
  int n = 0;
  for (pid_t pid = ::getpid(); pid > 0 && n < 16; pid /= 10)
    digits[n++] = static_cast<char>('0' + pid % 10);
  while (n > 0) path[at++] = digits[--n];
  for (const char* s = "/status"; *s != '\0'; ++s) path[at++] = *s;
  path[at] = '\0';
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t got = 0;
  ssize_t r = 0;
  while (got < static_cast<ssize_t>(sizeof buf) - 1 &&
         (r = ::read(fd, buf + got, sizeof buf - 1 - got)) > 0)
    got += r;
  ::close(fd);
  buf[got < 0 ? 0 : got] = '\0';
  const char key[] = "SigBlk:";
  for (ssize_t i = 0; i + 7 < got; ++i) {
    bool match = true;
    for (int k = 0; k < 7 && match; ++k) match = buf[i + k] == key[k];
    if (!match) continue;
    // The mask is hexadecimal with signal n at bit n - 1: 4002 has bits 1 and 14 set, which are
    // SIGINT (2) and SIGTERM (15).
    unsigned long long mask = 0;
    for (ssize_t j = i + 7; j < got; ++j) {
      const char c = buf[j];
      if (c == ' ' || c == '\t') continue;
      int v = -1;
      if (c >= '0' && c <= '9') v = c - '0';
      if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      if (v < 0) break;
      mask = (mask << 4) | static_cast<unsigned>(v);
    }
    return (mask >> (sig - 1)) & 1ULL;
  }
  return false;
}

void route(int sig, siginfo_t*, void* context) {
  const int saved = errno;
  // If another thread with the signal unblocked takes the resent one, this handler runs there too
  // and blocks it in turn.
  if (main_thread_blocks(sig)) {
    // Blocked in this thread once the handler returns; pending again for the process's reader.
    sigaddset(&static_cast<ucontext_t*>(context)->uc_sigmask, sig);
  } else {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ::sigaction(sig, &standard, nullptr);
  }
  ::kill(::getpid(), sig);
  errno = saved;
}

}  // namespace

void install_quit_signal_routing() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    // The flag is tested first because sa_handler is only meaningful without SA_SIGINFO.
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction routed {};
    routed.sa_sigaction = &route;
    routed.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&routed.sa_mask);
    ::sigaction(sig, &routed, nullptr);
  }
}

}  // namespace shell::gtk
