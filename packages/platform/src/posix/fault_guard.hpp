// Mappings of files that another process may cut short while they are mapped here. Touching a
// mapped page past a file's new end raises SIGBUS; for a guarded mapping the fault handler
// instead puts zero-filled private pages in place of the whole mapping and marks it lost, and the
// faulting instruction (a copy, a load, an atomic operation on a lock or event word) then
// completes on those pages. Callers look at `mapping_lost` after a touch and treat the object as
// gone. Faults anywhere else go on to the handler that was installed before.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::posix {

// Guards [begin, begin + length), mapped with `writable` access; returns the guard's id, or -1
// when every guard slot is taken (the mapping then stays unguarded and the caller refuses it).
std::int32_t guard_mapping(void* begin, std::size_t length, bool writable);

// Ends the guard before the mapping is unmapped. -1 is ignored.
void unguard_mapping(std::int32_t guard);

// True once a touch of the guarded mapping faulted.
bool mapping_lost(std::int32_t guard);

}  // namespace platform::posix
