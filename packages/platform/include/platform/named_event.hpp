#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/error.hpp"

namespace platform {

enum class WaitResult { signalled, timed_out, failed };

// A named, cross-process, auto-reset event: `set` makes it signalled and wakes one waiter; a
// successful `wait` consumes the signal. POSIX: a 4-byte word file "<mapped name>.event" in the
// shared-memory folder, woken through a futex on that word; a writer that stores 1 without
// waking is seen by the next wait.
class NamedEvent {
 public:
  NamedEvent() = default;
  NamedEvent(NamedEvent&& other) noexcept;
  NamedEvent& operator=(NamedEvent&& other) noexcept;
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;
  ~NamedEvent();

  // Opens an existing event; `not_found` when nobody created it. Like mappings, an event must be a
  // regular file of this user (`access_denied`, "... is not available", otherwise).
  static Result<NamedEvent> open(std::string_view name);
  // Creates the event not signalled, or opens it (state untouched) when it exists.
  static Result<NamedEvent> create(std::string_view name);

  Result<void> set();
  // Waits up to `timeout` for the signal and takes it. Zero timeout polls. `failed` when the
  // event's file was cut short after it was opened.
  WaitResult wait(std::chrono::milliseconds timeout);

  bool valid() const { return word_ != nullptr; }
  void reset();

  // True once the event's word was found cut short under it (POSIX: another process shrank its
  // file); waits fail and sets report `closed` from then on.
  bool lost() const;
  // True when `name` now stands for another event than this one (see SharedMemory::replaced).
  bool replaced(std::string_view name) const;

 private:
  NamedEvent(std::uint32_t* word, std::intptr_t handle, std::int32_t guard = -1)
      : word_(word), handle_(handle), guard_(guard) {}
  static Result<NamedEvent> open_impl(std::string_view name, bool create);

  std::uint32_t* word_ = nullptr;
  std::intptr_t handle_ = -1;
  std::int32_t guard_ = -1;  // POSIX: the fault guard of the word's mapping
};

// Removes a named event's backing object (test and game-side clean-up). Missing is not an error.
Result<void> remove_named_event(std::string_view name);

}  // namespace platform
