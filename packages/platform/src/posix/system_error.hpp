#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform::posix {

// `name` in double quotes, as messages show object names.
std::string quoted(std::string_view name);

// The kind a POSIX errno stands for.
ErrorKind kind_of_errno(int err);

// "<what>: <system message>" with the kind derived from `err`.
Error os_error(std::string_view what, int err);
Error os_error(ErrorKind kind, std::string_view what, int err);

// Retries a system call interrupted by a signal.
template <class F>
auto retry_eintr(F&& call) {
  for (;;) {
    auto r = call();
    if (r != -1 || errno != EINTR) return r;
  }
}

// Owns a file descriptor inside one function; `release()` hands it on.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  void reset();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace platform::posix
