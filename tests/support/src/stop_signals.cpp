#include "test_kit/stop_signals.hpp"

#include <signal.h>

namespace test_kit {

namespace {

std::atomic<std::atomic<bool>*> g_flag{nullptr};

void on_signal(int) {
  // Lock-free atomics only: this runs inside the signal handler.
  if (auto* flag = g_flag.load()) flag->store(true);
}

}  // namespace

void stop_on_termination_signals(std::atomic<bool>& flag) {
  g_flag.store(&flag);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace test_kit
