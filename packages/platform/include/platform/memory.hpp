// Giving memory that the program has freed back to the system. Allocators keep freed blocks for
// reuse (glibc keeps them per thread arena); after a burst of work on many threads that can leave
// hundreds of megabytes resident that nothing uses.
#pragma once

namespace platform::memory {

// Returns the allocator's free memory to the system where it can; cheap when there is little.
void release_free_memory();

}  // namespace platform::memory
