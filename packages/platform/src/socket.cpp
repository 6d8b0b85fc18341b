// The waker's ownership, the same for both backends: each backend's one handle (an eventfd, a
// socket sending to itself) is both its read and its write end, closed once.
#include "platform/socket.hpp"

#include <utility>

namespace platform::net {

Waker::Waker(Waker&& other) noexcept
    : read_(std::exchange(other.read_, kNoSocket)),
      write_(std::exchange(other.write_, kNoSocket)) {}

Waker& Waker::operator=(Waker&& other) noexcept {
  if (this != &other) {
    close_socket(read_);
    read_ = std::exchange(other.read_, kNoSocket);
    write_ = std::exchange(other.write_, kNoSocket);
  }
  return *this;
}

Waker::~Waker() { close_socket(read_); }

}  // namespace platform::net
