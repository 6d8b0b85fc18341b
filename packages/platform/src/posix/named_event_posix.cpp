// Named auto-reset events as one shared 32-bit word per event ("<name>.event" next to the
// mappings): 1 is signalled, 0 is not. Waiters sleep on the word with a futex, which works across
// processes because the word lives in a shared file mapping.
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "deadline.hpp"
#include "platform/named_event.hpp"
#include "platform/shared_memory.hpp"
#include "posix/fault_guard.hpp"
#include "posix/own_object.hpp"
#include "posix/system_error.hpp"

namespace platform {

namespace {

constexpr std::size_t kWordSize = sizeof(std::uint32_t);
// A writer that only stores 1 (a script, a bridge without futex support) is still seen within
// this slice rather than at the end of a long timeout.
constexpr auto kWaitSlice = std::chrono::milliseconds(20);

Result<std::string> event_path(std::string_view name) {
  auto path = shared_memory_path(name);
  if (!path) return std::unexpected(path.error());
  return *path + ".event";
}

long futex(std::uint32_t* word, int op, std::uint32_t value, const timespec* timeout) {
  return ::syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

}  // namespace

void NamedEvent::reset() {
  posix::unguard_mapping(guard_);
  guard_ = -1;
  if (word_ != nullptr) ::munmap(word_, kWordSize);
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  word_ = nullptr;
  handle_ = -1;
}

Result<NamedEvent> NamedEvent::open_impl(std::string_view name, bool create) {
  auto path = event_path(name);
  if (!path) return std::unexpected(path.error());
  auto object = posix::open_own_object(
      *path, create ? posix::ObjectOpen::create : posix::ObjectOpen::read_write,
      "event " + posix::quoted(name));
  if (!object) return std::unexpected(object.error());
  const int fd = object->fd.get();
  if (object->size < kWordSize) {
    if (!create) {
      // Its creator has not sized it yet; mapping it now would fault.
      return std::unexpected(
          Error{ErrorKind::too_small, "event " + posix::quoted(name) + " is not initialised", 0});
    }
    // A fresh file reads as zeros once sized: not signalled.
    if (posix::retry_eintr([&] { return ::ftruncate(fd, kWordSize); }) != 0) {
      return std::unexpected(posix::os_error("cannot size event " + posix::quoted(name), errno));
    }
  }
  void* data = ::mmap(nullptr, kWordSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    return std::unexpected(posix::os_error("cannot map event " + posix::quoted(name), errno));
  }
  // Whoever can write the word's file can cut it short at any moment; a touch must not fault.
  const std::int32_t guard = posix::guard_mapping(data, kWordSize, true);
  if (guard < 0) {
    ::munmap(data, kWordSize);
    return std::unexpected(Error{
        ErrorKind::io,
        "cannot map event " + posix::quoted(name) + ": too many views are open in this process",
        0});
  }
  return NamedEvent(static_cast<std::uint32_t*>(data), object->fd.release(), guard);
}

bool NamedEvent::lost() const { return posix::mapping_lost(guard_); }

bool NamedEvent::replaced(std::string_view name) const {
  if (handle_ < 0) return false;
  auto path = event_path(name);
  return path && posix::names_other_object(*path, static_cast<int>(handle_));
}

Result<void> NamedEvent::set() {
  if (word_ == nullptr) {
    return std::unexpected(Error{ErrorKind::invalid_argument, "event is not open", 0});
  }
  std::atomic_ref<std::uint32_t>(*word_).store(1, std::memory_order_seq_cst);
  // One waiter takes the signal (auto-reset); waking more would only make the rest sleep again.
  // The kernel reports a word whose file was cut short as EFAULT.
  const long woken = futex(word_, FUTEX_WAKE, 1, nullptr);
  const int err = woken < 0 ? errno : 0;
  if (lost() || err == EFAULT) {
    return std::unexpected(Error{ErrorKind::closed, "event was cut short after it was opened", 0});
  }
  if (woken < 0) return std::unexpected(posix::os_error("cannot wake event waiters", err));
  return {};
}

WaitResult NamedEvent::wait(std::chrono::milliseconds timeout) {
  if (word_ == nullptr) return WaitResult::failed;
  std::atomic_ref<std::uint32_t> word(*word_);
  const auto deadline = detail::deadline_after(timeout);
  for (;;) {
    // A word whose file was cut short reads as 0 here (the fault guard), and the kernel refuses
    // to sleep on it (EFAULT).
    const bool was_set = word.exchange(0, std::memory_order_seq_cst) != 0;
    if (lost()) return WaitResult::failed;
    if (was_set) return WaitResult::signalled;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return WaitResult::timed_out;
    auto slice = std::min<std::chrono::nanoseconds>(deadline - now, kWaitSlice);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(slice.count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(slice.count() % 1'000'000'000);
    const long woken = futex(word_, FUTEX_WAIT, 0, &ts);
    const int err = woken < 0 ? errno : 0;
    if (woken < 0 && err != EAGAIN && err != EINTR && err != ETIMEDOUT) return WaitResult::failed;
  }
}

Result<void> remove_named_event(std::string_view name) {
  auto path = event_path(name);
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(posix::os_error("cannot remove event " + posix::quoted(name), errno));
  }
  return {};
}

}  // namespace platform
