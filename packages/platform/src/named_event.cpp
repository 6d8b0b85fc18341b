// What every backend's events share: moves and the two ways in (each backend closes in reset()).
#include "platform/named_event.hpp"

#include <utility>

namespace platform {

NamedEvent::NamedEvent(NamedEvent&& other) noexcept
    : word_(std::exchange(other.word_, nullptr)),
      handle_(std::exchange(other.handle_, -1)),
      guard_(std::exchange(other.guard_, -1)) {}

NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
  if (this != &other) {
    reset();
    word_ = std::exchange(other.word_, nullptr);
    handle_ = std::exchange(other.handle_, -1);
    guard_ = std::exchange(other.guard_, -1);
  }
  return *this;
}

NamedEvent::~NamedEvent() { reset(); }

Result<NamedEvent> NamedEvent::open(std::string_view name) { return open_impl(name, false); }

Result<NamedEvent> NamedEvent::create(std::string_view name) { return open_impl(name, true); }

}  // namespace platform
