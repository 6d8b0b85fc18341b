/*
 * Runs a function on a new thread with a chosen stack size and waits until it ends.
 */
#include <pthread.h>

#include <cstring>

#include "platform/thread.hpp"
#include "posix/system_error.hpp"

namespace platform {

namespace {

// pthread_create wants a plain function, so the std::function travels as its pointer argument.
void* run_body(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

Result<void> run_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  // pthread_create reports its failure as its result, not through errno.
  const int rc =
      pthread_create(&thread, &attr, &run_body, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return std::unexpected(Error{posix::kind_of_errno(rc), std::strerror(rc), rc});
  }
  // Joining before the return keeps `body`, which is only borrowed, alive for the thread.
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace platform
