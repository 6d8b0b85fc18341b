/*
 * Keeps a fixed table of guarded address ranges that a SIGBUS handler can search without a lock or
 * an allocation. guard_mapping claims a slot, fills it and publishes it as live; on_bus_fault
 * looks for the live slot around the faulting address, maps zero pages over its range and sets the
 * flag that mapping_lost reads. Other faults go through pass_on_fault to the earlier handler. The
 * first guard_mapping call installs the handler.
 */
#include "posix/fault_guard.hpp"

#include <signal.h>
#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>

namespace platform::posix {

namespace {

// Every view of one process; readers hold a handful, test programs a few hundred at most.
constexpr std::size_t kGuardSlots = 4096;

// kSlotChanging marks a slot that is being filled or cleared: the handler skips it and no other
// thread can claim it.
enum SlotState : int { kSlotFree = 0, kSlotChanging = 1, kSlotLive = 2 };

// Read by the signal handler, so only lock-free atomics.
struct GuardSlot {
  std::atomic<int> state{kSlotFree};
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::size_t> length{0};
  std::atomic<bool> writable{false};
  std::atomic<bool> lost{false};
};

std::array<GuardSlot, kGuardSlots> g_guard_slots;
// Slots above this were never used, so the handler's scan stops there.
std::atomic<std::size_t> g_guard_high{0};
struct sigaction g_previous_bus_action {};
std::once_flag g_bus_handler_once;

void pass_on_fault(int sig, siginfo_t* info, void* context) {
  const struct sigaction& previous = g_previous_bus_action;
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(sig, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
      previous.sa_handler != nullptr) {
    previous.sa_handler(sig);
    return;
  }
  // The default action: returning re-runs the faulting instruction, which now ends the process
  // as it would have without this handler.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
}

void on_bus_fault(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  // Only a fault of the kernel's own (a page past the end of a file), never a sent signal.
  if (info != nullptr && info->si_code == BUS_ADRERR) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    const std::size_t high = g_guard_high.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < high; ++i) {
      GuardSlot& slot = g_guard_slots[i];
      if (slot.state.load(std::memory_order_acquire) != kSlotLive) continue;
      const std::uintptr_t begin = slot.begin.load(std::memory_order_relaxed);
      const std::size_t length = slot.length.load(std::memory_order_relaxed);
      // Subtracting avoids computing begin + length, which could wrap. With begin 0x1000 and
      // length 0x1000, address 0x1FFF is inside and 0x2000 is not.
      if (address < begin || address - begin >= length) continue;
      const int prot =
          slot.writable.load(std::memory_order_relaxed) ? PROT_READ | PROT_WRITE : PROT_READ;
      // MAP_FIXED swaps the pages at the same address, so existing pointers stay usable; later
      // writes no longer reach the file or other processes.
      void* replaced = ::mmap(reinterpret_cast<void*>(begin), length, prot,
                              MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (replaced != MAP_FAILED) {
        slot.lost.store(true, std::memory_order_release);
        // The interrupted code may be about to read errno, which mmap can change.
        errno = saved_errno;
        return;
      }
      break;
    }
  }
  errno = saved_errno;
  pass_on_fault(sig, info, context);
}

void install_bus_handler() {
  struct sigaction action {};
  action.sa_sigaction = &on_bus_fault;
  // SA_ONSTACK uses a thread's alternate signal stack when it has set one up.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &g_previous_bus_action);
}

}  // namespace

std::int32_t guard_mapping(void* begin, std::size_t length, bool writable) {
  std::call_once(g_bus_handler_once, install_bus_handler);
  for (std::size_t i = 0; i < kGuardSlots; ++i) {
    GuardSlot& slot = g_guard_slots[i];
    int expected = kSlotFree;
    // Only one thread can move a slot from free to changing, so the winner fills the fields alone.
    if (!slot.state.compare_exchange_strong(expected, kSlotChanging)) continue;
    slot.begin.store(reinterpret_cast<std::uintptr_t>(begin), std::memory_order_relaxed);
    slot.length.store(length, std::memory_order_relaxed);
    slot.writable.store(writable, std::memory_order_relaxed);
    slot.lost.store(false, std::memory_order_relaxed);
    std::size_t high = g_guard_high.load();
    // Raises the mark to at least i + 1 before the slot goes live, so the scan covers it. A failed
    // exchange reloads `high`, and the loop ends if another thread has already raised it far
    // enough.
    while (high < i + 1 && !g_guard_high.compare_exchange_weak(high, i + 1)) {
    }
    // Stored last with release order: a handler that sees kSlotLive also sees the fields written
    // above.
    slot.state.store(kSlotLive, std::memory_order_release);
    return static_cast<std::int32_t>(i);
  }
  return -1;
}

void unguard_mapping(std::int32_t guard) {
  if (guard < 0 || static_cast<std::size_t>(guard) >= kGuardSlots) return;
  GuardSlot& slot = g_guard_slots[static_cast<std::size_t>(guard)];
  // Taken out of the live state first, so the handler never matches a half-cleared range.
  slot.state.store(kSlotChanging, std::memory_order_release);
  slot.begin.store(0, std::memory_order_relaxed);
  slot.length.store(0, std::memory_order_relaxed);
  slot.state.store(kSlotFree, std::memory_order_release);
}

bool mapping_lost(std::int32_t guard) {
  if (guard < 0 || static_cast<std::size_t>(guard) >= kGuardSlots) return false;
  // The flag survives unguard_mapping and is reset when the slot is claimed again, so ask while
  // the guard is still held.
  return g_guard_slots[static_cast<std::size_t>(guard)].lost.load(std::memory_order_acquire);
}

}  // namespace platform::posix
