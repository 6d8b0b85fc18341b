#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "test_kit/wait.hpp"

namespace test_kit {

// Runs a function in a forked child, for cross-process tests: the child's exit code is the
// function's result (no test framework runs there, so it reports by code). The child can tell the
// parent it is ready, and is killed and collected on destruction if still running.
class Forked {
 public:
  class Channel {
   public:
    explicit Channel(int fd) : fd_(fd) {}
    void notify() const;  // one "ready" to the parent
   private:
    int fd_;
  };

  explicit Forked(std::function<int(const Channel&)> body);
  Forked(const Forked&) = delete;
  Forked& operator=(const Forked&) = delete;
  ~Forked();

  pid_t pid() const { return pid_; }
  // Waits for the child's notify; false on timeout or when the child ended first.
  bool wait_ready(std::chrono::milliseconds timeout = kPatience);
  // The exit code (128 + signal when killed); -1 when it did not end within the timeout.
  int wait(std::chrono::milliseconds timeout = kPatience);
  void kill();

 private:
  pid_t pid_ = -1;
  int ready_fd_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

// "Another user" for tests of objects and folders that someone else planted: uid and gid 65534.
// Only a process running as root can become it; `other_user_unavailable()` then gives nullopt,
// otherwise the reason to skip with.
inline constexpr uid_t kOtherUid = 65534;
std::optional<std::string> other_user_unavailable();
// Becomes the other user (supplementary groups, gid, uid), for a Forked child; false on failure.
bool become_other_user();

}  // namespace test_kit
